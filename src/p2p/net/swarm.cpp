#include "p2p/net/swarm.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "p2p/net/multistream.hpp"
#include "p2p/net/strand_stream.hpp"
#include "p2p/net/tcp_stream.hpp"
#include "p2p/net/tcp_transport.hpp"

namespace p2p::net {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Background coroutines end on their own; their errors are theirs alone.
void ignoreException(const std::exception_ptr&) {}

bool isTcp(const Multiaddr& a) {
  const auto& c = a.Components();
  return c.size() >= 2 && (c[0].protocol == Multiaddr::Protocol::Ip4 || c[0].protocol == Multiaddr::Protocol::Ip6) &&
         c[1].protocol == Multiaddr::Protocol::Tcp &&
         (c.size() == 2 || (c.size() == 3 && c[2].protocol == Multiaddr::Protocol::P2p));
}

}  // namespace

struct Swarm::Listener {
  Listener(asio::ip::tcp::acceptor a, Multiaddr addr) : acceptor(std::move(a)), address(std::move(addr)) {}
  asio::ip::tcp::acceptor acceptor;
  Multiaddr address;
};

Swarm::Swarm(asio::io_context& ioc, crypto::PrivateKey identity, std::shared_ptr<Peerstore> peerstore,
             SwarmConfig config)
    : ioc_(ioc),
      identity_(std::move(identity)),
      local_(PeerId::FromPublicKey(identity_.Public())),
      peerstore_(std::move(peerstore)),
      config_(std::move(config)) {}

Swarm::~Swarm() = default;

Result<std::vector<Multiaddr>> Swarm::Listen(const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> bound;
  std::optional<Error> firstError;
  for (const auto& addr : addrs) {
    auto endpoint = addr.ToTcpEndpoint();
    if (!endpoint) return Fail("listen " + addr.ToString() + ": " + endpoint.error().message);
    auto strand = asio::make_strand(ioc_);
    auto acceptor = ListenTcp(strand, *endpoint);
    if (!acceptor) {
      // A busy port fails the whole listen, so the caller can pick another;
      // an address family this machine lacks (no IPv6) is only skipped.
      if (acceptor.error().message.find("already in use") != std::string::npos) return std::unexpected(acceptor.error());
      if (!firstError) firstError = acceptor.error();
      continue;
    }
    ErrorCode ec;
    auto actual = acceptor->local_endpoint(ec);
    if (ec) return Fail("listen " + addr.ToString() + ": " + ec.message());
    auto listener = std::make_shared<Listener>(std::move(*acceptor), Multiaddr::FromTcpEndpoint(actual));
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail("swarm closed");
      listeners_.push_back(listener);
    }
    bound.push_back(listener->address);
    asio::co_spawn(strand, acceptLoop(listener), ignoreException);
  }
  if (bound.empty() && firstError) return std::unexpected(*firstError);
  return bound;
}

std::vector<Multiaddr> Swarm::ListenAddrs() const {
  std::lock_guard lock(mu_);
  std::vector<Multiaddr> out;
  for (const auto& l : listeners_) out.push_back(l->address);
  return out;
}

std::optional<unsigned short> Swarm::dialPort(bool v6) const {
  if (!config_.reusePort) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const auto& l : listeners_) {
    ErrorCode ec;
    auto ep = l->acceptor.local_endpoint(ec);
    if (!ec && ep.address().is_v6() == v6) return ep.port();
  }
  return std::nullopt;
}

asio::awaitable<void> Swarm::acceptLoop(std::shared_ptr<Listener> listener) {
  auto self = shared_from_this();
  while (true) {
    auto strand = asio::make_strand(ioc_);
    auto [ec, socket] = co_await listener->acceptor.async_accept(strand, kUse);
    if (ec) {
      if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) co_return;
      continue;  // a failed accept (e.g. out of descriptors) must not end listening
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
      if (pendingInbound_ >= config_.maxPendingInbound) continue;  // socket closes here
      ++pendingInbound_;
    }
    ErrorCode ignored;
    auto local = Multiaddr::FromTcpEndpoint(socket.local_endpoint(ignored));
    auto remote = Multiaddr::FromTcpEndpoint(socket.remote_endpoint(ignored));
    asio::co_spawn(strand, handshakeInbound(std::move(socket), std::move(local), std::move(remote)),
                   ignoreException);
  }
}

asio::awaitable<void> Swarm::handshakeInbound(asio::ip::tcp::socket socket, Multiaddr local, Multiaddr remote) {
  auto self = shared_from_this();
  auto upgraded = co_await WithTimeout(
      UpgradeInbound(std::make_unique<TcpStream>(std::move(socket)), identity_, config_.yamux),
      config_.handshakeTimeout, "handshake");
  {
    std::lock_guard lock(mu_);
    --pendingInbound_;
  }
  if (!upgraded) co_return;
  AddConnection(std::move(*upgraded), std::move(local), std::move(remote), Direction::Inbound, false);
}

ConnectionPtr Swarm::AddConnection(UpgradedConn up, Multiaddr local, Multiaddr remote, Direction dir,
                                   bool limited) {
  auto executor = up.session->Executor();
  auto conn = std::make_shared<Connection>(Connection{
      .id = 0,
      .remote = up.remote,
      .remoteKey = up.remoteKey,
      .localAddr = std::move(local),
      .remoteAddr = std::move(remote),
      .direction = dir,
      .limited = limited,
      .opened = Clock::now(),
      .session = std::move(up.session),
      .strand = std::move(executor),
  });
  {
    std::lock_guard lock(mu_);
    std::size_t total = 0;
    for (const auto& [p, list] : conns_) total += list.size();
    auto& list = conns_[conn->remote];
    if (closed_ || total >= config_.maxConnections || list.size() >= config_.maxConnectionsPerPeer) {
      if (list.empty()) conns_.erase(conn->remote);
      asio::post(conn->strand, [s = conn->session] { s->Close(); });
      return nullptr;
    }
    conn->id = nextConnId_++;
    list.push_back(conn);
  }
  peerstore_->AddPublicKey(conn->remote, conn->remoteKey);
  if (dir == Direction::Outbound && !limited) peerstore_->AddAddrs(conn->remote, {conn->remoteAddr}, kConnectedAddrTTL);

  std::weak_ptr<Swarm> weak = weak_from_this();
  std::weak_ptr<Connection> weakConn = conn;
  asio::post(conn->strand, [this, weak, conn] {
    auto self = weak.lock();
    if (!self) return;
    conn->session->OnClosed([weak, weakConn = std::weak_ptr<Connection>(conn)] {
      auto s = weak.lock();
      auto c = weakConn.lock();
      if (s && c) s->connectionClosed(c);
    });
    conn->session->Start();
    asio::co_spawn(conn->strand, serveStreams(conn), ignoreException);
  });

  std::vector<Notifiee> notify;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, n] : notifiees_) notify.push_back(n);
  }
  for (const auto& n : notify)
    if (n.connected) n.connected(conn);
  return conn;
}

void Swarm::connectionClosed(const ConnectionPtr& conn) {
  bool removed = false;
  std::vector<Notifiee> notify;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn->remote);
    if (it != conns_.end()) {
      auto& list = it->second;
      auto pos = std::find(list.begin(), list.end(), conn);
      if (pos != list.end()) {
        list.erase(pos);
        removed = true;
      }
      if (list.empty()) conns_.erase(it);
    }
    for (const auto& [id, n] : notifiees_) notify.push_back(n);
  }
  if (!removed) return;
  if (Connections(conn->remote).empty())
    peerstore_->UpdateAddrs(conn->remote, kConnectedAddrTTL, kRecentlyConnectedAddrTTL);
  for (const auto& n : notify)
    if (n.disconnected) n.disconnected(conn);
}

asio::awaitable<void> Swarm::serveStreams(ConnectionPtr conn) {
  auto self = shared_from_this();
  while (true) {
    auto stream = co_await conn->session->AcceptStream();
    if (!stream) co_return;
    bool admitted = false;
    {
      std::lock_guard lock(mu_);
      auto& perPeer = inboundStreamsPerPeer_[conn->remote];
      if (inboundStreams_ < config_.maxInboundStreams && perPeer < config_.maxInboundStreamsPerPeer) {
        ++inboundStreams_;
        ++perPeer;
        admitted = true;
      }
    }
    if (!admitted) {
      (*stream)->Reset();
      continue;
    }
    asio::co_spawn(conn->strand, serveStream(std::move(*stream), conn), ignoreException);
  }
}

asio::awaitable<void> Swarm::serveStream(ByteStreamPtr stream, ConnectionPtr conn) {
  auto self = shared_from_this();
  struct Release {
    Swarm* swarm;
    PeerId peer;
    ~Release() {
      std::lock_guard lock(swarm->mu_);
      --swarm->inboundStreams_;
      auto it = swarm->inboundStreamsPerPeer_.find(peer);
      if (it != swarm->inboundStreamsPerPeer_.end() && --it->second == 0) swarm->inboundStreamsPerPeer_.erase(it);
    }
  } release{this, conn->remote};

  auto supported = [this](std::string_view p) {
    std::lock_guard lock(mu_);
    return handlers_.contains(std::string(p));
  };
  auto negotiated = co_await WithTimeout(Negotiate(*stream, supported), config_.negotiateTimeout, "negotiate");
  if (!negotiated) {
    stream->Reset();
    co_return;
  }
  StreamHandler handler;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(*negotiated);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    stream->Reset();
    co_return;
  }
  // A named value, not a braced temporary: GCC 12 destroys aggregate
  // temporaries of a co_await expression twice.
  IncomingStream in{std::move(stream), std::move(*negotiated), conn};
  co_await handler(std::move(in));
}

void Swarm::SetStreamHandler(const std::string& protocol, StreamHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[protocol] = std::move(handler);
}

void Swarm::RemoveStreamHandler(const std::string& protocol) {
  std::lock_guard lock(mu_);
  handlers_.erase(protocol);
}

std::vector<std::string> Swarm::Protocols() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

ConnectionPtr Swarm::bestConnection(const PeerId& peer, bool allowLimited) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(peer);
  if (it == conns_.end()) return nullptr;
  ConnectionPtr best;
  for (const auto& c : it->second) {
    if (c->session->IsClosed()) continue;
    if (!c->limited) return c;
    if (allowLimited && !best) best = c;
  }
  return best;
}

std::vector<ConnectionPtr> Swarm::Connections(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(peer);
  if (it == conns_.end()) return {};
  std::vector<ConnectionPtr> out = it->second;
  std::stable_partition(out.begin(), out.end(), [](const ConnectionPtr& c) { return !c->limited; });
  return out;
}

std::vector<ConnectionPtr> Swarm::AllConnections() const {
  std::lock_guard lock(mu_);
  std::vector<ConnectionPtr> out;
  for (const auto& [p, list] : conns_) out.insert(out.end(), list.begin(), list.end());
  return out;
}

std::vector<PeerId> Swarm::ConnectedPeers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (const auto& [p, list] : conns_)
    if (!list.empty()) out.push_back(p);
  return out;
}

asio::awaitable<Result<ConnectionPtr>> Swarm::Dial(PeerId peer, Clock::duration timeout) {
  if (peer == local_) co_return Fail("dial to self attempted");
  if (auto c = bestConnection(peer, true)) co_return c;
  std::shared_ptr<SharedResult<Result<ConnectionPtr>>> pending;
  bool starter = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail("swarm closed");
    auto& slot = pendingDials_[peer];
    if (!slot) {
      slot = std::make_shared<SharedResult<Result<ConnectionPtr>>>();
      starter = true;
    }
    pending = slot;
  }
  if (starter) {
    auto deadline = Clock::now() + std::max(timeout, config_.dialTimeout);
    auto self = shared_from_this();
    asio::co_spawn(
        asio::make_strand(ioc_),
        [self, peer, deadline, pending]() -> asio::awaitable<void> {
          auto r = co_await self->dialWorker(peer, deadline);
          {
            std::lock_guard lock(self->mu_);
            self->pendingDials_.erase(peer);
          }
          pending->Set(std::move(r));
        },
        ignoreException);
  }
  auto waited = co_await WithTimeout(
      [](auto p) -> asio::awaitable<Result<Result<ConnectionPtr>>> {
        auto v = co_await p->Wait();
        if (!v) co_return Fail("dial cancelled");
        co_return std::move(*v);
      }(pending),
      timeout, "dial");
  if (!waited) co_return std::unexpected(waited.error());
  co_return std::move(*waited);
}

asio::awaitable<Result<ConnectionPtr>> Swarm::dialWorker(PeerId peer, Clock::time_point deadline) {
  auto addrs = peerstore_->Addrs(peer);
  if (addrs.empty()) co_return Fail("no addresses for peer " + peer.ToBase58());
  std::string errors;
  for (const auto& addr : addrs) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto r = co_await dialAddr(peer, addr, std::min(left, config_.dialAddrTimeout));
    if (r) co_return r;
    if (!errors.empty()) errors += "; ";
    errors += addr.ToString() + ": " + r.error().message;
    if (auto c = bestConnection(peer, true)) co_return c;  // the peer dialled us meanwhile
  }
  co_return Fail("failed to dial " + peer.ToBase58() + (errors.empty() ? ": timed out" : ": " + errors));
}

asio::awaitable<Result<ConnectionPtr>> Swarm::DialAddr(PeerId peer, Multiaddr addr, Clock::duration timeout,
                                                       DialOptions options) {
  co_return co_await dialAddr(std::move(peer), std::move(addr), timeout, options);
}

asio::awaitable<Result<ConnectionPtr>> Swarm::dialAddr(PeerId peer, Multiaddr addr, Clock::duration timeout,
                                                       DialOptions options) {
  // Copied, then asked without the lock: the predicate is the caller's code.
  std::function<bool(const Multiaddr&)> handles;
  ExtraDialer extra;
  {
    std::lock_guard lock(mu_);
    handles = extraHandles_;
    extra = extraDialer_;
  }
  if (handles && extra && handles(addr)) co_return co_await WithTimeout(extra(peer, addr), timeout, "dial");
  if (!isTcp(addr)) co_return Fail("unsupported address");
  auto endpoint = addr.ToTcpEndpoint();
  if (!endpoint) co_return Fail(endpoint.error().message);
  auto strand = asio::make_strand(ioc_);
  auto self = shared_from_this();
  auto attempt = [](std::shared_ptr<Swarm> self, asio::any_io_executor strand, PeerId peer,
                    asio::ip::tcp::endpoint ep, DialOptions options) -> asio::awaitable<Result<ConnectionPtr>> {
    std::optional<unsigned short> port;
    if (options.reusePort) port = self->dialPort(ep.address().is_v6());
    auto [ec, socket] = co_await DialTcp(strand, ep, port);
    if (ec) co_return Fail(ec.message());
    ErrorCode ignored;
    auto local = Multiaddr::FromTcpEndpoint(socket.local_endpoint(ignored));
    auto remote = Multiaddr::FromTcpEndpoint(socket.remote_endpoint(ignored));
    ByteStreamPtr raw = std::make_unique<TcpStream>(std::move(socket));
    Result<UpgradedConn> up = Fail("not upgraded");
    if (options.actAsResponder) {
      up = co_await UpgradeInbound(std::move(raw), self->identity_, self->config_.yamux);
      if (up && up->remote != peer) co_return Fail("unexpected peer " + up->remote.ToBase58());
    } else {
      up = co_await UpgradeOutbound(std::move(raw), self->identity_, peer, self->config_.yamux);
    }
    if (!up) co_return std::unexpected(up.error());
    auto conn = self->AddConnection(std::move(*up), std::move(local), std::move(remote), Direction::Outbound, false);
    if (!conn) co_return Fail("connection limit reached");
    co_return conn;
  };
  co_return co_await RunOn(strand, WithTimeout(attempt(self, strand, peer, *endpoint, options), timeout, "dial"));
}

asio::awaitable<Result<OpenedStream>> Swarm::NewStream(PeerId peer, std::vector<std::string> protocols,
                                                       Clock::duration timeout, bool allowLimited) {
  auto start = Clock::now();
  auto conn = bestConnection(peer, allowLimited);
  if (!conn) {
    auto dialed = co_await Dial(peer, timeout);
    if (!dialed) co_return std::unexpected(dialed.error());
    conn = bestConnection(peer, allowLimited);
    if (!conn) co_return Fail("only a limited connection to " + peer.ToBase58());
  }
  auto left = timeout - (Clock::now() - start);
  if (left <= Clock::duration::zero()) co_return Fail("new stream: timed out");
  co_return co_await NewStreamOn(conn, std::move(protocols), left);
}

asio::awaitable<Result<OpenedStream>> Swarm::NewStreamOn(ConnectionPtr conn, std::vector<std::string> protocols,
                                                         Clock::duration timeout) {
  auto open = [](ConnectionPtr conn, std::vector<std::string> protocols) -> asio::awaitable<Result<OpenedStream>> {
    auto stream = co_await conn->session->OpenStream();
    if (!stream) co_return std::unexpected(stream.error());
    auto chosen = co_await SelectOneOf(**stream, protocols);
    if (!chosen) {
      (*stream)->Reset();
      co_return std::unexpected(chosen.error());
    }
    co_return OpenedStream{std::make_unique<StrandStream>(std::move(*stream)), std::move(*chosen), conn};
  };
  auto strand = conn->strand;
  co_return co_await RunOn(strand, WithTimeout(open(conn, std::move(protocols)), timeout, "new stream"));
}

void Swarm::CloseConnection(const ConnectionPtr& conn) {
  asio::post(conn->strand, [s = conn->session] { s->Close(); });
}

void Swarm::ClosePeer(const PeerId& peer) {
  for (const auto& c : Connections(peer)) CloseConnection(c);
}

int Swarm::Subscribe(Notifiee n) {
  std::lock_guard lock(mu_);
  int id = nextNotifiee_++;
  notifiees_[id] = std::move(n);
  return id;
}

void Swarm::Unsubscribe(int id) {
  std::lock_guard lock(mu_);
  notifiees_.erase(id);
}

void Swarm::SetExtraDialer(std::function<bool(const Multiaddr&)> handles, ExtraDialer dialer) {
  std::lock_guard lock(mu_);
  extraHandles_ = std::move(handles);
  extraDialer_ = std::move(dialer);
}

void Swarm::Close() {
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    listeners = listeners_;
  }
  for (const auto& l : listeners)
    asio::post(l->acceptor.get_executor(), [l] {
      ErrorCode ignored;
      l->acceptor.close(ignored);
    });
  for (const auto& c : AllConnections()) CloseConnection(c);
}

}  // namespace p2p::net
