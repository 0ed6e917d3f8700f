#pragma once
// The routing table: peers in k-buckets by the length of the prefix their
// key shares with ours. A peer's key is the SHA-256 of its ID bytes, and
// closeness is the XOR of two keys read as a big-endian number.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace p2p::kad {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kKeyBits = kKeyBytes * 8;
inline constexpr std::size_t kBucketSize = 20;

using Key = std::array<std::uint8_t, kKeyBytes>;

// The SHA-256 of bytes: a peer ID's binary form, or a record or provider key.
Key KeyFor(ByteView bytes);
Key KeyFor(const PeerId& peer);
Key Distance(const Key& a, const Key& b);
// Leading bits a and b share; kKeyBits when equal.
std::size_t CommonPrefixLength(const Key& a, const Key& b);

enum class AddResult : std::uint8_t {
  Added,       // new peer, room in its bucket
  Replaced,    // new peer, took the place of a failed one
  Refreshed,   // already known; now most recently seen, failure cleared
  BucketFull,  // new peer refused: its bucket holds only live peers
  Self,        // our own ID is never stored
};

// Safe to use from several threads.
class RoutingTable {
 public:
  explicit RoutingTable(const PeerId& self, std::size_t bucketSize = kBucketSize);

  AddResult Add(const PeerId& peer);
  bool Remove(const PeerId& peer);
  // A peer that stopped answering: the first one a newcomer may replace.
  // False when the peer is not in the table.
  bool MarkFailed(const PeerId& peer);
  bool Contains(const PeerId& peer) const;
  // Up to count peers, closest to target first.
  std::vector<PeerId> NearestPeers(const Key& target, std::size_t count) const;
  std::size_t Size() const;
  // The bucket a peer belongs in: the common prefix length with our key.
  std::size_t BucketIndex(const PeerId& peer) const;

 private:
  struct Entry {
    PeerId id;
    Key key;
    bool failed = false;
  };
  // Least recently seen first.
  using Bucket = std::deque<Entry>;
  std::pair<Bucket*, Bucket::iterator> findLocked(std::size_t index, const PeerId& peer);

  const Key self_;
  const std::size_t bucketSize_;
  mutable std::mutex mu_;
  std::array<Bucket, kKeyBits> buckets_;  // guarded by mu_
  std::size_t size_ = 0;                  // guarded by mu_
};

}  // namespace p2p::kad
