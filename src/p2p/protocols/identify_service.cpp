/*
 * Exchanges identify messages with connected peers and stores what they report. A new connection
 * starts identifyConn, an incoming push runs takePush, and both pass a message whose key does not
 * contradict the remote peer to apply, which updates the peer store, notes the address we were
 * seen at and then runs the callbacks. answer and pushTo send our own data, built by ourInfo. The
 * service holds the swarm weakly and the swarm's handlers hold the service weakly, so neither
 * keeps the other alive. mu_ guards the callbacks and the observed addresses.
 */
#include "p2p/protocols/identify_service.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>

namespace p2p::protocols {
namespace {

// Applied separately to opening a stream and to reading the message, so one identify can take up
// to twice this.
constexpr auto kIdentifyTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxObservedAddrs = 64;

// Completion handler for detached coroutines: an exception ends that one exchange and goes no
// further.
void ignoreException(const std::exception_ptr&) {}

std::vector<std::string> one(std::string_view p) { return {std::string(p)}; }

// Only what a dialer can use: no circuit or loopback addresses from strangers.
bool usableObserved(const Multiaddr& a) { return !a.IsLoopback() && a.ToIpPort().has_value(); }

}  // namespace

std::shared_ptr<IdentifyService> IdentifyService::Create(std::shared_ptr<net::Swarm> swarm, IdentifyConfig config) {
  // Construction and start are separate because weak_from_this yields nothing until a shared_ptr
  // owns the object. The constructor is private, which rules out make_shared.
  std::shared_ptr<IdentifyService> s(new IdentifyService(std::move(swarm), std::move(config)));
  s->start();
  return s;
}

IdentifyService::IdentifyService(std::shared_ptr<net::Swarm> swarm, IdentifyConfig config)
    : swarm_(swarm), config_(std::move(config)) {}

IdentifyService::~IdentifyService() {
  // The swarm may be gone already, and then there is nothing to unregister from.
  if (auto s = swarm_.lock()) {
    s->Unsubscribe(subscription_);
    s->RemoveStreamHandler(std::string(kIdentifyProtocol));
    s->RemoveStreamHandler(std::string(kIdentifyPushProtocol));
  }
}

void IdentifyService::start() {
  auto swarm = swarm_.lock();
  std::weak_ptr<IdentifyService> weak = weak_from_this();
  swarm->SetStreamHandler(std::string(kIdentifyProtocol), [weak](net::IncomingStream in) -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->answer(std::move(in));
  });
  swarm->SetStreamHandler(std::string(kIdentifyPushProtocol),
                          [weak](net::IncomingStream in) -> asio::awaitable<void> {
                            if (auto self = weak.lock()) co_await self->takePush(std::move(in));
                          });
  // The callback only spawns the exchange on the connection's strand, so the swarm's notification
  // does not wait for the peer's answer.
  subscription_ = swarm->Subscribe(net::Notifiee{
      .connected =
          [weak](const net::ConnectionPtr& conn) {
            if (auto self = weak.lock())
              asio::co_spawn(conn->strand, self->identifyConn(conn), ignoreException);
          },
      .disconnected = {},
  });
}

IdentifyInfo IdentifyService::ourInfo(const net::ConnectionPtr& conn) const {
  auto swarm = swarm_.lock();
  IdentifyInfo info;
  info.protocolVersion = config_.protocolVersion;
  info.agentVersion = config_.agentVersion;
  if (swarm) {
    info.publicKey = swarm->Identity().Public();
    info.protocols = swarm->Protocols();
  }
  // Asked for again with each message, so a change of address shows up in the next answer or push.
  if (config_.addrs) info.listenAddrs = config_.addrs();
  // A push passes no connection and therefore carries no observed address.
  if (conn) info.observedAddr = conn->remoteAddr;
  return info;
}

asio::awaitable<void> IdentifyService::identifyConn(net::ConnectionPtr conn) {
  // Keeps the service alive across the suspensions below, even if its owner lets go meanwhile.
  auto self = shared_from_this();
  auto swarm = swarm_.lock();
  if (!swarm) co_return;
  auto opened = co_await swarm->NewStreamOn(conn, one(kIdentifyProtocol), kIdentifyTimeout);
  if (!opened) co_return;
  auto info = co_await net::WithTimeout(ReadLastIdentify(*opened->stream), kIdentifyTimeout, "identify");
  opened->stream->Reset();  // one message is all we take
  // A message whose key contradicts the connection's peer is dropped whole, before it touches the
  // peer store.
  if (!info || !IdentifyKeyMatches(*info, conn->remote)) co_return;
  apply(conn, *info, false);
}

asio::awaitable<void> IdentifyService::answer(net::IncomingStream in) {
  auto self = shared_from_this();
  const auto ec = co_await WriteIdentify(*in.stream, ourInfo(in.conn));
  // Closing our side tells the reader that the message is complete. After a failed write there is
  // nothing to finish.
  if (!ec) co_await in.stream->CloseWrite();
}

asio::awaitable<void> IdentifyService::takePush(net::IncomingStream in) {
  auto self = shared_from_this();
  auto info = co_await net::WithTimeout(ReadLastIdentify(*in.stream), kIdentifyTimeout, "identify push");
  in.stream->Reset();
  if (!info || !IdentifyKeyMatches(*info, in.conn->remote)) co_return;
  apply(in.conn, *info, true);
}

void IdentifyService::apply(const net::ConnectionPtr& conn, const IdentifyInfo& info, bool push) {
  auto swarm = swarm_.lock();
  if (!swarm) return;
  auto& ps = *swarm->Peers();
  const PeerId& peer = conn->remote;
  // In a push an empty list means unchanged. In a full identify it is taken literally, so an empty
  // protocol list replaces the stored one.
  if (!push || !info.listenAddrs.empty()) {
    std::vector<Multiaddr> addrs;
    // An address that names a different peer is left out, so a peer cannot plant addresses under
    // its own entry that lead to someone else.
    for (const auto& a : info.listenAddrs)
      if (!a.PeerIdPart() || *a.PeerIdPart() == peer) addrs.push_back(a);
    ps.AddAddrs(peer, addrs, net::kConnectedAddrTTL);
  }
  if (!push || !info.protocols.empty()) ps.SetProtocols(peer, info.protocols);
  if (!info.agentVersion.empty()) ps.SetAgentVersion(peer, info.agentVersion);
  if (!info.protocolVersion.empty()) ps.SetProtocolVersion(peer, info.protocolVersion);
  if (info.observedAddr) recordObserved(conn, *info.observedAddr);
  // The callbacks are copied and run after mu_ is released, so a callback may call OnIdentified or
  // ObservedAddrs without deadlocking. They run for pushes too.
  std::vector<std::function<void(const net::ConnectionPtr&, const IdentifyInfo&)>> callbacks;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, cb] : callbacks_) callbacks.push_back(cb);
  }
  for (const auto& cb : callbacks) cb(conn, info);
}

void IdentifyService::recordObserved(const net::ConnectionPtr& conn, const Multiaddr& observed) {
  if (!usableObserved(observed)) return;
  std::lock_guard lock(mu_);
  auto it = observed_.find(observed);
  if (it == observed_.end()) {
    // At 64 distinct addresses new ones are ignored, while those already held can still gain
    // observers.
    if (observed_.size() >= kMaxObservedAddrs) return;
    it = observed_.emplace(observed, std::set<PeerId>{}).first;
  }
  // The set counts a peer once however often it reconnects. With the default threshold of 2 it
  // stops growing at 8 observers, which bounds memory and the rank in ObservedCandidates.
  if (it->second.size() < config_.observedThreshold * 4) it->second.insert(conn->remote);
}

std::vector<Multiaddr> IdentifyService::ObservedAddrs() const {
  std::lock_guard lock(mu_);
  std::vector<Multiaddr> out;
  for (const auto& [addr, observers] : observed_)
    if (observers.size() >= config_.observedThreshold || dialable_.contains(addr)) out.push_back(addr);
  return out;
}

std::vector<Multiaddr> IdentifyService::ObservedCandidates() const {
  std::vector<std::pair<std::size_t, Multiaddr>> ranked;
  {
    std::lock_guard lock(mu_);
    for (const auto& [addr, observers] : observed_) ranked.emplace_back(observers.size(), addr);
  }
  // Stable, so addresses with equally many observers keep the map's order and repeated calls
  // agree.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Multiaddr> out;
  out.reserve(ranked.size());
  for (auto& [count, addr] : ranked) out.push_back(std::move(addr));
  return out;
}

bool IdentifyService::SetObservedDialable(const Multiaddr& addr, bool dialable) {
  std::lock_guard lock(mu_);
  auto it = observed_.find(addr);
  // Enough observers already make the address advertised, so the dial-back result then changes
  // nothing outside and the method returns false. With a threshold of 2 and one observer, the
  // first true returns true and a repeat returns false.
  const bool confirmed = it != observed_.end() && it->second.size() >= config_.observedThreshold;
  bool changed = false;
  if (!dialable) {
    changed = dialable_.erase(addr) > 0;
  } else if (it != observed_.end()) {
    // Only what a peer reported: a dial-back must not add addresses of its own.
    changed = dialable_.insert(addr).second;
  }
  return changed && !confirmed;
}

int IdentifyService::OnIdentified(std::function<void(const net::ConnectionPtr&, const IdentifyInfo&)> callback) {
  std::lock_guard lock(mu_);
  // Connections identified before this call are not replayed to the new callback.
  int id = nextCallback_++;
  callbacks_[id] = std::move(callback);
  return id;
}

void IdentifyService::PushToAll() {
  auto swarm = swarm_.lock();
  if (!swarm) return;
  for (const auto& conn : swarm->AllConnections())
    // The lambda keeps the service alive until the push has run.
    asio::co_spawn(conn->strand, [self = shared_from_this(), conn] { return self->pushTo(conn); }, ignoreException);
}

asio::awaitable<void> IdentifyService::pushTo(net::ConnectionPtr conn) {
  auto self = shared_from_this();
  auto swarm = swarm_.lock();
  if (!swarm) co_return;
  // Relies on the protocols stored by apply, so a peer that has not been identified yet is
  // skipped.
  if (!swarm->Peers()->SupportsProtocol(conn->remote, std::string(kIdentifyPushProtocol))) co_return;
  auto opened = co_await swarm->NewStreamOn(conn, one(kIdentifyPushProtocol), kIdentifyTimeout);
  if (!opened) co_return;
  IdentifyInfo info = ourInfo(nullptr);
  const auto ec = co_await WriteIdentify(*opened->stream, info);
  if (!ec) co_await opened->stream->CloseWrite();
}

}  // namespace p2p::protocols
