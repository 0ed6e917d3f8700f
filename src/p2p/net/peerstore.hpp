#pragma once
// What we know about other peers: addresses (each with an expiry), supported
// protocols, agent and protocol versions, public keys. Thread-safe; bounded.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace p2p::net {

using Clock = std::chrono::steady_clock;

// Address lifetimes, as the stack uses them.
inline constexpr auto kPermanentAddrTTL = std::chrono::hours(24 * 365 * 10);
inline constexpr auto kConnectedAddrTTL = std::chrono::minutes(30);  // refreshed while connected
inline constexpr auto kRecentlyConnectedAddrTTL = std::chrono::minutes(15);
inline constexpr auto kTempAddrTTL = std::chrono::minutes(2);

class Peerstore {
 public:
  static constexpr std::size_t kMaxPeers = 10000;
  static constexpr std::size_t kMaxAddrsPerPeer = 64;
  static constexpr std::size_t kMaxProtocolsPerPeer = 512;

  // Adds or extends addresses; an existing address keeps the later expiry.
  void AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs, Clock::duration ttl);
  // Replaces the expiry of every address of the peer that has one of at least `from`.
  void UpdateAddrs(const PeerId& peer, Clock::duration from, Clock::duration to);
  void ClearAddrs(const PeerId& peer);
  // Live addresses, without any /p2p suffix.
  std::vector<Multiaddr> Addrs(const PeerId& peer) const;

  void SetProtocols(const PeerId& peer, std::vector<std::string> protocols);
  std::vector<std::string> Protocols(const PeerId& peer) const;
  bool SupportsProtocol(const PeerId& peer, const std::string& protocol) const;

  void SetAgentVersion(const PeerId& peer, std::string agent);
  std::string AgentVersion(const PeerId& peer) const;
  void SetProtocolVersion(const PeerId& peer, std::string version);
  std::string ProtocolVersion(const PeerId& peer) const;

  void AddPublicKey(const PeerId& peer, const crypto::PublicKey& key);
  std::optional<crypto::PublicKey> PublicKey(const PeerId& peer) const;

  // Round-trip times, as a moving average (zero while none was measured).
  void RecordLatency(const PeerId& peer, Clock::duration rtt);
  Clock::duration LatencyEWMA(const PeerId& peer) const;

  std::vector<PeerId> Peers() const;
  // Drops a peer we no longer care about.
  void RemovePeer(const PeerId& peer);

 private:
  struct Record {
    std::map<Multiaddr, Clock::time_point> addrs;
    std::vector<std::string> protocols;
    std::string agent;
    std::string protocolVersion;
    std::optional<crypto::PublicKey> key;
    Clock::duration latency{};
    Clock::time_point touched;
  };
  Record& recordLocked(const PeerId& peer);
  void evictLocked();

  mutable std::mutex mu_;
  std::unordered_map<PeerId, Record> peers_;
};

}  // namespace p2p::net
