/*
 * Finds out whether this host can be reached from outside by asking connected peers, one per
 * probe, to dial its addresses. A single coroutine sleeps on the timer, probes, records the answer
 * and sets the next delay from the verdict. Runs of equal answers move the verdict, which then
 * decides whether the reached addresses are advertised. Timer, probe flags and the stream in
 * flight belong to the strand, so outside calls post there; verdict, counters and reached
 * addresses are guarded by mu_.
 */
#include "p2p/protocols/autonat/client.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p::autonat {

namespace {

void ignoreError(const std::exception_ptr&) {}

// Built outside coroutines: GCC 12 cannot compile braced lists inside them.
const std::vector<std::string>& protocolList() {
  static const std::vector<std::string> list = {std::string(kProtocol)};
  return list;
}

bool isCircuit(const Multiaddr& a) {
  return std::any_of(a.Components().begin(), a.Components().end(),
                     [](const auto& c) { return c.protocol == Multiaddr::Protocol::P2pCircuit; });
}

}  // namespace

std::shared_ptr<Client> Client::Start(std::shared_ptr<Host> host, ClientConfig config) {
  std::shared_ptr<Client> client(new Client(std::move(host), config));
  // The callback is stored with the host, which the client itself keeps alive; a strong pointer
  // here would tie the two into a cycle.
  std::weak_ptr<Client> weak = client;
  client->host_->OnIdentified([weak](const net::ConnectionPtr&, const protocols::IdentifyInfo& info) {
    auto self = weak.lock();
    if (!self) return;
    if (std::find(info.protocols.begin(), info.protocols.end(), kProtocol) != info.protocols.end())
      self->serverAppeared();
  });
  // Must be set before run starts, because the loop's first act is to wait on this timer.
  client->timer_.expires_after(client->config_.bootDelay);
  asio::co_spawn(client->strand_, client->run(), ignoreError);
  return client;
}

Client::Client(std::shared_ptr<Host> host, ClientConfig config)
    : host_(std::move(host)),
      config_(config),
      strand_(asio::make_strand(host_->Context())),
      timer_(strand_) {}

void Client::Close() {
  // closed_ is set before the cancel is posted, so when the wait ends run sees it and leaves.
  // Resetting the stream in flight cuts short a probe that is waiting for its reply.
  if (closed_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    self->timer_.cancel();
    if (self->inFlight_) self->inFlight_->Reset();
  });
}

Reachability Client::Verdict() const {
  std::lock_guard lock(mu_);
  return verdict_;
}

ClientStats Client::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void Client::ProbeSoon() {
  asio::post(strand_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->closed_ || self->probing_) return;
    // Moving the expiry cancels the pending wait; run wakes, finds the expiry no longer in the
    // future and probes. While a probe is running the request is dropped.
    self->timer_.expires_at(net::Clock::now());
  });
}

// Called for every identified server: only the first ones matter while we
// know nothing, and they bring the next probe forward, never back.
void Client::serverAppeared() {
  if (Verdict() != Reachability::Unknown) return;
  asio::post(strand_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    // The timer is not being waited on during a probe, so the wish is kept in soon_ for nextDelay
    // to pick up.
    if (self->probing_) {
      self->soon_ = true;
      return;
    }
    const auto soon = net::Clock::now() + self->config_.bootDelay;
    // With a boot delay of 5 s, a probe due in 60 s moves to 5 s from now, while one due in 2 s
    // stays.
    if (self->timer_.expiry() > soon) self->timer_.expires_at(soon);
  });
}

net::Clock::duration Client::nextDelay() const {
  const bool unknown = Verdict() == Reachability::Unknown;
  if (unknown && soon_) return config_.bootDelay;
  return unknown ? config_.retryInterval : config_.refreshInterval;
}

asio::awaitable<void> Client::run() {
  auto self = shared_from_this();
  while (!closed_) {
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_) break;
    // Woken early: the expiry moved while we waited.
    if (timer_.expiry() > net::Clock::now()) continue;
    probing_ = true;
    // Cleared before the probe so that only servers appearing during it shorten the next delay.
    // There is no suspension between nextDelay and the second clearing, so no wish is lost there.
    soon_ = false;
    co_await probe();
    probing_ = false;
    timer_.expires_after(nextDelay());
    soon_ = false;
  }
}

asio::awaitable<void> Client::probe() {
  auto addrs = candidates();
  if (addrs.empty()) co_return;
  auto server = pickServer();
  if (!server) co_return;
  // Noted before asking, so a server that fails to answer is passed over next time too.
  lastAsked_ = *server;
  auto request = DialRequestOf(host_->ID(), addrs);
  auto response = co_await ask(*server, std::move(request));
  // No usable answer says nothing about our reachability: the runs and the verdict stay as they
  // were.
  if (!response) {
    std::lock_guard lock(mu_);
    ++stats_.noEvidence;
    co_return;
  }
  record(*response, addrs);
}

asio::awaitable<std::optional<DialResponse>> Client::ask(PeerId server, Message request) {
  auto opened = co_await host_->NewStream(std::move(server), protocolList(), config_.requestTimeout);
  if (!opened) co_return std::nullopt;
  std::shared_ptr<p2p::ByteStream> stream = std::move(opened->stream);
  inFlight_ = stream;
  auto executor = co_await asio::this_coro::executor;
  // Covers writing and reading only. Opening the stream has its own limit of the same length, so
  // one request can take about twice requestTimeout.
  asio::steady_timer watchdog(executor, config_.requestTimeout);
  // The handler holds its own reference, so the stream is still there if the timer fires late. A
  // cancelled watchdog arrives with an error and does nothing.
  watchdog.async_wait([stream](const p2p::ErrorCode& ec) {
    if (!ec) stream->Reset();
  });
  std::optional<DialResponse> out;
  const auto written = co_await WriteMessage(*stream, request);
  if (!written) {
    auto reply = co_await ReadMessage(*stream);
    if (reply && reply->type == MessageType::DialResponse && reply->response) out = std::move(reply->response);
  }
  watchdog.cancel();
  inFlight_.reset();
  if (out) {
    co_await stream->CloseWrite();
  } else {
    stream->Reset();
  }
  co_return out;
}

std::optional<PeerId> Client::pickServer() const {
  std::vector<PeerId> servers;
  for (auto& peer : host_->ConnectedPeers()) {
    // A relayed connection would be refused: the server cannot see our IP.
    if (host_->ConnectednessOf(peer) != Connectedness::Connected) continue;
    if (host_->Peerstore().SupportsProtocol(peer, std::string(kProtocol))) servers.push_back(std::move(peer));
  }
  if (servers.empty()) return std::nullopt;
  // Sorting gives the circle a fixed order. With servers A, C and D, C is followed by D and D by
  // A; if B was asked last and has since left, C is next.
  std::sort(servers.begin(), servers.end());
  // The next after the one asked last, round the circle: the same peer
  // twice in a row only when it is the only one.
  auto next = lastAsked_ ? std::upper_bound(servers.begin(), servers.end(), *lastAsked_) : servers.begin();
  if (next == servers.end()) next = servers.begin();
  return *next;
}

std::vector<Multiaddr> Client::candidates() const {
  std::vector<Multiaddr> out;
  auto consider = [&](const Multiaddr& a) {
    if (out.size() >= config_.maxCandidates || isCircuit(a) || !a.ToIpPort()) return;
    if (!config_.allowPrivateAddrs && !a.IsPublic()) return;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  // The host's own addresses come first, so when maxCandidates is reached it is observed ones that
  // are left out.
  for (const auto& a : host_->Addrs()) consider(a);
  for (const auto& a : host_->Identify().ObservedCandidates()) consider(a);
  return out;
}

void Client::record(const DialResponse& response, const std::vector<Multiaddr>& sent) {
  std::optional<Reachability> changed;
  Reachability verdict = Reachability::Unknown;
  {
    std::lock_guard lock(mu_);
    const Reachability before = verdict_;
    // The verdict needs an unbroken run: with a successThreshold of 3, two successes followed by a
    // dial error start again from zero. Other statuses leave both runs alone, so success, refusal,
    // success counts as two in a row.
    switch (response.status) {
      case ResponseStatus::Ok:
        ++stats_.reached;
        ++reachedRun_;
        unreachedRun_ = 0;
        // Only an address we asked for: the server's word for one we did not
        // send proves nothing about it.
        if (response.addr && std::find(sent.begin(), sent.end(), *response.addr) != sent.end())
          reachedAt_.insert(*response.addr);
        if (reachedRun_ >= config_.successThreshold) verdict_ = Reachability::Public;
        break;
      case ResponseStatus::DialError:
        ++stats_.unreached;
        ++unreachedRun_;
        reachedRun_ = 0;
        if (unreachedRun_ >= config_.failureThreshold) verdict_ = Reachability::Private;
        break;
      default:
        ++stats_.noEvidence;
        break;
    }
    verdict = verdict_;
    if (verdict_ != before) changed = verdict_;
  }
  // Called outside the lock, since it takes mu_ itself. It runs even when the verdict is
  // unchanged, so an address first reached while already Public is advertised as well.
  advertiseReached(verdict);
  if (changed) host_->SetReachability(*changed);
}

void Client::advertiseReached(Reachability verdict) {
  if (verdict == Reachability::Unknown) return;
  std::set<Multiaddr> reached;
  {
    std::lock_guard lock(mu_);
    reached = reachedAt_;
    // Losing the Public verdict withdraws these addresses below, and each must be reached again
    // before it is advertised again.
    if (verdict == Reachability::Private) reachedAt_.clear();
  }
  auto& identify = host_->Identify();
  bool changed = false;
  // The |= still makes the call for each address after one has reported a change; a
  // short-circuiting || would skip the rest.
  for (const auto& addr : reached) changed |= identify.SetObservedDialable(addr, verdict == Reachability::Public);
  // Peers learn our new addresses now rather than at their next identify.
  if (changed) identify.PushToAll();
}

}  // namespace p2p::autonat
