/*
 * Holds one record per peer in a hash table guarded by a single mutex. Calls that store something
 * go through recordLocked, which makes room if needed, creates the record and refreshes its touch
 * time; lookups, UpdateAddrs and ClearAddrs do neither, so reading about a peer does not protect
 * it from eviction. No timer sweeps expired addresses: they are filtered out on reading and
 * displaced when a peer's address table is full.
 */
#include "p2p/net/peerstore.hpp"

#include <algorithm>

namespace p2p::net {
namespace {

// Gives an address one map key, and so one expiry, whether or not it came with its peer suffix.
Multiaddr withoutPeer(const Multiaddr& a) {
  return a.PeerIdPart() ? a.Decapsulate(Multiaddr::Protocol::P2p) : a;
}

}  // namespace

// The caller must hold mu_, and keep it for as long as it uses the reference. Eviction runs before
// the insertion, so the new record cannot be its own victim and the table stays within kMaxPeers.
Peerstore::Record& Peerstore::recordLocked(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    evictLocked();
    it = peers_.emplace(peer, Record{}).first;
  }
  it->second.touched = Clock::now();
  return it->second;
}

// Keeps the table bounded: the least recently touched peer without live
// addresses goes first, else the least recently touched one.
void Peerstore::evictLocked() {
  if (peers_.size() < kMaxPeers) return;
  auto now = Clock::now();
  auto victim = peers_.end();
  bool victimLive = true;
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    bool live = std::any_of(it->second.addrs.begin(), it->second.addrs.end(),
                            [&](const auto& kv) { return kv.second > now; });
    // With A live and touched at 1, B not live at 5 and C not live at 3, the scan takes A, then B
    // for having no live address, then C as the older of the two.
    if (victim == peers_.end() || (victimLive && !live) ||
        (live == victimLive && it->second.touched < victim->second.touched)) {
      victim = it;
      victimLive = live;
    }
  }
  if (victim != peers_.end()) peers_.erase(victim);
}

void Peerstore::AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs, Clock::duration ttl) {
  std::lock_guard lock(mu_);
  Record& r = recordLocked(peer);
  auto now = Clock::now();
  auto expiry = now + ttl;
  for (const auto& raw : addrs) {
    Multiaddr a = withoutPeer(raw);
    if (a.Empty()) continue;
    auto it = r.addrs.find(a);
    if (it != r.addrs.end()) {
      // A shorter ttl leaves the expiry alone; shortening is the job of UpdateAddrs.
      it->second = std::max(it->second, expiry);
      continue;
    }
    if (r.addrs.size() >= kMaxAddrsPerPeer) {
      // Make room by dropping the address that expires first.
      auto soonest = std::min_element(r.addrs.begin(), r.addrs.end(),
                                      [](const auto& x, const auto& y) { return x.second < y.second; });
      // With the soonest expiry 10 minutes away, a new address good for 2 minutes is skipped,
      // while one good for 15 takes its place. Expired entries sort first, so they go before live
      // ones.
      if (soonest->second >= expiry) continue;
      r.addrs.erase(soonest);
    }
    r.addrs.emplace(std::move(a), expiry);
  }
}

void Peerstore::UpdateAddrs(const PeerId& peer, Clock::duration from, Clock::duration to) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  auto now = Clock::now();
  // The test is on the time left, which has already shrunk since the address was added; the second
  // of slack absorbs that. Added for 30 minutes and updated 0.4 s later, it has 29:59.6 left and
  // still matches a `from` of 30 minutes.
  for (auto& [addr, expiry] : it->second.addrs)
    if (expiry - now >= from - std::chrono::seconds(1)) expiry = now + to;
}

// The rest of the record stays, but without live addresses the peer is now among the first to be
// evicted.
void Peerstore::ClearAddrs(const PeerId& peer) {
  std::lock_guard lock(mu_);
  if (auto it = peers_.find(peer); it != peers_.end()) it->second.addrs.clear();
}

std::vector<Multiaddr> Peerstore::Addrs(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  std::vector<Multiaddr> out;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return out;
  auto now = Clock::now();
  for (const auto& [addr, expiry] : it->second.addrs)
    if (expiry > now) out.push_back(addr);
  return out;
}

void Peerstore::SetProtocols(const PeerId& peer, std::vector<std::string> protocols) {
  if (protocols.size() > kMaxProtocolsPerPeer) protocols.resize(kMaxProtocolsPerPeer);
  std::lock_guard lock(mu_);
  recordLocked(peer).protocols = std::move(protocols);
}

std::vector<std::string> Peerstore::Protocols(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::vector<std::string>{} : it->second.protocols;
}

bool Peerstore::SupportsProtocol(const PeerId& peer, const std::string& protocol) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it != peers_.end() && std::find(it->second.protocols.begin(), it->second.protocols.end(), protocol) !=
                                   it->second.protocols.end();
}

void Peerstore::SetAgentVersion(const PeerId& peer, std::string agent) {
  std::lock_guard lock(mu_);
  recordLocked(peer).agent = std::move(agent);
}

std::string Peerstore::AgentVersion(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::string{} : it->second.agent;
}

// The same smoothing as usual for round-trip estimates: each sample counts a tenth.
void Peerstore::RecordLatency(const PeerId& peer, Clock::duration rtt) {
  std::lock_guard lock(mu_);
  auto& r = recordLocked(peer);
  // Zero stands for no sample yet, so the first one is taken whole. After 100 ms, a sample of 200
  // ms gives (900 + 200) / 10 = 110 ms.
  r.latency = r.latency == Clock::duration::zero() ? rtt : (r.latency * 9 + rtt) / 10;
}

Clock::duration Peerstore::LatencyEWMA(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? Clock::duration{} : it->second.latency;
}

void Peerstore::SetProtocolVersion(const PeerId& peer, std::string version) {
  std::lock_guard lock(mu_);
  recordLocked(peer).protocolVersion = std::move(version);
}

std::string Peerstore::ProtocolVersion(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::string{} : it->second.protocolVersion;
}

void Peerstore::AddPublicKey(const PeerId& peer, const crypto::PublicKey& key) {
  if (!peer.Matches(key)) return;  // never store a key under someone else's ID
  std::lock_guard lock(mu_);
  recordLocked(peer).key = key;
}

std::optional<crypto::PublicKey> Peerstore::PublicKey(const PeerId& peer) const {
  // A key that can be extracted from the ID itself needs neither the lock nor a record, so this
  // works for peers never stored.
  if (auto inlined = peer.ExtractPublicKey()) return inlined;
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::nullopt : it->second.key;
}

std::vector<PeerId> Peerstore::Peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  out.reserve(peers_.size());
  for (const auto& [id, r] : peers_) out.push_back(id);
  return out;
}

void Peerstore::RemovePeer(const PeerId& peer) {
  std::lock_guard lock(mu_);
  peers_.erase(peer);
}

}  // namespace p2p::net
