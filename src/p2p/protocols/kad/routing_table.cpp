/*
 * Hashes peers to 256-bit keys and files each one under the number of leading bits its key shares
 * with ours. Adding, removing, marking and looking up a peer work out that bucket index before
 * taking the lock, then search the one bucket, while the nearest-peer query scans the whole table.
 * Marking a peer as failed only flags its entry; a later newcomer to the same full bucket may take
 * its place. One mutex guards the buckets and the running count, which have to change together.
 */
#include "p2p/protocols/kad/routing_table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "p2p/multiformats/multihash.hpp"

namespace p2p::kad {

namespace {

bool closer(const Key& target, const Key& a, const Key& b) {
  // std::array compares byte by byte from the front, which for XOR results is the same as
  // comparing big-endian numbers.
  return Distance(target, a) < Distance(target, b);
}

}  // namespace

Key KeyFor(ByteView bytes) {
  const Bytes digest = multiformats::Sha256(bytes);
  Key key{};
  std::memcpy(key.data(), digest.data(), key.size());
  return key;
}

Key KeyFor(const PeerId& peer) { return KeyFor(peer.ToBytes()); }

Key Distance(const Key& a, const Key& b) {
  Key out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
  return out;
}

std::size_t CommonPrefixLength(const Key& a, const Key& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<std::uint8_t>(a[i] ^ b[i]);
    // Equal bytes count eight bits each, then come the leading zeros of the first differing byte:
    // if byte 0 matches and byte 1 XORs to 0x10, the result is 8 + 3 = 11.
    if (x != 0) return i * 8 + static_cast<std::size_t>(std::countl_zero(x));
  }
  return kKeyBits;
}

RoutingTable::RoutingTable(const PeerId& self, std::size_t bucketSize)
    : self_(KeyFor(self)), bucketSize_(bucketSize) {}

std::size_t RoutingTable::BucketIndex(const PeerId& peer) const {
  return CommonPrefixLength(self_, KeyFor(peer));
}

AddResult RoutingTable::Add(const PeerId& peer) {
  const Key key = KeyFor(peer);
  const std::size_t index = CommonPrefixLength(self_, key);
  // Equal keys give kKeyBits (256), one past the last bucket, so this return also keeps the index
  // below in range.
  if (index == kKeyBits) return AddResult::Self;
  std::lock_guard lock(mu_);
  Bucket& bucket = buckets_[index];
  auto known = std::find_if(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.id == peer; });
  if (known != bucket.end()) {
    Entry entry = std::move(*known);
    bucket.erase(known);
    entry.failed = false;
    bucket.push_back(std::move(entry));
    return AddResult::Refreshed;
  }
  if (bucket.size() < bucketSize_) {
    bucket.push_back(Entry{peer, key, false});
    ++size_;
    return AddResult::Added;
  }
  // Live peers that have stayed long are the likeliest to stay, so only a
  // failed one gives up its place.
  auto failed = std::find_if(bucket.begin(), bucket.end(), [](const Entry& e) { return e.failed; });
  if (failed == bucket.end()) return AddResult::BucketFull;
  // The search runs from the front, so the failed peer seen longest ago goes first. One leaves and
  // one enters, hence size_ stays as it is.
  bucket.erase(failed);
  bucket.push_back(Entry{peer, key, false});
  return AddResult::Replaced;
}

// The peer's bucket and its place there (end() when absent); under mu_.
std::pair<RoutingTable::Bucket*, RoutingTable::Bucket::iterator> RoutingTable::findLocked(std::size_t index,
                                                                                         const PeerId& peer) {
  Bucket& bucket = buckets_[index];
  return {&bucket, std::find_if(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.id == peer; })};
}

bool RoutingTable::Remove(const PeerId& peer) {
  const std::size_t index = BucketIndex(peer);
  if (index == kKeyBits) return false;
  std::lock_guard lock(mu_);
  auto [bucket, known] = findLocked(index, peer);
  if (known == bucket->end()) return false;
  bucket->erase(known);
  --size_;
  return true;
}

bool RoutingTable::MarkFailed(const PeerId& peer) {
  const std::size_t index = BucketIndex(peer);
  if (index == kKeyBits) return false;
  std::lock_guard lock(mu_);
  auto [bucket, known] = findLocked(index, peer);
  if (known == bucket->end()) return false;
  known->failed = true;
  return true;
}

bool RoutingTable::Contains(const PeerId& peer) const {
  const std::size_t index = BucketIndex(peer);
  if (index == kKeyBits) return false;
  std::lock_guard lock(mu_);
  // findLocked hands out a mutable iterator and so is not const; here the iterator is only
  // compared and the table is left unchanged.
  auto [bucket, known] = const_cast<RoutingTable*>(this)->findLocked(index, peer);
  return known != bucket->end();
}

std::vector<PeerId> RoutingTable::NearestPeers(const Key& target, std::size_t count) const {
  std::vector<const Entry*> all;
  std::lock_guard lock(mu_);
  all.reserve(size_);
  for (const auto& bucket : buckets_) {
    for (const auto& entry : bucket) all.push_back(&entry);
  }
  // partial_sort needs its middle inside the range, so a count above the table size is cut down.
  // The entry pointers stay valid because mu_ is held until the IDs are copied.
  const std::size_t keep = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(),
                    [&](const Entry* a, const Entry* b) { return closer(target, a->key, b->key); });
  std::vector<PeerId> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(all[i]->id);
  return out;
}

std::size_t RoutingTable::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

}  // namespace p2p::kad
