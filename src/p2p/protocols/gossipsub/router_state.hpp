#pragma once
// What the router keeps per peer and per topic; shared by its source files
// only. Everything here is guarded by the router's lock.
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/protocols/gossipsub/router.hpp"

namespace p2p::gossipsub {

struct GossipSub::PeerState {
  enum class Link : std::uint8_t { None, Opening, Open };

  explicit PeerState(PeerId peer) : id(std::move(peer)) {}

  PeerId id;
  bool removed = false;
  bool v11 = true;  // speaks the hardened protocol: PX and backoff in PRUNE
  bool outboundConn = false;  // we dialed it: counts toward dOut
  Link link = Link::None;
  int openFailures = 0;
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<p2p::ByteStream> outStream;
  std::vector<std::weak_ptr<p2p::ByteStream>> inbound;
  std::size_t inboundCount = 0;
  std::unordered_set<std::string> topics;
  // Reset every heartbeat.
  std::size_t ihaveMessages = 0;
  std::size_t ihaveIdsAsked = 0;
  // Reset every historyLength heartbeats, when the asked messages have left the cache.
  std::unordered_map<std::string, std::size_t> iwantServed;
};

struct GossipSub::MeshState {
  std::unordered_set<PeerId> peers;
  std::vector<std::weak_ptr<Subscription>> subscriptions;
};

struct GossipSub::FanoutState {
  std::unordered_set<PeerId> peers;
  net::Clock::time_point lastPublish;
};

}  // namespace p2p::gossipsub
