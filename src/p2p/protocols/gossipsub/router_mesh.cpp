// The router's mesh side: GRAFT, PRUNE and gossip handling, peer exchange,
// and the heartbeat that keeps meshes, fanout and caches in shape.
#include <algorithm>
#include <limits>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/net/async_util.hpp"
#include "p2p/protocols/gossipsub/router.hpp"
#include "p2p/protocols/gossipsub/router_state.hpp"

namespace p2p::gossipsub {

namespace {

constexpr auto kPxConnectTimeout = std::chrono::seconds(10);
// The limit covers the whole router, not one PRUNE: handlePruneLocked takes a slot for each
// candidate and connectPx gives it back once the dial has ended.
constexpr std::size_t kMaxPxConnectsInFlight = 8;
// A PRUNE may ask for a longer backoff than this, but we do not keep it.
constexpr auto kMaxBackoff = std::chrono::hours(1);
// Heartbeats a backoff is kept past its end, for the offset between peers' heartbeats.
constexpr int kBackoffSlackHeartbeats = 2;

// Copies the raw bytes unchanged, so that message IDs can serve as string keys in promises_ and
// iwantServed.
std::string idKey(ByteView id) { return std::string(id.begin(), id.end()); }

// Outside the coroutine: GCC 12 cannot compile braced lists inside one.
PeerAddrs knownAddrs(const PeerId& peer) { return PeerAddrs{peer, {}}; }

}  // namespace

// ---- Control messages ------------------------------------------------------

void GossipSub::handleControlLocked(PeerState& peer, const ControlMessage& control, std::vector<PeerId>& pxPeers) {
  // One reply collects the IWANTs and PRUNEs of the handlers, so they leave in a single RPC. GRAFT
  // runs before PRUNE: if one RPC carries both for a topic, the peer ends up outside the mesh. The
  // IDs put into pxPeers already hold dial slots, so the caller must pass each of them to
  // connectPx or the slots stay taken.
  ControlMessage reply;
  handleIHaveLocked(peer, control.ihave, reply);
  handleIWantLocked(peer, control.iwant);
  handleGraftLocked(peer, control.graft, reply);
  handlePruneLocked(peer, control.prune, pxPeers);
  if (reply.Empty()) return;
  Rpc rpc;
  rpc.control = std::move(reply);
  sendLocked(peer, rpc);
}

// Turns the announced IDs into a single IWANT. Two counters in the peer state bound the work
// between heartbeats: ihaveMessages counts calls that carry IHAVEs, ihaveIdsAsked counts IDs
// requested. With maxIHaveMessages at 10, the eleventh such call is dropped and penalised, and so
// is each one after it until the heartbeat resets the count.
void GossipSub::handleIHaveLocked(PeerState& peer, const std::vector<IHave>& ihaves, ControlMessage& reply) {
  if (ihaves.empty()) return;
  // More gossip RPCs per heartbeat than an honest peer sends is a flood,
  // whatever the sender's standing.
  if (++peer.ihaveMessages > config_.maxIHaveMessages) {
    stats_.ihaveIgnored += ihaves.size();
    scores_.AddBehaviourPenalty(peer.id);
    return;
  }
  if (scores_.Score(peer.id) < config_.gossipThreshold) {
    stats_.ihaveIgnored += ihaves.size();
    return;
  }
  const auto now = net::Clock::now();
  IWant want;
  for (const auto& ihave : ihaves) {
    // The quota spans calls. With maxIHaveLength at 5000 and 4990 IDs already asked, ten more fit;
    // the rest of that IHAVE is skipped and later entries only raise ihaveIgnored.
    if (peer.ihaveIdsAsked >= config_.maxIHaveLength) {
      ++stats_.ihaveIgnored;
      continue;
    }
    if (!meshes_.contains(ihave.topic)) continue;
    for (const auto& id : ihave.messageIds) {
      if (peer.ihaveIdsAsked >= config_.maxIHaveLength) break;
      // An ID with an open promise is already awaited from some peer. Only the sampled ID of a
      // request is recorded there, so its other IDs may be asked for again from a second peer.
      if (seen_.Contains(id, now) || promises_.contains(idKey(id))) continue;
      ++peer.ihaveIdsAsked;
      want.messageIds.push_back(id);
    }
  }
  if (want.messageIds.empty()) return;
  // One random ID of those asked stands for the whole answer.
  if (promises_.size() < config_.maxPendingPromises) {
    // Both bounds are inclusive, hence the - 1, which cannot wrap because an empty list has
    // returned above. If the promise is still listed at its deadline, heartbeat() penalises this
    // peer. When promises_ is full the IWANT goes out all the same, just untracked.
    std::uniform_int_distribution<std::size_t> pick(0, want.messageIds.size() - 1);
    promises_.emplace(idKey(want.messageIds[pick(rng_)]), Promise{peer.id, now + config_.iwantFollowupTime});
  }
  reply.iwant.push_back(std::move(want));
}

void GossipSub::handleIWantLocked(PeerState& peer, const std::vector<IWant>& iwants) {
  if (iwants.empty()) return;
  if (scores_.Score(peer.id) < config_.gossipThreshold) return;
  Rpc batch;
  std::size_t batchBytes = 0;
  auto flush = [&] {
    if (batch.publish.empty()) return;
    sendLocked(peer, batch);
    batch.publish.clear();
    batchBytes = 0;
  };
  for (const auto& iwant : iwants) {
    for (const auto& id : iwant.messageIds) {
      const Message* message = mcache_.Get(id);
      if (message == nullptr) continue;
      // Reached only for messages in the cache, so made-up IDs do not grow the map. With
      // gossipRetransmission at 3, the fourth request for an ID is refused until heartbeat()
      // clears the counts.
      auto& served = peer.iwantServed[idKey(id)];
      if (served >= config_.gossipRetransmission) {
        ++stats_.iwantRefused;
        continue;
      }
      ++served;
      const std::size_t size = EncodeMessage(*message).size() + 16;
      // Flushing before the add keeps a batch within both limits. A message over the byte limit by
      // itself meets an empty batch, which flush skips, and then goes out alone.
      if (batchBytes + size > kMaxRpcBytes || batch.publish.size() >= kMaxMessagesPerRpc) flush();
      batch.publish.push_back(*message);
      batchBytes += size;
    }
  }
  flush();
}

// The order of the tests decides the answer. Backoff comes first, so a GRAFT sent too early costs
// a penalty even where the score would have refused it anyway. Each refusal goes through
// makePruneLocked, which starts the backoff anew, so a peer that keeps asking delays its own
// return. An accepted peer gets no reply.
void GossipSub::handleGraftLocked(PeerState& peer, const std::vector<Graft>& grafts, ControlMessage& reply) {
  for (const auto& graft : grafts) {
    const auto mesh = meshes_.find(graft.topic);
    // Unknown topics get no answer: a PRUNE would invite GRAFT floods.
    if (mesh == meshes_.end() || mesh->second->peers.contains(peer.id)) continue;
    if (inBackoffLocked(graft.topic, peer.id)) {
      scores_.AddBehaviourPenalty(peer.id);
      reply.prune.push_back(makePruneLocked(peer, graft.topic, false, config_.pruneBackoff));
      continue;
    }
    if (scores_.Score(peer.id) < 0) {
      reply.prune.push_back(makePruneLocked(peer, graft.topic, false, config_.pruneBackoff));
      continue;
    }
    // A full mesh still takes peers we dialed, so inbound peers cannot crowd it.
    if (mesh->second->peers.size() >= config_.dHigh && !peer.outboundConn) {
      // Only this refusal offers other peers, as the sender merely met a full mesh. Dialed peers
      // can lift the mesh above dHigh until a heartbeat trims it.
      reply.prune.push_back(makePruneLocked(peer, graft.topic, true, config_.pruneBackoff));
      continue;
    }
    mesh->second->peers.insert(peer.id);
  }
}

// A PRUNE counts even if the peer was not in our mesh: the erase then does nothing, but the
// backoff is still recorded.
void GossipSub::handlePruneLocked(PeerState& peer, const std::vector<Prune>& prunes, std::vector<PeerId>& pxPeers) {
  for (const auto& prune : prunes) {
    const auto mesh = meshes_.find(prune.topic);
    if (mesh == meshes_.end()) continue;
    mesh->second->peers.erase(peer.id);
    net::Clock::duration backoff = config_.pruneBackoff;
    if (prune.backoffSeconds) {
      // The number is clamped while still a plain integer, because a huge 64-bit count would
      // overflow when converted to clock ticks. A request for 7200 s becomes 3600 s; one for 30 s
      // stays 30 s.
      backoff = std::min<net::Clock::duration>(std::chrono::seconds(std::min<std::uint64_t>(*prune.backoffSeconds, 3600)),
                                               kMaxBackoff);
    }
    setBackoffLocked(prune.topic, peer.id, backoff);
    if (prune.peers.empty() || scores_.Score(peer.id) < config_.acceptPxThreshold) continue;
    // The sender is already erased, so this is the size that remains. Suggestions are used only
    // once the mesh has fallen below dLow.
    if (mesh->second->peers.size() >= config_.dLow) continue;
    std::size_t taken = 0;
    for (const auto& info : prune.peers) {
      if (taken >= config_.prunePeers) break;
      auto id = PeerId::FromBytes(info.peerId);
      if (!id || *id == self_ || peers_.contains(*id)) continue;
      if (pxInFlight_ >= kMaxPxConnectsInFlight) break;
      ++taken;
      // Taken under the lock and before the dial starts, so PRUNEs from several peers cannot
      // exceed the limit together.
      ++pxInFlight_;
      pxPeers.push_back(std::move(*id));
    }
  }
}

// Peers offered without a signed record can be reached only through
// addresses we already know; dials to others fail fast.
void GossipSub::connectPx(const PeerId& peer) {
  // The coroutine holds self, so the router outlives the dial. The outcome is ignored because the
  // slot must be freed after a failed dial too.
  auto self = shared_from_this();
  net::Spawn(
      asio::make_strand(host_->Context()),
      [self, peer]() -> asio::awaitable<void> {
        PeerAddrs target = knownAddrs(peer);
        auto connected = co_await self->host_->Connect(std::move(target), kPxConnectTimeout);
        (void)connected;
        std::lock_guard lock(self->mu_);
        --self->pxInFlight_;
      },
      asio::detached);
}

// ---- Mesh membership -------------------------------------------------------

void GossipSub::joinLocked(const std::string& topic) {
  // The mesh is built in a local state and stored in meshes_ last. Random topic peers fill what
  // fanout leaves open: with d at 6 and 4 usable fanout peers, pickPeersLocked is asked for 2.
  auto state = std::make_unique<MeshState>();
  // Fanout peers already get our messages: they form the mesh first.
  const auto fanout = fanout_.find(topic);
  if (fanout != fanout_.end()) {
    for (const auto& id : fanout->second->peers) {
      // Fanout admits peers by publishThreshold, so its members are tested again by the mesh's own
      // rules: no negative score and no backoff.
      if (state->peers.size() < config_.d && scores_.Score(id) >= 0 && !inBackoffLocked(topic, id)) {
        state->peers.insert(id);
      }
    }
    fanout_.erase(fanout);
  }
  if (state->peers.size() < config_.d) {
    const auto more = pickPeersLocked(topic, config_.d - state->peers.size(), [&](const PeerState& p) {
      return !state->peers.contains(p.id) && scores_.Score(p.id) >= 0 && !inBackoffLocked(topic, p.id);
    });
    state->peers.insert(more.begin(), more.end());
  }
  Rpc announce;
  announce.subscriptions.push_back(SubOpts{true, topic});
  // Encoded once and shared, since peers outside the mesh all get the same bytes.
  const auto encoded = std::make_shared<const Bytes>(EncodeRpc(announce));
  for (const auto& [id, peer] : peers_) {
    if (!state->peers.contains(id)) sendEncodedLocked(*peer, encoded);
  }
  // Mesh peers hear of the subscription and the GRAFT in one RPC.
  for (const auto& id : state->peers) {
    Rpc rpc = announce;
    rpc.control.emplace().graft.push_back(Graft{topic});
    sendLocked(*peers_.at(id), rpc);
  }
  meshes_[topic] = std::move(state);
}

// The mesh peers are moved out before the entry is erased, as they decide who gets a PRUNE with
// the announcement. makePruneLocked also records unsubscribeBackoff on our side, so a quick rejoin
// does not GRAFT these peers until it has run out.
void GossipSub::leaveLocked(const std::string& topic) {
  const auto found = meshes_.find(topic);
  if (found == meshes_.end()) return;
  const auto meshPeers = std::move(found->second->peers);
  meshes_.erase(found);
  Rpc announce;
  announce.subscriptions.push_back(SubOpts{false, topic});
  for (const auto& [id, peer] : peers_) {
    Rpc rpc = announce;
    if (meshPeers.contains(id)) {
      rpc.control.emplace().prune.push_back(makePruneLocked(*peer, topic, false, config_.unsubscribeBackoff));
    }
    sendLocked(*peer, rpc);
  }
}

// Building a PRUNE also starts our own backoff for the peer, so call this only when the result
// will be sent. Peers of the first version get the backoff too, though their PRUNE carries just
// the topic.
Prune GossipSub::makePruneLocked(const PeerState& peer, const std::string& topic, bool px,
                                 net::Clock::duration backoff) {
  setBackoffLocked(topic, peer.id, backoff);
  Prune prune;
  prune.topic = topic;
  // Peers of the first protocol version know neither backoff nor PX.
  if (!peer.v11) return prune;
  // Whole seconds, rounded down: 1500 ms is sent as 1. The slack added by setBackoffLocked stays
  // on our side.
  prune.backoffSeconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
  if (!px || scores_.Score(peer.id) < 0) return prune;
  const auto offered = pickPeersLocked(topic, config_.prunePeers, [&](const PeerState& p) {
    return p.id != peer.id && scores_.Score(p.id) >= 0;
  });
  for (const auto& id : offered) prune.peers.push_back(PeerInfo{id.ToBytes(), std::nullopt});
  return prune;
}

// Compares with the current time, so an entry that has run out stops counting even before
// heartbeat() removes it.
bool GossipSub::inBackoffLocked(const std::string& topic, const PeerId& peer) const {
  const auto found = backoff_.find(topic);
  if (found == backoff_.end()) return false;
  const auto until = found->second.find(peer);
  return until != found->second.end() && until->second > net::Clock::now();
}

// A backoff is never shortened here. With a 60 s backoff and a 1 s heartbeat the entry ends 62 s
// from now, and a request for 10 s right after leaves it there.
void GossipSub::setBackoffLocked(const std::string& topic, const PeerId& peer, net::Clock::duration backoff) {
  const auto until = net::Clock::now() + backoff + kBackoffSlackHeartbeats * config_.heartbeat;
  auto& slot = backoff_[topic][peer];
  slot = std::max(slot, until);
}

// Collects all peers of the topic that pass accept and shuffles them before the cut, so each has
// the same chance. With fewer matches than count, all are returned. IDs missing from peers_ are
// skipped, which lets callers look up the results with peers_.at().
std::vector<PeerId> GossipSub::pickPeersLocked(const std::string& topic, std::size_t count,
                                               const std::function<bool(const PeerState&)>& accept) {
  std::vector<PeerId> out;
  const auto found = topicPeers_.find(topic);
  if (found == topicPeers_.end() || count == 0) return out;
  for (const auto& id : found->second) {
    const auto peer = peers_.find(id);
    if (peer != peers_.end() && accept(*peer->second)) out.push_back(id);
  }
  std::shuffle(out.begin(), out.end(), rng_);
  if (out.size() > count) out.erase(out.begin() + static_cast<std::ptrdiff_t>(count), out.end());
  return out;
}

// ---- Heartbeat -------------------------------------------------------------

asio::awaitable<void> GossipSub::heartbeatLoop() {
  // The timer is set again after each pass, so the time a pass takes adds to the interval. Through
  // as_tuple a cancelled wait arrives as an error code, not as an exception, and ends the loop.
  auto self = shared_from_this();
  while (true) {
    heartbeatTimer_.expires_after(config_.heartbeat);
    auto [ec] = co_await heartbeatTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
    }
    heartbeat();
  }
}

// The host is asked about each peer with the lock released, and the router may close in that gap,
// hence the check of closed_ afterwards. Removing dead peers, refreshing scores and penalising
// broken promises all come before mesh upkeep, so its choices rest on the new state.
void GossipSub::heartbeat() {
  // Peers whose connections all went away without a notice reaching us.
  std::vector<PeerId> known;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, peer] : peers_) known.push_back(id);
  }
  std::vector<PeerId> gone;
  for (const auto& id : known) {
    if (host_->ConnectednessOf(id) == Connectedness::NotConnected) gone.push_back(id);
  }

  std::lock_guard lock(mu_);
  if (closed_) return;
  const auto now = net::Clock::now();
  ++heartbeats_;
  for (const auto& id : gone) removePeerLocked(id);
  scores_.Refresh(now);
  for (auto it = promises_.begin(); it != promises_.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    ++stats_.brokenPromises;
    scores_.AddBehaviourPenalty(it->second.peer);
    it = promises_.erase(it);
  }
  for (auto topic = backoff_.begin(); topic != backoff_.end();) {
    std::erase_if(topic->second, [now](const auto& entry) { return entry.second <= now; });
    topic = topic->second.empty() ? backoff_.erase(topic) : std::next(topic);
  }
  // max() prevents a modulo by zero. With historyLength at 5, the served counts are cleared on
  // beats 5, 10 and so on.
  const bool forgetServed = heartbeats_ % std::max<std::size_t>(config_.historyLength, 1) == 0;
  for (auto& [id, peer] : peers_) {
    peer->ihaveMessages = 0;
    peer->ihaveIdsAsked = 0;
    if (forgetServed) peer->iwantServed.clear();
  }

  // Keyed by peer, so a GRAFT for one topic and an IHAVE for another gather in one entry and are
  // handed over together at the end.
  Outgoing out;
  for (auto& [topic, mesh] : meshes_) {
    maintainMeshLocked(topic, *mesh, out);
    // Runs after maintenance because mesh members are excluded from gossip: a peer grafted a
    // moment ago gets no IHAVE for the topic.
    emitGossipLocked(topic, mesh->peers, out);
  }
  maintainFanoutLocked();
  for (const auto& [topic, fanout] : fanout_) emitGossipLocked(topic, fanout->peers, out);
  // Shifted only after the gossip has been built, so the IDs are read before the cache moves on.
  mcache_.Shift();
  sendControlLocked(out);
}

// The steps build on each other: drop unfit members, fill up, trim, then add dialed peers. A
// pruned peer enters backoff through makePruneLocked, so graftable rejects it and it is not
// grafted again in the same pass. The arithmetic needs dLow <= d <= dHigh, or the subtraction
// would wrap and the iterators would pass the end.
void GossipSub::maintainMeshLocked(const std::string& topic, MeshState& mesh, Outgoing& out) {
  auto prune = [&](const PeerId& id, bool px) {
    mesh.peers.erase(id);
    out[id].prune.push_back(makePruneLocked(*peers_.at(id), topic, px, config_.pruneBackoff));
  };
  auto graft = [&](const std::vector<PeerId>& ids) {
    for (const auto& id : ids) {
      mesh.peers.insert(id);
      out[id].graft.push_back(Graft{topic});
    }
  };
  auto graftable = [&](const PeerState& p) {
    return !mesh.peers.contains(p.id) && scores_.Score(p.id) >= 0 && !inBackoffLocked(topic, p.id);
  };

  const auto tp = topicPeers_.find(topic);
  // A copy, since the loop erases from the set. Peers that are gone or unsubscribed leave without
  // a PRUNE, and testing for them first keeps peers_.at() in prune from throwing.
  const std::vector<PeerId> members(mesh.peers.begin(), mesh.peers.end());
  for (const auto& id : members) {
    if (!peers_.contains(id) || tp == topicPeers_.end() || !tp->second.contains(id)) {
      mesh.peers.erase(id);
    } else if (scores_.Score(id) < 0) {
      prune(id, false);
    }
  }

  // dLow is the trigger and d the goal: with 5 and 6, a mesh of 4 asks for 2 peers, while a mesh
  // of 5 is left alone.
  if (mesh.peers.size() < config_.dLow) graft(pickPeersLocked(topic, config_.d - mesh.peers.size(), graftable));

  if (mesh.peers.size() > config_.dHigh) {
    std::vector<PeerId> ranked(mesh.peers.begin(), mesh.peers.end());
    // Shuffling before a stable sort breaks ties between equal scores at random.
    std::shuffle(ranked.begin(), ranked.end(), rng_);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [&](const PeerId& a, const PeerId& b) { return scores_.Score(a) > scores_.Score(b); });
    auto outbound = [&](const PeerId& id) { return peers_.at(id)->outboundConn; };
    // Keep at least dOut peers we dialed among the survivors.
    std::size_t keptOutbound = static_cast<std::size_t>(
        std::count_if(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(config_.d), outbound));
    // Swaps dialed peers from the cut part for the lowest-ranked survivors that we did not dial.
    // With d at 6, dOut at 2 and dialed peers only at 8 and 10, ranked[8] trades with ranked[5],
    // then ranked[10] with ranked[4].
    for (std::size_t spare = config_.d; spare < ranked.size() && keptOutbound < config_.dOut; ++spare) {
      if (!outbound(ranked[spare])) continue;
      for (std::size_t slot = config_.d; slot-- > 0;) {
        if (outbound(ranked[slot])) continue;
        std::swap(ranked[slot], ranked[spare]);
        ++keptOutbound;
        break;
      }
    }
    for (std::size_t i = config_.d; i < ranked.size(); ++i) prune(ranked[i], true);
  }

  if (mesh.peers.size() >= config_.dLow) {
    const auto outboundCount = static_cast<std::size_t>(std::count_if(
        mesh.peers.begin(), mesh.peers.end(), [&](const PeerId& id) { return peers_.at(id)->outboundConn; }));
    if (outboundCount < config_.dOut) {
      // These come on top of the current members, and nobody is removed for them, so the mesh may
      // grow past d here.
      graft(pickPeersLocked(topic, config_.dOut - outboundCount,
                            [&](const PeerState& p) { return p.outboundConn && graftable(p); }));
    }
  }
}

// Fanout sets are known to us alone, so changes send no GRAFT or PRUNE. Each pass refills them up
// to d. A set left empty stays until fanoutTtl has passed since the last publish.
void GossipSub::maintainFanoutLocked() {
  const auto now = net::Clock::now();
  for (auto it = fanout_.begin(); it != fanout_.end();) {
    FanoutState& fanout = *it->second;
    if (now - fanout.lastPublish > config_.fanoutTtl) {
      it = fanout_.erase(it);
      continue;
    }
    const auto tp = topicPeers_.find(it->first);
    std::erase_if(fanout.peers, [&](const PeerId& id) {
      return tp == topicPeers_.end() || !tp->second.contains(id) ||
             scores_.Score(id) < config_.publishThreshold;
    });
    if (fanout.peers.size() < config_.d) {
      const auto more = pickPeersLocked(it->first, config_.d - fanout.peers.size(), [&](const PeerState& p) {
        return !fanout.peers.contains(p.id) && scores_.Score(p.id) >= config_.publishThreshold;
      });
      fanout.peers.insert(more.begin(), more.end());
    }
    ++it;
  }
}

void GossipSub::emitGossipLocked(const std::string& topic, const std::unordered_set<PeerId>& exclude,
                                 Outgoing& out) {
  auto ids = mcache_.GossipIds(topic);
  if (ids.empty()) return;
  if (ids.size() > config_.maxIHaveLength) {
    // Too many IDs are cut to a random subset, and each chosen peer is sent that same subset.
    std::shuffle(ids.begin(), ids.end(), rng_);
    ids.resize(config_.maxIHaveLength);
  }
  auto candidates = pickPeersLocked(topic, std::numeric_limits<std::size_t>::max(), [&](const PeerState& p) {
    return !exclude.contains(p.id) && scores_.Score(p.id) >= config_.gossipThreshold;
  });
  const auto share = static_cast<std::size_t>(config_.gossipFactor * static_cast<double>(candidates.size()));
  // With dLazy at 6 and gossipFactor at 0.25, 40 candidates give 10 receivers, 12 give 6 and 4
  // give 4. The list is already shuffled, so cutting its tail is a random choice.
  const std::size_t keep = std::min(candidates.size(), std::max(config_.dLazy, share));
  candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end());
  for (const auto& id : candidates) out[id].ihave.push_back(IHave{topic, ids});
}

}  // namespace p2p::gossipsub
