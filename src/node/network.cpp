// Start: the node joins the mesh. Host, DHT, pubsub, stream protocols, seeds,
// relays, local and DHT discovery, and the loops that keep it all going.
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "node/node.hpp"
#include "ai/manager.hpp"
#include "mail/service.hpp"
#include "cas/files.hpp"
#include "chat/service.hpp"
#include "names/record.hpp"
#include "names/service.hpp"
#include "sites/service.hpp"
#include "p2p/discovery/mdns.hpp"
#include "p2p/nat/port_mapper.hpp"
#include "p2p/protocols/autonat/client.hpp"
#include "p2p/protocols/autonat/service.hpp"
#include "p2p/protocols/dcutr/service.hpp"
#include "p2p/protocols/relay/auto_relay.hpp"
#include "p2p/protocols/relay/client.hpp"
#include "p2p/protocols/relay/service.hpp"
#include "p2p/protocols/gossipsub/router.hpp"
#include "p2p/protocols/kad/dht.hpp"
#include "p2p/protocols/kad/rendezvous.hpp"
#include "util/log.hpp"

namespace korvel::node {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

inline constexpr const char* kAgent = "korvel/0.1.0";
inline constexpr const char* kRendezvous = "korvel/v1";
inline constexpr const char* kDHTPrefix = "/korvel";
inline constexpr auto kSeedDialTimeout = 10s;
inline constexpr auto kMdnsDialTimeout = 10s;
inline constexpr auto kDiscoveryInterval = 30s;
inline constexpr auto kDiscoverySearch = 20s;
inline constexpr auto kDiscoveryDial = 8s;
inline constexpr std::size_t kDiscoveryMaxPeers = 64;
inline constexpr auto kMaintenanceInterval = std::chrono::hours(6);
// The allocator keeps what bursts of traffic freed; an idle node hands it
// back to the system this often.
inline constexpr auto kMemoryReturnInterval = 30s;
inline constexpr auto kGreetingDelay = 500ms;
// A peer that reconnects in a loop is greeted at most this often.
inline constexpr auto kGreetingInterval = 30s;
inline constexpr std::size_t kMaxGreeted = 4096;
inline constexpr auto kPingTimeout = 10s;

// Waits d; false when the wait was cancelled (the node is closing).
asio::awaitable<bool> sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// TCP and QUIC listen on the same port number.
std::vector<p2p::Multiaddr> listenAddrs(const Config& cfg, int port, bool tcp, bool quic) {
  std::vector<std::string> texts;
  std::string ip = cfg.ListenIP.empty() ? "0.0.0.0" : cfg.ListenIP;
  if (tcp) texts.push_back(fmt::format("/ip4/{}/tcp/{}", ip, port));
  if (quic) texts.push_back(fmt::format("/ip4/{}/udp/{}/quic-v1", ip, port));
  if (cfg.ListenIP.empty()) {
    if (tcp) texts.push_back(fmt::format("/ip6/::/tcp/{}", port));
    if (quic) texts.push_back(fmt::format("/ip6/::/udp/{}/quic-v1", port));
  }
  std::vector<p2p::Multiaddr> out;
  for (const auto& t : texts)
    if (auto a = p2p::Multiaddr::Parse(t)) out.push_back(std::move(*a));
  return out;
}

}  // namespace

std::shared_ptr<p2p::Host> Node::Host() const {
  std::lock_guard lock(netMu_);
  return host_;
}

std::shared_ptr<p2p::kad::Dht> Node::DHT() const {
  std::lock_guard lock(netMu_);
  return dht_;
}

std::shared_ptr<p2p::gossipsub::GossipSub> Node::PS() const {
  std::lock_guard lock(netMu_);
  return ps_;
}

bool Node::isConnected(const p2p::PeerId& peer) const {
  auto host = Host();
  return host && host->ConnectednessOf(peer) != p2p::Connectedness::NotConnected;
}

bool Node::directlyConnected(const p2p::PeerId& peer) const {
  auto host = Host();
  if (!host) return false;
  for (const auto& c : host->Network().Connections(peer))
    if (!c->limited) return true;
  return false;
}

std::vector<p2p::PeerId> Node::ConnectedPeers() const {
  auto host = Host();
  return host ? host->ConnectedPeers() : std::vector<p2p::PeerId>{};
}

std::size_t Node::ConnectedCount() const {
  auto host = Host();
  return host ? host->ConnectedPeers().size() : 0;
}

std::vector<std::string> Node::RelayAddrs() const { return relay_.Addrs(id_); }

asio::awaitable<Result<p2p::PeerId>> Node::ConnectAddr(const p2p::Multiaddr& addr, Clock::duration timeout) {
  auto id = addr.PeerIdPart();
  if (!id) co_return Fail("la dirección no termina en /p2p/<id del par>");
  auto host = Host();
  if (!host) co_return Fail("la red del nodo no está en marcha", ErrorKind::Unavailable);
  p2p::PeerAddrs peer{*id, {}};
  auto transport = addr.Decapsulate(p2p::Multiaddr::Protocol::P2p);
  if (!transport.Empty()) peer.addrs.push_back(std::move(transport));
  auto r = co_await host->Connect(std::move(peer), timeout);
  if (!r) co_return Fail(r.error().message, ErrorKind::Unavailable);
  co_return *id;
}

Result<void> Node::Start() {
  {
    std::lock_guard lock(netMu_);
    if (host_) return Fail("la red ya está en marcha", ErrorKind::Conflict);
  }
  auto done = asio::co_spawn(ioc_, start(), asio::use_future);
  return done.get();
}

Result<void> Node::createHost() {
  p2p::HostOptions opts;
  opts.identity = priv_;
  // A random port is TCP's pick, then taken for QUIC as well.
  const bool randomPort = cfg_.Port == 0;
  opts.listenAddrs = listenAddrs(cfg_, cfg_.Port, true, !randomPort);
  opts.connManager.lowWater = 64;
  opts.connManager.highWater = 256;
  opts.connManager.gracePeriod = 60s;
  opts.agentVersion = kAgent;
  opts.addrsFactory = [this](std::vector<p2p::Multiaddr> addrs) { return relay_.Factory(std::move(addrs)); };
  auto host = p2p::Host::Create(ioc_, std::move(opts));
  if (!host) return Fail(host.error().message, ErrorKind::Unavailable);
  if (randomPort) {
    int port = 0;
    for (const auto& a : (*host)->ListenAddrs())
      if (auto tcp = a.ToTcpEndpoint()) port = tcp->port();
    // Should that UDP port be taken, QUIC gets a random one of its own.
    if (!(*host)->Network().Listen(listenAddrs(cfg_, port, false, true)))
      if (auto r = (*host)->Network().Listen(listenAddrs(cfg_, 0, false, true)); !r)
        util::Log("QUIC no disponible: {}", r.error().message);
  }
  startStackServices(*host);

  p2p::kad::DhtConfig dc;
  dc.protocolPrefix = kDHTPrefix;
  dc.mode = cfg_.DHTClient ? p2p::kad::Mode::Client : p2p::kad::Mode::Server;
  dc.bootstrapPeers = seeds_;
  auto dht = p2p::kad::Dht::Create(*host, dc);
  dht->SetValidator(std::string(names::kDHTNamespace), std::make_shared<names::Validator>());
  std::lock_guard lock(netMu_);
  host_ = std::move(*host);
  dht_ = std::move(dht);
  return {};
}

// The stack's services around the host: our reachability probe, port
// mapping, hole punching, AutoNAT for others, then relaying (served on a
// seed, used through the seeds elsewhere) and forced reachability.
void Node::startStackServices(const std::shared_ptr<p2p::Host>& host) {
  std::vector<std::function<void()>> closers;

  // Our own reachability, unless it is forced: probed through peers' AutoNAT.
  std::shared_ptr<p2p::autonat::Client> probe;
  if (!cfg_.Seed && !cfg_.ForceRelay) {
    probe = p2p::autonat::Client::Start(host, p2p::autonat::ClientConfig{});
    closers.push_back([probe] { probe->Close(); });
  }

  // A node bound to loopback only has nothing a router could forward to.
  auto ip = p2p::Multiaddr::Parse("/ip4/" + cfg_.ListenIP);
  if (!(ip && ip->IsLoopback())) {
    p2p::nat::PortMapperConfig nc;
    nc.log = [](const std::string& line) { util::Log("{}", line); };
    // A new mapping may make us reachable: ask at once, not at the next
    // round, and tell connected peers the new address.
    nc.onChange = [probe, weak = std::weak_ptr<p2p::Host>(host)](const std::vector<p2p::Multiaddr>&) {
      if (probe) probe->ProbeSoon();
      if (auto h = weak.lock()) h->Identify().PushToAll();
    };
    if (auto mapper = p2p::nat::PortMapper::Start(host, nc)) closers.push_back([m = *mapper] { m->Close(); });
  }

  auto dcutr = p2p::dcutr::Service::Start(host, p2p::dcutr::ServiceConfig{});
  closers.push_back([dcutr] { dcutr->Close(); });

  auto autonat = p2p::autonat::Service::Start(host, p2p::autonat::ServiceConfig{});
  closers.push_back([autonat] { autonat->Close(); });

  auto relayClient = p2p::relay::Client::Attach(host);
  closers.push_back([relayClient] { relayClient->Close(); });
  reserver_ = [relayClient](p2p::PeerAddrs relay, Clock::duration timeout)
      -> asio::awaitable<p2p::Result<std::chrono::system_clock::time_point>> {
    auto r = co_await relayClient->Reserve(std::move(relay), timeout);
    if (!r) co_return std::unexpected(r.error());
    co_return r->expiry;
  };

  if (cfg_.Seed) {
    p2p::relay::ServiceConfig rc;
    rc.reservationAddrFilter = [](const p2p::Multiaddr& a) { return !a.IsLoopback(); };
    auto relay = p2p::relay::Service::Start(host, rc);
    closers.push_back([relay] { relay->Close(); });
    host->ForceReachability(p2p::Reachability::Public);
  } else if (!seeds_.empty()) {
    auto autoRelay = p2p::relay::AutoRelay::Start(host, relayClient, seeds_);
    closers.push_back([autoRelay] { autoRelay->Close(); });
  }
  if (cfg_.ForceRelay && !cfg_.Seed) host->ForceReachability(p2p::Reachability::Private);

  std::lock_guard lock(netMu_);
  closers_ = std::move(closers);
}

asio::awaitable<Result<void>> Node::start() {
  seeds_ = ParseBootstrap(cfg_.Bootstrap);
  if (auto r = createHost(); !r) co_return r;
  auto host = Host();
  auto dht = DHT();
  dht->Start();

  util::Log("Korvel {} · PeerID {} · alias «{}»", kVersion, id_.ToBase58(), Alias());
  for (const auto& a : host->ListenAddrs()) util::Log("  escuchando en {}/p2p/{}", a.ToString(), id_.ToBase58());

  p2p::gossipsub::GossipSubConfig gc;
  auto ps = p2p::gossipsub::GossipSub::Create(host, gc);
  if (!ps) co_return Fail(ps.error().message, ErrorKind::Unavailable);
  {
    std::lock_guard lock(netMu_);
    ps_ = *ps;
  }

  registerProtocols();
  watchConnections();
  co_await dialSeeds();

  goLoop([this] { return reachabilityWatcher(); });
  if (!cfg_.Seed && !seeds_.empty()) goLoop([this] { return relayKeeper(); });

  // Unreachable seeds are no reason to stay down: the seed dials above have
  // said so already, and mDNS, discovery and the keeper go on trying.
  auto boot = co_await dht->Bootstrap();
  if (!boot) util::Log("la DHT arranca sin pares: {}", boot.error().message);

  if (!cfg_.NoMDNS) {
    p2p::discovery::MdnsConfig mc;
    mc.serviceName = kRendezvous;
    auto mdns = p2p::discovery::MdnsService::Start(host, mc, [this](const p2p::PeerAddrs& p) { onMdnsPeer(p); });
    if (!mdns) {
      util::Log("mDNS no disponible: {}", mdns.error().message);
    } else {
      std::lock_guard lock(netMu_);
      mdns_ = *mdns;
    }
  }

  goLoop([this] { return discoveryLoop(); });
  goLoop([this] { return presenceLoop(); });
  goLoop([this] { return maintenanceLoop(); });
  goLoop([this] { return memoryReturnLoop(); });

  if (auto r = names_->Start(); !r) co_return r;
  sharing_->Start();
  sites_->Start();
  if (auto r = startPresence(); !r) co_return r;
  if (auto r = chat_->Start(); !r) co_return r;
  if (auto r = mail_->Start(); !r) co_return r;
  goLoop([this]() -> asio::awaitable<void> { (void)co_await ai_->AutoDetect(); });
  co_return Result<void>{};
}

// Connection hooks hand their work to tasks of their own at once: the
// notifier must never wait.
void Node::watchConnections() {
  auto host = Host();
  p2p::net::Notifiee n;
  n.connected = [this](const p2p::net::ConnectionPtr& c) { onPeerConnected(c->remote); };
  n.disconnected = [this](const p2p::net::ConnectionPtr&) {
    goLoop([this]() -> asio::awaitable<void> {
      emit("pares", ConnectedCount());
      co_return;
    });
  };
  notifyId_ = host->Notify(std::move(n));
}

void Node::onPeerConnected(p2p::PeerId peer) {
  // Messages waiting for this peer go on every connection, not once in a
  // while as the greeting below: a peer that comes back soon after leaving
  // should not wait for the outbox's next round.
  goLoop([this, peer]() -> asio::awaitable<void> {
    const bool slept = co_await sleep(kGreetingDelay);
    if (slept) co_await chat_->FlushOutbox(peer);
  });
  mail_->Kick();
  {
    auto now = Clock::now();
    std::lock_guard lock(greetedMu_);
    auto it = greeted_.find(peer);
    if (it != greeted_.end() && now - it->second < kGreetingInterval) return;
    if (greeted_.size() >= kMaxGreeted)
      std::erase_if(greeted_, [&](const auto& e) { return now - e.second >= kGreetingInterval; });
    if (greeted_.size() >= kMaxGreeted) return;
    greeted_[peer] = now;
  }
  goLoop([this, peer]() -> asio::awaitable<void> {
    emit("pares", ConnectedCount());
    const bool slept = co_await sleep(kGreetingDelay);
    if (!slept) co_return;
    // Each service greets the peer in a task of its own, in this order:
    // names, then (as they come) mail worker, app catalogue; then our
    // presence.
    goLoop([this, peer] { return names_->SyncWith(peer); });
    publishPresence();
    // A first round-trip time for the peer list, never a new dial.
    auto host = Host();
    if (host && isConnected(peer)) (void)co_await host->Ping(peer, kPingTimeout);
  });
}

asio::awaitable<void> Node::dialSeeds() {
  auto host = Host();
  for (const auto& seed : seeds_) {
    auto r = co_await host->Connect(seed, kSeedDialTimeout);
    if (r)
      util::Log("conectado a la semilla {}", seed.id.ToBase58());
    else
      util::Log("no se pudo conectar a la semilla {}: {}", seed.id.ToBase58(), r.error().message);
  }
}

void Node::onMdnsPeer(const p2p::PeerAddrs& peer) {
  if (peer.id == id_ || directlyConnected(peer.id)) return;
  goLoop([this, peer]() -> asio::awaitable<void> {
    auto host = Host();
    if (!host) co_return;
    auto r = co_await host->Connect(peer, kMdnsDialTimeout);
    if (r) util::Log("[mDNS] par encontrado en la LAN: {}", peer.id.ToBase58());
  });
}

asio::awaitable<void> Node::discoveryLoop() {
  bool advertised = false;
  while (true) {
    auto host = Host();
    auto dht = DHT();
    if (host && dht && !host->ConnectedPeers().empty()) {
      if (!advertised) {
        advertised = true;
        // Renews itself in the background until the DHT closes.
        (void)co_await p2p::kad::Advertise(*dht, kRendezvous);
      }
      auto found = co_await p2p::net::WithTimeout(p2p::kad::FindPeers(*dht, kRendezvous, kDiscoveryMaxPeers),
                                                  kDiscoverySearch, "rendezvous");
      if (found) {
        for (const auto& p : *found) {
          if (p.id == id_ || p.addrs.empty() || directlyConnected(p.id)) continue;
          (void)co_await host->Connect(p, kDiscoveryDial);
        }
      }
    }
    const bool slept = co_await sleep(kDiscoveryInterval);
    if (!slept) co_return;
  }
}

asio::awaitable<void> Node::maintenanceLoop() {
  while (true) {
    const bool slept = co_await sleep(kMaintenanceInterval);
    if (!slept) co_return;
    // Expired names pruned and own names republished, shared files
    // announced again.
    co_await names_->Maintain();
    co_await sharing_->Reprovide(sites_->manifests());
  }
}

asio::awaitable<void> Node::memoryReturnLoop() {
  while (true) {
    const bool slept = co_await sleep(kMemoryReturnInterval);
    if (!slept) co_return;
    ::malloc_trim(0);
  }
}

asio::awaitable<void> Node::reachabilityWatcher() {
  if (cfg_.ForceRelay && !cfg_.Seed) {
    relay_.SetPrivate(true);
    relay_.SetReach(kReachPrivateForced);
  }
  if (cfg_.Seed) relay_.SetReach(kReachSeed);
  auto host = Host();
  if (!host) co_return;
  // Changes arrive on the stack's threads; this loop takes them in order.
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, p2p::Reachability)>;
  auto changes = std::make_shared<Channel>(co_await asio::this_coro::executor, 16);
  int id = host->OnReachabilityChanged(
      [changes](p2p::Reachability r) { changes->try_send(boost::system::error_code{}, r); });
  while (true) {
    auto [ec, r] = co_await changes->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (r == p2p::Reachability::Public) {
      if (!cfg_.ForceRelay) relay_.SetPrivate(false);
      relay_.SetReach(kReachPublic);
    } else if (r == p2p::Reachability::Private) {
      relay_.SetPrivate(true);
      relay_.SetReach(kReachPrivate);
    }
  }
  host->RemoveReachabilityCallback(id);
}

asio::awaitable<void> Node::relayKeeper() {
  Clock::duration wait = kKeeperFirstWait;
  while (true) {
    const bool slept = co_await sleep(wait);
    if (!slept) co_return;
    auto host = Host();
    if (!host) co_return;
    if (!reserver_) continue;
    auto before = relay_.Addrs(id_);
    wait = co_await KeepReservations(relay_, seeds_, host->Peerstore(), reserver_);
    if (relay_.Addrs(id_) != before) host->Identify().PushToAll();
  }
}

}  // namespace korvel::node
