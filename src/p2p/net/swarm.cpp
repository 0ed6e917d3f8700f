/*
 * Keeps a node's connections to its peers over TCP and QUIC and runs the streams on them. Accepted
 * and dialled connections alike end in AddConnection, which applies the limits, starts the session
 * and tells the subscribers; connectionClosed undoes the registration. Dials to one peer share a
 * single worker that races the transports. Each connection is used on its own strand, while the
 * tables shared between strands are guarded by mu_, which is released before callbacks run or a
 * coroutine suspends. Close must be called to end the accept loops, since they hold the swarm
 * alive.
 */
#include "p2p/net/swarm.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <random>

#include "p2p/net/inbound_guard.hpp"
#include "p2p/net/multistream.hpp"
#include "p2p/net/quic_transport.hpp"
#include "p2p/net/strand_stream.hpp"
#include "p2p/net/tcp_stream.hpp"
#include "p2p/net/tcp_transport.hpp"

namespace p2p::net {
namespace {

// Errors come back as a value in a tuple instead of an exception, so a cancelled wait or a failed
// accept can be examined in place.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Background coroutines end on their own; their errors are theirs alone.
void ignoreException(const std::exception_ptr&) {}

// Accepts /ip4|ip6/<a>/tcp/<port>, alone or followed by one /p2p component. Anything longer or
// layered on top of TCP is refused, because dialAddr would otherwise connect to the TCP part and
// ignore the rest.
bool isTcp(const Multiaddr& a) {
  const auto& c = a.Components();
  return c.size() >= 2 && (c[0].protocol == Multiaddr::Protocol::Ip4 || c[0].protocol == Multiaddr::Protocol::Ip6) &&
         c[1].protocol == Multiaddr::Protocol::Tcp &&
         (c.size() == 2 || (c.size() == 3 && c[2].protocol == Multiaddr::Protocol::P2p));
}

// Random pauses between hole-punching packets, so that they do not fall in
// step with the peer's.
constexpr int kPunchMinMs = 10;
constexpr int kPunchMaxMs = 200;

// One generator per thread, since several threads may run the io_context and a shared mt19937
// would need a lock. Both bounds are included, so a pause lasts 10 to 200 ms.
std::chrono::milliseconds punchPause() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(kPunchMinMs, kPunchMaxMs)(rng));
}

}  // namespace

// Dials to one peer over several transports at once, on the dialling
// worker's strand.
struct Swarm::DialRace {
  explicit DialRace(asio::any_io_executor ex) : wake(std::move(ex)) {}
  asio::steady_timer wake;  // cancelled whenever a sequence ends
  ConnectionPtr winner;
  // Sequences started and not yet ended. At zero, with no addresses left to start, dialWorker
  // stops waiting.
  int running = 0;
  std::string errors;
};

// Shared between the accept loop, which uses it on the acceptor's strand, and Close, which posts
// the closing there.
struct Swarm::Listener {
  Listener(asio::ip::tcp::acceptor a, Multiaddr addr) : acceptor(std::move(a)), address(std::move(addr)) {}
  asio::ip::tcp::acceptor acceptor;
  Multiaddr address;
};

// local_ is computed from identity_ and pendingInbound_ from config_, not from the moved
// parameters, so the class must declare identity_ and config_ before the members that read them.
Swarm::Swarm(asio::io_context& ioc, crypto::PrivateKey identity, std::shared_ptr<Peerstore> peerstore,
             SwarmConfig config)
    : ioc_(ioc),
      identity_(std::move(identity)),
      local_(PeerId::FromPublicKey(identity_.Public())),
      peerstore_(std::move(peerstore)),
      config_(std::move(config)),
      pendingInbound_(
          AdmissionLimits{.total = config_.maxPendingInbound, .perSource = config_.maxPendingInboundPerAddr}) {}

Swarm::~Swarm() = default;

// Succeeds if at least one address could be bound, and returns the bound ones with their real
// ports. With an IPv4 address that binds and an IPv6 one the machine lacks, the result is the IPv4
// address alone and the error is dropped. An empty request gives an empty list, not an error.
Result<std::vector<Multiaddr>> Swarm::Listen(const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> bound;
  std::optional<Error> firstError;
  for (const auto& addr : addrs) {
    Result<Multiaddr> one = Fail("not listened");
    if (addr.IsQuic()) {
      auto transport = quicTransport();
      if (!transport) return std::unexpected(transport.error());
      one = (*transport)->Listen(addr);
    } else {
      one = listenTcp(addr);
    }
    if (one) {
      bound.push_back(std::move(*one));
      continue;
    }
    // A busy port fails the whole listen, so the caller can pick another;
    // an address family this machine lacks (no IPv6) is only skipped.
    if (one.error().message.find("already in use") != std::string::npos) return std::unexpected(one.error());
    if (!firstError) firstError = one.error();
  }
  if (bound.empty() && firstError) return std::unexpected(*firstError);
  return bound;
}

Result<Multiaddr> Swarm::listenTcp(const Multiaddr& addr) {
  auto endpoint = addr.ToTcpEndpoint();
  if (!endpoint) return Fail("listen " + addr.ToString() + ": " + endpoint.error().message);
  auto strand = asio::make_strand(ioc_);
  auto acceptor = ListenTcp(strand, *endpoint);
  if (!acceptor) return std::unexpected(acceptor.error());
  ErrorCode ec;
  // Read back from the socket, because a request for port 0 only gets its number when bound.
  auto actual = acceptor->local_endpoint(ec);
  if (ec) return Fail("listen " + addr.ToString() + ": " + ec.message());
  auto listener = std::make_shared<Listener>(std::move(*acceptor), Multiaddr::FromTcpEndpoint(actual));
  {
    // Checking closed_ and adding the listener under one lock means that either Close finds it in
    // its copy of the list, or this call sees the swarm closed and drops the acceptor.
    std::lock_guard lock(mu_);
    if (closed_) return Fail("swarm closed");
    listeners_.push_back(listener);
  }
  asio::co_spawn(strand, acceptLoop(listener), ignoreException);
  return listener->address;
}

// Makes the QUIC transport on first use, for listening or dialling. Its callback holds the swarm
// weakly: the swarm owns the transport, so a strong pointer would keep both alive forever.
Result<std::shared_ptr<QuicTransport>> Swarm::quicTransport() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("swarm closed");
  if (!quic_) {
    std::weak_ptr<Swarm> weak = weak_from_this();
    quic_ = std::make_shared<QuicTransport>(ioc_, identity_, config_.quic, [weak](quic::Established established) {
      if (auto self = weak.lock()) self->addQuic(std::move(established), Direction::Inbound);
    });
  }
  return quic_;
}

// A QUIC connection arrives with its peer already identified and its session ready, so it skips
// the upgrade that TCP needs. Returns null when AddConnection refuses it.
ConnectionPtr Swarm::addQuic(quic::Established established, Direction dir) {
  auto local = Multiaddr::FromQuicEndpoint(established.localAddr);
  auto remote = Multiaddr::FromQuicEndpoint(established.remoteAddr);
  UpgradedConn up{std::move(established.conn), std::move(established.remote), std::move(established.remoteKey)};
  return AddConnection(std::move(up), std::move(local), std::move(remote), dir, false);
}

// The transport is asked after mu_ is released, so its own lock is not taken while this one is
// held.
std::vector<Multiaddr> Swarm::ListenAddrs() const {
  std::vector<Multiaddr> out;
  std::shared_ptr<QuicTransport> quic;
  {
    std::lock_guard lock(mu_);
    for (const auto& l : listeners_) out.push_back(l->address);
    quic = quic_;
  }
  if (quic)
    for (auto& a : quic->ListenAddrs()) out.push_back(std::move(a));
  return out;
}

// The port of the first TCP listener of the same family, so that a dial can leave from the port we
// listen on. Empty when reuse is turned off or no such listener exists.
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
  // Keeps the swarm alive while the loop runs. Closing the acceptor, which Close does, makes the
  // pending accept fail and lets the loop return.
  auto self = shared_from_this();
  while (true) {
    // Every accepted socket gets its own strand, so connections run in parallel while the work on
    // one stays in order.
    auto strand = asio::make_strand(ioc_);
    auto [ec, socket] = co_await listener->acceptor.async_accept(strand, kUse);
    if (ec) {
      if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) co_return;
      continue;  // a failed accept (e.g. out of descriptors) must not end listening
    }
    ErrorCode endpointError;
    const auto remoteEndpoint = socket.remote_endpoint(endpointError);
    if (endpointError) continue;  // gone already
    auto guard = std::make_shared<InboundGuard>(strand, config_.firstStepTimeout);
    std::shared_ptr<InboundGuard> evicted;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
      id = nextHandshakeId_++;
      // Admission counts handshakes in progress, in total and per source address. Letting a
      // newcomer in may cost an older handshake its place; that one's guard is taken out under the
      // lock and told after it.
      const auto decision = pendingInbound_.Admit(id, AdmissionSource(remoteEndpoint.address()));
      if (!decision.admitted) {
        // An empty guard carries the refusal out of the locked block, where the socket is then
        // turned away.
        guard.reset();
      } else {
        if (decision.evicted) {
          auto node = pendingGuards_.extract(*decision.evicted);
          if (node) evicted = std::move(node.mapped());
        }
        pendingGuards_.emplace(id, guard);
      }
    }
    if (evicted) evicted->Evict();
    if (!guard) {
      RefuseTcp(std::move(socket));
      continue;
    }
    // Both addresses are taken before the socket is moved into the handshake.
    auto local = Multiaddr::FromTcpEndpoint(socket.local_endpoint(endpointError));
    auto remote = Multiaddr::FromTcpEndpoint(remoteEndpoint);
    asio::co_spawn(strand,
                   handshakeInbound(std::move(socket), id, std::move(guard), std::move(local), std::move(remote)),
                   ignoreException);
  }
}

// Upgrades an accepted TCP connection under two clocks: the guard, which was given the time
// allowed for the first step, and the timeout around the whole upgrade.
asio::awaitable<void> Swarm::handshakeInbound(asio::ip::tcp::socket socket, std::uint64_t id,
                                              std::shared_ptr<InboundGuard> guard, Multiaddr local, Multiaddr remote) {
  auto self = shared_from_this();
  auto raw = guard->Watch(std::make_unique<TcpStream>(std::move(socket)));
  auto upgraded = co_await WithTimeout(UpgradeInbound(std::move(raw), identity_, config_.yamux),
                                       config_.handshakeTimeout, "handshake");
  // Evicted or too slow meanwhile: whatever was upgraded goes too.
  const bool kept = guard->Finish();
  {
    // Runs whether the upgrade succeeded or not. A skipped removal would leave a finished
    // handshake counted as pending and take room from new ones. Erasing the guard of an evicted
    // handshake does nothing, as acceptLoop already took it out.
    std::lock_guard lock(mu_);
    pendingInbound_.Remove(id);
    pendingGuards_.erase(id);
  }
  if (!upgraded) co_return;
  if (!kept) {
    upgraded->session->Close();
    co_return;
  }
  AddConnection(std::move(*upgraded), std::move(local), std::move(remote), Direction::Inbound, false);
}

// Registers an upgraded connection and starts its session. Returns null, with the session's
// closing posted, when the swarm is closed or a limit is reached. The connection can be found in
// conns_ before its session starts, so an immediate close still finds something to remove.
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
    // The lookup creates an empty list for a new peer, which a refusal must erase again; otherwise
    // conns_ would keep an entry without connections. The total was counted beforehand: with
    // maxConnections at 100 and 100 registered, the next one is refused.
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
  // Only the address of a direct outbound dial is known to be dialable. An inbound connection
  // shows the peer's source port, which need not be one it listens on.
  if (dir == Direction::Outbound && !limited) peerstore_->AddAddrs(conn->remote, {conn->remoteAddr}, kConnectedAddrTTL);

  std::weak_ptr<Swarm> weak = weak_from_this();
  std::weak_ptr<Connection> weakConn = conn;
  asio::post(conn->strand, [this, weak, conn] {
    auto self = weak.lock();
    if (!self) return;
    // Set before Start so that no close goes unreported. Both pointers are weak: the session holds
    // this callback and the connection holds the session, so a strong one would form a cycle.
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
    // The callbacks are copied and then called without the lock, so they may use the swarm
    // themselves.
    std::lock_guard lock(mu_);
    for (const auto& [id, n] : notifiees_) notify.push_back(n);
  }
  for (const auto& n : notify)
    if (n.connected) n.connected(conn);
  return conn;
}

// Called when a session ends. Only the call that really removes the connection goes on to notify,
// so subscribers hear of each connection's end once.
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
  // The addresses keep their connected lifetime while another connection to the peer remains.
  // Connections takes mu_ itself, so it is called after the block above has released it.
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
      // A stream must fit both limits, the swarm's and the peer's. The counts go up here, before
      // serveStream starts, so that a burst of new streams cannot pass the check together.
      auto& perPeer = inboundStreamsPerPeer_[conn->remote];
      if (inboundStreams_ < config_.maxInboundStreams && perPeer < config_.maxInboundStreamsPerPeer) {
        ++inboundStreams_;
        ++perPeer;
        admitted = true;
      }
    }
    // Over the limit, only this stream is reset; the connection stays and the loop goes on
    // accepting.
    if (!admitted) {
      (*stream)->Reset();
      continue;
    }
    // Each stream gets its own coroutine, so a slow negotiation or handler does not hold up the
    // next stream.
    asio::co_spawn(conn->strand, serveStream(std::move(*stream), conn), ignoreException);
  }
}

asio::awaitable<void> Swarm::serveStream(ByteStreamPtr stream, ConnectionPtr conn) {
  auto self = shared_from_this();
  // Gives back the counts taken in serveStreams on every way out, exceptions included. It is
  // declared after self and so destroyed before it, which keeps the swarm alive while this runs.
  // The peer's entry goes at zero, so the map does not grow with past peers.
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
    // Looked up again because the handler may have been removed since negotiation asked for it.
    // The copy is called without the lock, and replacing the handler does not disturb streams
    // already being served.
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

// The first open unlimited connection wins; a limited one is returned only if allowed and nothing
// better exists. For a list of closed, limited, unlimited the answer is the third. Closed sessions
// are skipped because they stay listed until connectionClosed has run.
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

// Unlimited connections come first, each group in the order it was added. Unlike bestConnection,
// this does not leave out sessions that have closed but are still listed.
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

std::size_t Swarm::PendingInbound() const {
  std::lock_guard lock(mu_);
  return pendingInbound_.Size();
}

std::vector<PeerId> Swarm::ConnectedPeers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (const auto& [p, list] : conns_)
    if (!list.empty()) out.push_back(p);
  return out;
}

// Returns an existing connection, limited ones included, or joins the dial already running for
// this peer. Only the caller that finds no pending dial starts a worker; everyone waits on the
// same result, each with their own timeout.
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
    // The worker may outlast the caller that started it. With a timeout of 5 s and a dialTimeout
    // of 15 s, this caller gives up after 5 s while others who joined can still get the
    // connection.
    auto deadline = Clock::now() + std::max(timeout, config_.dialTimeout);
    auto self = shared_from_this();
    asio::co_spawn(
        asio::make_strand(ioc_),
        [self, peer, deadline, pending]() -> asio::awaitable<void> {
          auto r = co_await self->dialWorker(peer, deadline);
          {
            std::lock_guard lock(self->mu_);
            // Removed before the result is set, so a caller arriving afterwards starts a new dial
            // instead of receiving an old failure.
            self->pendingDials_.erase(peer);
          }
          pending->Set(std::move(r));
        },
        ignoreException);
  }
  // Two results are nested here: the outer one tells whether the wait itself ended in time, the
  // inner one is the outcome of the dial. The pending dial is passed as a parameter and not
  // captured, because a coroutine's frame keeps its parameters but not the captures of a temporary
  // lambda.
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

// Races two sequences of addresses, QUIC and the rest, and returns the first connection. The rest
// joins when the head start is over or as soon as every QUIC address has failed. With a head start
// of 250 ms and QUIC failing after 40 ms, the others start at 40 ms.
asio::awaitable<Result<ConnectionPtr>> Swarm::dialWorker(PeerId peer, Clock::time_point deadline) {
  auto addrs = peerstore_->Addrs(peer);
  if (addrs.empty()) co_return Fail("no addresses for peer " + peer.ToBase58());
  // QUIC first: it is secured and multiplexed after one round trip.
  const auto quicEnd = std::stable_partition(addrs.begin(), addrs.end(), [](const Multiaddr& a) { return a.IsQuic(); });
  std::vector<Multiaddr> quic(addrs.begin(), quicEnd);
  std::vector<Multiaddr> rest(quicEnd, addrs.end());

  auto race = std::make_shared<DialRace>(co_await asio::this_coro::executor);
  auto start = [&](std::vector<Multiaddr>& list) {
    // Counted before the sequence gets to run, so the loop below cannot take a sequence that has
    // not begun for one that has ended.
    ++race->running;
    Spawn(race->wake.get_executor(), dialSequence(race, peer, std::move(list), deadline), ignoreException);
    list.clear();
  };
  const auto joinAt = Clock::now() + config_.quicHeadStart;
  bool restStarted = false;
  if (quic.empty()) {
    start(rest);
    restStarted = true;
  } else {
    start(quic);
    // With no other addresses there is nothing left to start, and the end of the QUIC sequence may
    // end the dial.
    restStarted = rest.empty();
  }
  while (!race->winner) {
    if (auto c = bestConnection(peer, true)) {  // the peer dialled us meanwhile
      race->winner = c;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline || (restStarted && race->running == 0)) break;
    auto until = deadline;
    if (!restStarted) {
      if (race->running == 0 || now >= joinAt) {
        start(rest);
        restStarted = true;
        continue;
      }
      until = std::min(deadline, joinAt);
    }
    // Sleeps until the deadline or the start of the second sequence, whichever is due first; a
    // sequence that ends cancels the timer. Everything in the race runs on one strand with no
    // suspension between the checks and this wait, so such a cancel cannot fall between them.
    race->wake.expires_at(until);
    co_await race->wake.async_wait(kUse);
  }
  if (race->winner) co_return race->winner;
  co_return Fail("failed to dial " + peer.ToBase58() + (race->errors.empty() ? ": timed out" : ": " + race->errors));
}

// Tries its addresses one after another until one connects, another sequence has won or the time
// is up. Failures are gathered in race->errors for the worker's final message.
asio::awaitable<void> Swarm::dialSequence(std::shared_ptr<DialRace> race, PeerId peer, std::vector<Multiaddr> addrs,
                                          Clock::time_point deadline) {
  auto self = shared_from_this();
  for (const auto& addr : addrs) {
    if (race->winner) break;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    // With 3 s left and a dialAddrTimeout of 5 s, the attempt gets 3 s.
    auto r = co_await dialAddr(peer, addr, std::min(left, config_.dialAddrTimeout));
    if (r) {
      // One connection is enough: a slower transport's gives way.
      if (race->winner && race->winner != *r) {
        CloseConnection(*r);
      } else {
        race->winner = *r;
      }
      break;
    }
    if (!race->errors.empty()) race->errors += "; ";
    race->errors += addr.ToString() + ": " + r.error().message;
  }
  // The count drops before the wake-up, so the worker sees the new number when it checks again.
  --race->running;
  race->wake.cancel();
}

asio::awaitable<Result<ConnectionPtr>> Swarm::DialAddr(PeerId peer, Multiaddr addr, Clock::duration timeout,
                                                       DialOptions options) {
  co_return co_await dialAddr(std::move(peer), std::move(addr), timeout, options);
}

// Tries one address. The extra dialer is asked first and can claim any address, then QUIC, then
// plain TCP; other addresses fail at once.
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
  if (addr.IsQuic()) co_return co_await dialQuic(std::move(peer), std::move(addr), timeout, options);
  if (!isTcp(addr)) co_return Fail("unsupported address");
  auto endpoint = addr.ToTcpEndpoint();
  if (!endpoint) co_return Fail(endpoint.error().message);
  // The connect, the upgrade and the registration all run on this new strand, and RunOn brings the
  // result back to the caller.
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
    // When both sides connect at the same moment, one must take the responder's part in the
    // handshake. That upgrade is not told which peer to expect, so the identity is compared
    // afterwards; the outbound upgrade receives the peer up front.
    if (options.actAsResponder) {
      up = co_await UpgradeInbound(std::move(raw), self->identity_, self->config_.yamux);
      if (up && up->remote != peer) co_return Fail("unexpected peer " + up->remote.ToBase58());
    } else if (self->config_.security.empty()) {
      up = co_await UpgradeOutbound(std::move(raw), self->identity_, peer, self->config_.yamux);
    } else {
      up = co_await UpgradeOutbound(std::move(raw), self->identity_, peer, self->config_.yamux, self->config_.security);
    }
    if (!up) co_return std::unexpected(up.error());
    auto conn = self->AddConnection(std::move(*up), std::move(local), std::move(remote), Direction::Outbound, false);
    if (!conn) co_return Fail("connection limit reached");
    co_return conn;
  };
  co_return co_await RunOn(strand, WithTimeout(attempt(self, strand, peer, *endpoint, options), timeout, "dial"));
}

// Dials over QUIC, with the expected peer handed to the transport. As responder it does not dial
// at all but opens the way for the peer's own dial.
asio::awaitable<Result<ConnectionPtr>> Swarm::dialQuic(PeerId peer, Multiaddr addr, Clock::duration timeout,
                                                       DialOptions options) {
  if (options.actAsResponder) co_return co_await awaitPunchedDial(std::move(peer), std::move(addr), timeout);
  auto transport = quicTransport();
  if (!transport) co_return std::unexpected(transport.error());
  auto established = co_await (*transport)->Dial(addr, peer, timeout, options.reusePort);
  if (!established) co_return std::unexpected(established.error());
  auto conn = addQuic(std::move(*established), Direction::Outbound);
  if (!conn) co_return Fail("connection limit reached");
  co_return conn;
}

// Sends packets towards the peer so that a NAT on our side lets its dial in, and waits for that
// dial to appear as an ordinary inbound connection.
asio::awaitable<Result<ConnectionPtr>> Swarm::awaitPunchedDial(PeerId peer, Multiaddr addr, Clock::duration timeout) {
  auto transport = quicTransport();
  if (!transport) co_return std::unexpected(transport.error());
  const auto deadline = Clock::now() + timeout;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (Clock::now() < deadline) {
    // A limited connection to the peer may exist already and must not end the wait, since a direct
    // one is wanted.
    if (auto c = bestConnection(peer, false)) co_return c;
    (*transport)->Punch(addr);
    // The pause never runs past the deadline: with 50 ms left, a drawn pause of 120 ms is cut to
    // 50 ms.
    pause.expires_after(std::min<Clock::duration>(punchPause(), deadline - Clock::now()));
    auto [ec] = co_await pause.async_wait(kUse);
    if (ec) co_return Fail("dial cancelled");
  }
  // Catches a connection that arrived during the last pause.
  if (auto c = bestConnection(peer, false)) co_return c;
  co_return Fail("quic: the peer's dial did not arrive");
}

// The timeout covers dialling and opening together: if the dial takes 4 s of 10 s, 6 s remain for
// the stream.
asio::awaitable<Result<OpenedStream>> Swarm::NewStream(PeerId peer, std::vector<std::string> protocols,
                                                       Clock::duration timeout, bool allowLimited) {
  auto start = Clock::now();
  auto conn = bestConnection(peer, allowLimited);
  if (!conn) {
    auto dialed = co_await Dial(peer, timeout);
    if (!dialed) co_return std::unexpected(dialed.error());
    // Asked again because Dial also accepts a limited connection, which is not enough when
    // allowLimited is false.
    conn = bestConnection(peer, allowLimited);
    if (!conn) co_return Fail("only a limited connection to " + peer.ToBase58());
  }
  auto left = timeout - (Clock::now() - start);
  if (left <= Clock::duration::zero()) co_return Fail("new stream: timed out");
  co_return co_await NewStreamOn(conn, std::move(protocols), left);
}

// Opens the stream and settles its protocol on the connection's strand. The result is wrapped in a
// StrandStream, so the caller can use it from its own executor.
asio::awaitable<Result<OpenedStream>> Swarm::NewStreamOn(ConnectionPtr conn, std::vector<std::string> protocols,
                                                         Clock::duration timeout) {
  auto open = [](ConnectionPtr conn, std::vector<std::string> protocols) -> asio::awaitable<Result<OpenedStream>> {
    auto stream = co_await conn->session->OpenStream();
    if (!stream) co_return std::unexpected(stream.error());
    auto chosen = co_await SelectOneOf(**stream, protocols);
    // Without an agreed protocol the stream is of no use, so it is reset and the connection is
    // kept.
    if (!chosen) {
      (*stream)->Reset();
      co_return std::unexpected(chosen.error());
    }
    co_return OpenedStream{std::make_unique<StrandStream>(std::move(*stream)), std::move(*chosen), conn};
  };
  auto strand = conn->strand;
  co_return co_await RunOn(strand, WithTimeout(open(conn, std::move(protocols)), timeout, "new stream"));
}

// Returns before the session has closed. The entry in conns_ goes later, when the session reports
// its end to connectionClosed.
void Swarm::CloseConnection(const ConnectionPtr& conn) {
  asio::post(conn->strand, [s = conn->session] { s->Close(); });
}

void Swarm::ClosePeer(const PeerId& peer) {
  for (const auto& c : Connections(peer)) CloseConnection(c);
}

// Reports only what happens from now on; connections that already exist are not announced.
int Swarm::Subscribe(Notifiee n) {
  std::lock_guard lock(mu_);
  int id = nextNotifiee_++;
  notifiees_[id] = std::move(n);
  return id;
}

// An event whose callbacks were copied before this call may still reach the subscriber afterwards.
void Swarm::Unsubscribe(int id) {
  std::lock_guard lock(mu_);
  notifiees_.erase(id);
}

// Both are replaced under one lock, so dialAddr never pairs the predicate of one dialer with
// another dialer. If either is empty, the extra dialer is not used.
void Swarm::SetExtraDialer(std::function<bool(const Multiaddr&)> handles, ExtraDialer dialer) {
  std::lock_guard lock(mu_);
  extraHandles_ = std::move(handles);
  extraDialer_ = std::move(dialer);
}

// Ends listening, pending handshakes and connections, once. closed_ is set first: AddConnection
// checks it under the same lock, so no connection can be registered after AllConnections has taken
// its list below.
void Swarm::Close() {
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::shared_ptr<InboundGuard>> pending;
  std::shared_ptr<QuicTransport> quic;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    quic = quic_;
    listeners = listeners_;
    for (const auto& [id, guard] : pendingGuards_) pending.push_back(guard);
  }
  for (const auto& guard : pending) guard->Evict();
  for (const auto& l : listeners)
    asio::post(l->acceptor.get_executor(), [l] {
      ErrorCode ignored;
      l->acceptor.close(ignored);
    });
  for (const auto& c : AllConnections()) CloseConnection(c);
  if (quic) quic->Close();
}

}  // namespace p2p::net
