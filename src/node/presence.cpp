// Presence: our announcement every 20 seconds, everyone else's kept until
// they fall silent and disconnect, and the peer list built from both.
#include "node/presence.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <unordered_set>

#include "node/node.hpp"
#include "cas/files.hpp"
#include "sites/service.hpp"
#include "p2p/net/async_util.hpp"
#include "p2p/protocols/gossipsub/router.hpp"
#include "util/json.hpp"
#include "util/clock.hpp"

namespace korvel::node {
namespace asio = boost::asio;
namespace gs = p2p::gossipsub;
using namespace std::chrono_literals;

namespace {

inline constexpr auto kFirstPresence = 2s;
inline constexpr auto kPresenceInterval = 20s;
// With an announcement every 20 seconds, a peer can miss four in a row (80 seconds) before its
// record counts as silent.
inline constexpr std::int64_t kPresenceTTLSeconds = 90;

// A record must describe the peer that signed it.
std::optional<Presence> validPresence(const gs::ReceivedMessage& m) {
  auto p = ParsePresence(std::string_view(reinterpret_cast<const char*>(m.data.data()), m.data.size()));
  if (!p || p->Peer != m.from.ToBase58()) return std::nullopt;
  return p;
}

}  // namespace

// The lock is held from the lookup through Join, so two callers asking for the same new name
// cannot both join it. A failed join stores nothing, and a later call tries again.
Result<std::shared_ptr<gs::Topic>> Node::topic(const std::string& name) {
  auto ps = PS();
  if (!ps) return Fail("la red del nodo no está en marcha", ErrorKind::Unavailable);
  std::lock_guard lock(topicsMu_);
  if (auto it = topics_.find(name); it != topics_.end()) return it->second;
  auto joined = ps->Join(name);
  if (!joined) return Fail(joined.error().message, ErrorKind::Unavailable);
  topics_[name] = *joined;
  return *joined;
}

// Only looks the topic up and never joins; null when this node has no handle for the name.
std::shared_ptr<gs::Topic> Node::joinedTopic(const std::string& name) {
  std::lock_guard lock(topicsMu_);
  auto it = topics_.find(name);
  return it == topics_.end() ? nullptr : it->second;
}

// Takes the handle out of the map and passes it to the caller, or null if there was none. The next
// topic() call for that name joins afresh.
std::shared_ptr<gs::Topic> Node::releaseTopic(const std::string& name) {
  std::lock_guard lock(topicsMu_);
  auto node = topics_.extract(name);
  return node ? std::move(node.mapped()) : nullptr;
}

Presence Node::myPresence() const {
  Presence p;
  p.Peer = id_.ToBase58();
  p.Alias = Alias();
  p.Version = kVersion;
  p.OS = BuildPlatform();
  p.Mobile = cfg_.Mobile;
  p.Seed = cfg_.Seed;
  p.Files = static_cast<std::int64_t>(sharing_->count());
  p.Sites = sites_->LocalNames();
  if (p.Sites.size() > kMaxPresenceSites) p.Sites.resize(kMaxPresenceSites);
  p.TS = util::UnixNow();
  return p;
}

// The record is built and serialised on the calling thread; only the publish itself runs in the
// background. The spawned lambda owns the topic handle and the bytes, so it needs nothing from
// this call's stack.
void Node::publishPresence() {
  if (!PS()) return;
  auto t = topic(kPresenceTopic);
  if (!t) return;
  std::string text = util::WriteCompact(PresenceToJSON(myPresence()));
  p2p::Bytes data(text.begin(), text.end());
  p2p::net::Spawn(
      ioc_.get_executor(),
      [t = *t, data = std::move(data)]() mutable -> asio::awaitable<void> {
        (void)co_await t->Publish(std::move(data));
      },
      asio::detached);
}

// The validator is registered before the topic is joined and subscribed, so no record can arrive
// ahead of the check.
Result<void> Node::startPresence() {
  auto ps = PS();
  if (!ps) return Fail("la red del nodo no está en marcha", ErrorKind::Unavailable);
  // Malformed and foreign-signed records are refused by the router itself,
  // so they are neither delivered nor forwarded.
  ps->RegisterTopicValidator(kPresenceTopic, [](const gs::ReceivedMessage& m) {
    return validPresence(m) ? gs::ValidationResult::Accept : gs::ValidationResult::Reject;
  });
  auto t = topic(kPresenceTopic);
  if (!t) return std::unexpected(t.error());
  auto sub = (*t)->Subscribe();
  if (!sub) return Fail(sub.error().message, ErrorKind::Unavailable);
  presenceSub_ = *sub;
  goLoop([this, sub = *sub] { return presenceReceive(sub); });
  return {};
}

asio::awaitable<void> Node::presenceReceive(std::shared_ptr<gs::Subscription> sub) {
  while (true) {
    auto m = co_await sub->Next();
    // A failed Next ends the loop, which is how the subscription's end stops it.
    if (!m) co_return;
    if (m->from == id_ || m->receivedFrom == id_) continue;
    // The validator passed on only a verdict, so the record is parsed again here to get its
    // contents.
    auto p = validPresence(*m);
    if (!p) continue;
    storePresence(std::move(*p), m->from);
  }
}

void Node::storePresence(Presence p, const p2p::PeerId& from) {
  // The sender's timestamp is replaced by our own clock, so expiry and eviction do not depend on
  // how well the peer's clock is set.
  p.TS = util::UnixNow();
  std::string key = from.ToBase58();
  // When the table is full, room is made from the oldest silent record of a
  // peer gone away; connectedness is asked without the lock held.
  std::vector<std::pair<std::int64_t, std::string>> evictable;
  {
    std::shared_lock lock(presMu_);
    if (!presence_.contains(key) && presence_.size() >= kMaxPresenceRecords)
      for (const auto& [k, rec] : presence_) evictable.emplace_back(rec.TS, k);
  }
  // Connected peers are spared. A key that does not parse as a peer ID stays evictable.
  std::erase_if(evictable, [this](const auto& entry) {
    auto id = p2p::PeerId::Parse(entry.second);
    return id && isConnected(*id);
  });
  // Pairs sort by timestamp first, so the oldest record leads.
  std::sort(evictable.begin(), evictable.end());
  bool isNew = false;
  {
    std::unique_lock lock(presMu_);
    // The lock was dropped in between, so both the key and the size are checked again. Candidates
    // already gone are skipped, and if none is left the new record is dropped rather than letting
    // the table outgrow its limit.
    isNew = !presence_.contains(key);
    if (isNew && presence_.size() >= kMaxPresenceRecords) {
      auto victim = std::find_if(evictable.begin(), evictable.end(),
                                 [this](const auto& entry) { return presence_.contains(entry.second); });
      if (victim == evictable.end()) return;
      presence_.erase(victim->second);
    }
    presence_[key] = std::move(p);
  }
  // Emitted after the lock is released, and only for a new peer; refreshes stay quiet.
  if (isNew) emit("pares", ConnectedCount());
}

void Node::expirePresence() {
  // At time 1000 the cutoff is 910: a record stamped 909 is stale, one stamped 910 stays.
  auto cutoff = util::UnixNow() - kPresenceTTLSeconds;
  std::vector<std::string> stale;
  {
    std::shared_lock lock(presMu_);
    for (const auto& [key, p] : presence_)
      if (p.TS < cutoff) stale.push_back(key);
  }
  // Connectedness is asked without the lock held.
  std::erase_if(stale, [this](const std::string& key) {
    auto id = p2p::PeerId::Parse(key);
    return id && isConnected(*id);
  });
  std::unique_lock lock(presMu_);
  // The timestamp is compared again because a fresh announcement may have renewed the record while
  // no lock was held.
  for (const auto& key : stale)
    if (auto it = presence_.find(key); it != presence_.end() && it->second.TS < cutoff) presence_.erase(it);
}

// Closing the node cancels the wait, and as_tuple delivers that as an error code instead of an
// exception, so the loop returns quietly.
asio::awaitable<void> Node::presenceLoop() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kFirstPresence);
  auto [first] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (first) co_return;
  publishPresence();
  while (true) {
    timer.expires_after(kPresenceInterval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    publishPresence();
    expirePresence();
  }
}

std::vector<PeerView> Node::Peers() const {
  std::vector<PeerView> rows;
  auto host = Host();
  if (!host) return rows;
  std::vector<p2p::PeerId> order = host->ConnectedPeers();
  {
    std::shared_lock lock(presMu_);
    for (const auto& [key, p] : presence_)
      if (auto id = p2p::PeerId::Parse(key)) order.push_back(*id);
  }
  // A peer may be both connected and in the presence table; the set keeps its first place and
  // drops the repeat, along with our own ID.
  std::unordered_set<p2p::PeerId> added;
  for (const auto& id : order) {
    if (id == id_ || !added.insert(id).second) continue;
    PeerView row;
    {
      std::shared_lock lock(presMu_);
      if (auto it = presence_.find(id.ToBase58()); it != presence_.end()) row.P = it->second;
    }
    // Set even without a presence record, so a connected peer that has not announced itself still
    // gets a row with its ID.
    row.P.Peer = id.ToBase58();
    for (const auto& c : host->Network().Connections(id)) {
      row.Addrs.push_back(c->remoteAddr.ToString());
      if (c->limited) row.Relayed = true;
    }
    row.Connected = isConnected(id);
    // Nanoseconds to whole milliseconds, rounded down: 2700000 becomes 2.
    row.Latency = std::chrono::duration_cast<std::chrono::nanoseconds>(host->Peerstore().LatencyEWMA(id)).count() /
                  1000000;
    rows.push_back(std::move(row));
  }
  // Connected peers come first, then by alias; rows with equal aliases keep the order they were
  // gathered in.
  std::stable_sort(rows.begin(), rows.end(), [](const PeerView& a, const PeerView& b) {
    if (a.Connected != b.Connected) return a.Connected;
    return a.P.Alias < b.P.Alias;
  });
  return rows;
}

std::string Node::AliasOf(const std::string& peerID) const {
  // Parsing and writing the ID back gives the same text form the table uses as key. Unknown and
  // malformed IDs both yield an empty alias.
  auto id = p2p::PeerId::Parse(peerID);
  if (!id) return {};
  std::shared_lock lock(presMu_);
  auto it = presence_.find(id->ToBase58());
  return it == presence_.end() ? std::string{} : it->second.Alias;
}

}  // namespace korvel::node
