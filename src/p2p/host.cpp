/*
 * Ties the swarm, peerstore, connection manager and identify service into one object and forwards
 * most calls to the swarm. Create is the way in: it builds the object, starts identify, opens the
 * listeners and only then sets started_, after which handler changes are pushed to peers.
 * Advertised addresses are gathered afresh on every Addrs call. The address sources, reachability
 * state and its callbacks are shared under mu_, and foreign functions are called with that lock
 * released.
 */
#include "p2p/host.hpp"

#include "p2p/net/interfaces.hpp"
#include "p2p/protocols/ping.hpp"

namespace p2p {
namespace {

// Built outside coroutines: GCC 12 cannot compile braced lists inside them.
std::vector<std::string> only(std::string_view protocol) { return {std::string(protocol)}; }

}  // namespace

Result<std::shared_ptr<Host>> Host::Create(asio::io_context& ioc, HostOptions options) {
  std::shared_ptr<Host> host(new Host(ioc, std::move(options)));
  // Must follow the shared_ptr's construction, because weak_from_this yields an empty pointer
  // inside the constructor. It also precedes Listen, as Addrs dereferences identify_.
  host->startIdentify();
  auto bound = host->swarm_->Listen(host->options_.listenAddrs);
  if (!bound) {
    host->Close();
    return std::unexpected(bound.error());
  }
  host->started_ = true;
  return host;
}

// Members initialise in declaration order, so options_ and peerstore_ are ready when swarm_ reads
// them; the options parameter is moved from by then.
Host::Host(asio::io_context& ioc, HostOptions options)
    : ioc_(ioc),
      options_(std::move(options)),
      peerstore_(std::make_shared<net::Peerstore>()),
      swarm_(std::make_shared<net::Swarm>(ioc, options_.identity, peerstore_, options_.swarm)) {
  connManager_ = std::make_unique<net::ConnManager>(swarm_, options_.connManager);
  swarm_->SetStreamHandler(std::string(protocols::kPingProtocol), [](net::IncomingStream in) -> asio::awaitable<void> {
    co_await protocols::ServePing(*in.stream);
  });
}

// Identify asks for our addresses from connection strands at any time, so it
// holds the host weakly.
void Host::startIdentify() {
  std::weak_ptr<Host> weak = weak_from_this();
  identify_ = protocols::IdentifyService::Create(
      swarm_, protocols::IdentifyConfig{
                  .protocolVersion = options_.protocolVersion,
                  .agentVersion = options_.agentVersion,
                  .addrs =
                      [weak] {
                        // The lock fails once the last shared_ptr is gone, and identify then gets
                        // an empty list.
                        auto self = weak.lock();
                        return self ? self->Addrs() : std::vector<Multiaddr>{};
                      },
              });
}

Host::~Host() { Close(); }

std::vector<Multiaddr> Host::Addrs() const {
  std::vector<Multiaddr> out;
  auto add = [&](const Multiaddr& a) {
    // Keeps the first occurrence, so listen addresses come before observed ones, and those before
    // the sources' additions.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const auto& l : swarm_->ListenAddrs())
    for (const auto& a : net::ExpandListenAddr(l)) add(a);
  for (const auto& a : identify_->ObservedAddrs()) add(a);
  std::vector<std::function<std::vector<Multiaddr>()>> sources;
  {
    // Sources are copied here and called unlocked, since one that calls back into AddAddrSource
    // would deadlock on mu_. A source removed meanwhile may therefore still run once more.
    std::lock_guard lock(mu_);
    for (const auto& [id, source] : addrSources_) sources.push_back(source);
  }
  for (const auto& source : sources)
    for (const auto& a : source()) add(a);
  // The factory has the last word: its result is not deduplicated again.
  if (options_.addrsFactory) return options_.addrsFactory(std::move(out));
  return out;
}

int Host::AddAddrSource(std::function<std::vector<Multiaddr>()> source) {
  std::lock_guard lock(mu_);
  // Reachability callbacks draw on the same counter: a source may get 1 and the next callback 2.
  int id = nextCallback_++;
  addrSources_[id] = std::move(source);
  return id;
}

void Host::RemoveAddrSource(int id) {
  std::lock_guard lock(mu_);
  addrSources_.erase(id);
}

void Host::SetStreamHandler(const std::string& protocol, net::StreamHandler handler) {
  swarm_->SetStreamHandler(protocol, std::move(handler));
  if (started_) identify_->PushToAll();
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  swarm_->RemoveStreamHandler(protocol);
  if (started_) identify_->PushToAll();
}

asio::awaitable<Result<net::OpenedStream>> Host::NewStream(PeerId peer, std::vector<std::string> protocols,
                                                           net::Clock::duration timeout, bool allowLimited) {
  co_return co_await swarm_->NewStream(std::move(peer), std::move(protocols), timeout, allowLimited);
}

asio::awaitable<Result<void>> Host::Connect(PeerAddrs peer, net::Clock::duration timeout) {
  // With no addresses given, the dial relies on what the swarm can already find for the peer.
  if (!peer.addrs.empty()) peerstore_->AddAddrs(peer.id, peer.addrs, net::kTempAddrTTL);
  auto conn = co_await swarm_->Dial(peer.id, timeout);
  if (!conn) co_return std::unexpected(conn.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::chrono::microseconds>> Host::Ping(PeerId peer, net::Clock::duration timeout) {
  auto opened = co_await NewStream(std::move(peer), only(protocols::kPingProtocol), timeout, true);
  if (!opened) co_return std::unexpected(opened.error());
  auto rtt = co_await protocols::PingOnce(*opened->stream);
  opened->stream->Reset();
  // The peer argument was moved into NewStream, so the id is read from the connection.
  if (rtt) peerstore_->RecordLatency(opened->conn->remote, *rtt);
  co_return rtt;
}

Connectedness Host::ConnectednessOf(const PeerId& peer) const {
  auto conns = swarm_->Connections(peer);
  if (conns.empty()) return Connectedness::NotConnected;
  return conns.front()->limited ? Connectedness::Limited : Connectedness::Connected;
}

Reachability Host::LocalReachability() const {
  std::lock_guard lock(mu_);
  return reachability_;
}

void Host::SetReachability(Reachability r) {
  std::vector<std::function<void(Reachability)>> callbacks;
  {
    std::lock_guard lock(mu_);
    // Going from Unknown to Public notifies; setting Public again does not.
    if (reachabilityForced_ || reachability_ == r) return;
    reachability_ = r;
    for (const auto& [id, cb] : reachabilityCallbacks_) callbacks.push_back(cb);
  }
  // Runs on the caller's thread without mu_, so a callback may query or unsubscribe.
  for (const auto& cb : callbacks) cb(r);
}

void Host::ForceReachability(Reachability r) {
  // Comes before the flag is set, because SetReachability returns early once it is.
  SetReachability(r);
  std::lock_guard lock(mu_);
  reachabilityForced_ = true;
}

bool Host::ReachabilityForced() const {
  std::lock_guard lock(mu_);
  return reachabilityForced_;
}

int Host::OnReachabilityChanged(std::function<void(Reachability)> callback) {
  std::lock_guard lock(mu_);
  int id = nextCallback_++;
  reachabilityCallbacks_[id] = std::move(callback);
  return id;
}

void Host::RemoveReachabilityCallback(int id) {
  std::lock_guard lock(mu_);
  reachabilityCallbacks_.erase(id);
}

void Host::Close() { swarm_->Close(); }

}  // namespace p2p
