/*
 * Answers AutoNAT dial requests by dialing the caller back and reporting the result. Start
 * registers a stream handler that runs serve for each stream: it reads one request, has answer
 * decide on it and writes one reply. A request must pass the identity check, the address filter in
 * DialCandidates and the rate limit in admit before dialBack dials anything. Concurrent requests
 * share the closed flag, two atomic counters and the request history behind mu_.
 */
#include "p2p/protocols/autonat/service.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace p2p::autonat {

namespace {

constexpr auto kRateWindow = std::chrono::minutes(1);

// A stream left idle past its deadline is reset, which ends whatever waits on it.
void armWatchdog(asio::steady_timer& timer, net::Clock::duration timeout, std::shared_ptr<p2p::ByteStream> stream) {
  // Setting a new expiry cancels any wait still pending on the timer, so serve can use one timer
  // for the read and then the write. The handler owns the stream, which therefore outlives the
  // wait.
  timer.expires_after(timeout);
  timer.async_wait([stream = std::move(stream)](const p2p::ErrorCode& ec) {
    // A cancelled wait also calls this handler, but with an error; only a real expiry may reset
    // the stream.
    if (!ec) stream->Reset();
  });
}

Message refusal(ResponseStatus status, std::string text) { return DialResponseOf(status, std::move(text)); }

bool dialableIp(const Multiaddr::IpPort& ep) {
  return ep.port != 0 && !ep.address.is_unspecified() && !ep.address.is_multicast();
}

}  // namespace

std::shared_ptr<Service> Service::Start(std::shared_ptr<Host> host, ServiceConfig config) {
  std::shared_ptr<Service> service(new Service(std::move(host), config));
  std::weak_ptr<Service> weak = service;
  // Captured weakly because the service owns the host: a strong pointer in the host's handler
  // would let the two keep each other alive.
  service->host_->SetStreamHandler(std::string(kProtocol), [weak](net::IncomingStream in) -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->serve(std::move(in));
  });
  return service;
}

Service::Service(std::shared_ptr<Host> host, ServiceConfig config) : host_(std::move(host)), config_(config) {}

Service::~Service() { Close(); }

void Service::Close() {
  // Only the first call gets past this, so the destructor can call Close again after an explicit
  // one.
  if (closed_.exchange(true)) return;
  host_->RemoveStreamHandler(std::string(kProtocol));
}

ServiceStats Service::Stats() const { return ServiceStats{dialBacks_.load(), refused_.load()}; }

// Only the IP has to match the observed address, not the port: a peer seen at port 50000 may still
// ask for 4001, its listening port. The limit counts accepted addresses, so with a limit of 4 and
// six unusable entries first, the next four usable ones still get in.
std::vector<Multiaddr> Service::DialCandidates(const PeerId& peer, const Multiaddr& observed,
                                               const std::vector<Multiaddr>& request, const ServiceConfig& config) {
  std::vector<Multiaddr> out;
  auto seenAt = observed.ToIpPort();
  if (!seenAt) return out;
  for (const auto& addr : request) {
    if (out.size() >= config.maxAddrsPerRequest) break;
    Multiaddr bare = addr;
    if (auto id = addr.PeerIdPart()) {
      if (*id != peer) continue;
      // With the peer ID stripped, the same address sent with and without it counts as one
      // candidate. The ID is not lost, as dialBack passes the peer separately.
      bare = addr.Decapsulate(Multiaddr::Protocol::P2p);
    }
    // Plain IP with TCP or QUIC only: no relay circuits, no names we would
    // resolve.
    auto ep = bare.ToIpPort();
    if (!ep || !dialableIp(*ep)) continue;
    // The peer's own IP as we see it, never a third host's.
    if (ep->address != seenAt->address) continue;
    if (!config.allowPrivateAddrs && !bare.IsPublic()) continue;
    if (std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(std::move(bare));
  }
  return out;
}

asio::awaitable<void> Service::serve(net::IncomingStream in) {
  auto self = shared_from_this();
  std::shared_ptr<p2p::ByteStream> stream = std::move(in.stream);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer watchdog(executor);
  armWatchdog(watchdog, config_.readTimeout, stream);
  auto request = co_await ReadMessage(*stream);
  // Stopped before answering, since a dial-back may rightly take longer than the read deadline: 15
  // s against 10 s by default.
  watchdog.cancel();
  if (!request) {
    stream->Reset();
    co_return;
  }
  const Message reply = co_await answer(in.conn, *request);
  // Ok and DialError both mean that a dial-back ran, which dialBacks_ already counts; the other
  // statuses count as refused.
  if (reply.response && reply.response->status != ResponseStatus::Ok &&
      reply.response->status != ResponseStatus::DialError)
    ++refused_;
  armWatchdog(watchdog, config_.readTimeout, stream);
  const auto ec = co_await WriteMessage(*stream, reply);
  if (ec) {
    stream->Reset();
    co_return;
  }
  co_await stream->CloseWrite();
  watchdog.cancel();
}

asio::awaitable<Message> Service::answer(const net::ConnectionPtr& conn, const Message& request) {
  if (request.type != MessageType::Dial || !request.dial)
    co_return refusal(ResponseStatus::BadRequest, "expected a dial request");
  if (closed_) co_return refusal(ResponseStatus::DialRefused, "closing");
  // A relay hides the IP the peer dials from, and that IP is all we may dial.
  if (conn->limited) co_return refusal(ResponseStatus::DialRefused, "relayed connection");
  auto id = PeerId::FromBytes(request.dial->id);
  // The dial-back expects conn->remote at the other end, so a request may speak for no other peer.
  if (!id || *id != conn->remote) co_return refusal(ResponseStatus::BadRequest, "peer id is not the caller's");
  auto candidates = DialCandidates(conn->remote, conn->remoteAddr, request.dial->addrs, config_);
  if (candidates.empty()) co_return refusal(ResponseStatus::DialRefused, "no dialable addresses");
  // Asked last because admit records what it lets through: a request turned down by the checks
  // above uses up none of the peer's slots.
  if (!admit(conn->remote)) co_return refusal(ResponseStatus::DialRefused, "too many requests");
  co_return co_await dialBack(conn->remote, std::move(candidates));
}

asio::awaitable<Message> Service::dialBack(PeerId peer, std::vector<Multiaddr> addrs) {
  auto self = shared_from_this();
  ++dialBacks_;
  // One deadline covers the whole list, and each dial gets what remains. With 15 s, a first dial
  // that fails after 10 s leaves 5 s for the second.
  const auto deadline = net::Clock::now() + config_.dialBackTimeout;
  net::DialOptions options;
  options.reusePort = false;  // a fresh 4-tuple, as a stranger's dial would be
  for (const auto& addr : addrs) {
    const auto left = deadline - net::Clock::now();
    if (left <= net::Clock::duration::zero() || closed_) break;
    auto conn = co_await host_->Network().DialAddr(peer, addr, left, options);
    if (!conn) continue;
    // The connection was only needed as proof that the address can be reached.
    host_->Network().CloseConnection(*conn);
    co_return DialResponseOf(ResponseStatus::Ok, std::string(), addr);
  }
  co_return refusal(ResponseStatus::DialError, "dial back failed");
}

// Sliding window over the last minute, per peer and overall. With 3 per peer, requests at 0, 10
// and 20 s pass and one at 30 s is refused without being recorded; at 60 s the first expires and a
// slot is free again.
bool Service::admit(const PeerId& peer) {
  const auto horizon = net::Clock::now() - kRateWindow;
  auto expire = [&](std::deque<net::Clock::time_point>& times) {
    while (!times.empty() && times.front() <= horizon) times.pop_front();
  };
  std::lock_guard lock(mu_);
  expire(recent_);
  // Only admitted requests are kept, so this map stays as small as the global limit.
  for (auto it = recentByPeer_.begin(); it != recentByPeer_.end();) {
    expire(it->second);
    it = it->second.empty() ? recentByPeer_.erase(it) : std::next(it);
  }
  if (recent_.size() >= config_.maxRequestsPerMinute) return false;
  auto& mine = recentByPeer_[peer];
  if (mine.size() >= config_.maxRequestsPerPeerPerMinute) return false;
  // Taken under the lock so that concurrent requests append in time order; expire depends on it,
  // as it stops at the first entry still inside the window.
  const auto now = net::Clock::now();
  mine.push_back(now);
  recent_.push_back(now);
  return true;
}

}  // namespace p2p::autonat
