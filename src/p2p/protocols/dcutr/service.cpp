#include "p2p/protocols/dcutr/service.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace p2p::dcutr {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Jobs end on their own; a cancelled one ends with an exception nobody needs.
void ignoreException(const std::exception_ptr&) {}

// Built outside coroutines: GCC 12 cannot compile braced lists inside them.
std::vector<std::string> only(std::string_view protocol) { return {std::string(protocol)}; }

asio::awaitable<void> sleepFor(net::Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kUse);
}

asio::awaitable<Result<bool>> waitFlag(std::shared_ptr<net::SharedResult<bool>> flag) {
  auto value = co_await flag->Wait();
  if (!value) co_return Fail("wait cancelled");
  co_return *value;
}

// Public addresses sort first: they are the ones that cross NATs.
bool publicFirst(const Multiaddr& a, const Multiaddr& b) { return a.IsPublic() && !b.IsPublic(); }

}  // namespace

struct Service::Job {
  Job(std::uint64_t i, asio::any_io_executor s) : id(i), strand(std::move(s)) {}
  std::uint64_t id;
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // emitted only on strand
  bool done = false;                 // touched only on strand
};

// Dials racing for one peer. Everything but `wake` is touched only on the
// strand of the coroutine that runs the race.
struct Service::Race {
  Race(asio::any_io_executor ex, std::size_t dials) : wake(ex, dials + 8), finished(dials, false) {
    for (std::size_t i = 0; i < dials; ++i) signals.push_back(std::make_unique<asio::cancellation_signal>());
  }
  // A dial ended or a direct connection appeared; a full channel already
  // holds a wake-up, so a failed try_send loses nothing.
  asio::experimental::concurrent_channel<void(p2p::ErrorCode)> wake;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::vector<bool> finished;
  std::size_t pending = 0;
  Result<net::ConnectionPtr> winner = Fail("dcutr: no address to dial");
  std::string errors;

  // One dial (or the wait for the peer's), over however its coroutine ends.
  struct Participant {
    Race& race;
    std::size_t index;
    ~Participant() {
      race.finished[index] = true;
      --race.pending;
      race.wake.try_send(p2p::ErrorCode{});
    }
  };
};

std::shared_ptr<Service> Service::Start(std::shared_ptr<Host> host, ServiceConfig config) {
  std::shared_ptr<Service> s(new Service(std::move(host), std::move(config)));
  s->start();
  return s;
}

Service::Service(std::shared_ptr<Host> host, ServiceConfig config)
    : host_(std::move(host)), config_(std::move(config)) {}

Service::~Service() { Close(); }

void Service::start() {
  std::weak_ptr<Service> weak = weak_from_this();
  host_->SetStreamHandler(std::string(kProtocol), [weak](net::IncomingStream in) -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto job = self->newJob(in.conn->strand);
    if (!job) co_return;
    // Already on the connection's strand, where the job runs: Close's
    // cancellation lands on the same strand.
    auto& slot = job->signal;
    co_await asio::co_spawn(job->strand, self->runJob(job, self->respond(std::move(in))),
                            asio::bind_cancellation_slot(slot.slot(), asio::use_awaitable));
  });
  notifyId_ = host_->Notify(net::Notifiee{
      .connected =
          [weak](const net::ConnectionPtr& conn) {
            if (auto self = weak.lock()) self->connected(conn);
          },
      .disconnected = {},
  });
  // The host offers no way to remove this callback; it holds the service
  // weakly and, once closed, finds nobody waiting.
  host_->OnIdentified([weak](const net::ConnectionPtr& conn, const protocols::IdentifyInfo&) {
    if (auto self = weak.lock()) self->identified(conn);
  });
}

void Service::Close() {
  std::vector<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (const auto& [id, job] : jobs_) jobs.push_back(job);
  }
  host_->StopNotify(notifyId_);
  host_->RemoveStreamHandler(std::string(kProtocol));
  for (const auto& job : jobs)
    asio::post(job->strand, [job] {
      if (!job->done) job->signal.emit(asio::cancellation_type::terminal);
    });
}

std::size_t Service::Active() const {
  std::lock_guard lock(mu_);
  return initiating_.size() + responding_.size();
}

std::shared_ptr<Service::Job> Service::newJob(asio::any_io_executor strand) {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  auto job = std::make_shared<Job>(nextJob_++, std::move(strand));
  jobs_[job->id] = job;
  return job;
}

void Service::spawnJob(std::shared_ptr<Job> job, asio::awaitable<void> op) {
  // Bound on the strand, so that Close's cancellation never races the binding.
  auto self = shared_from_this();
  asio::post(job->strand, [self, job, op = std::move(op)]() mutable {
    auto& signal = job->signal;
    asio::co_spawn(job->strand, self->runJob(job, std::move(op)),
                   asio::bind_cancellation_slot(signal.slot(), ignoreException));
  });
}

asio::awaitable<void> Service::runJob(std::shared_ptr<Job> job, asio::awaitable<void> op) {
  auto self = shared_from_this();
  struct Finish {
    Service& service;
    Job& job;
    ~Finish() {
      job.done = true;
      std::lock_guard lock(service.mu_);
      service.jobs_.erase(job.id);
    }
  } finish{*this, *job};
  co_await std::move(op);
}

Service::Claim Service::claim(const PeerId& peer, bool initiator) {
  std::lock_guard lock(mu_);
  if (closed_) return Claim::Busy;
  auto& mine = initiator ? initiating_ : responding_;
  if (mine.contains(peer)) return Claim::Busy;
  if (initiating_.size() + responding_.size() >= config_.maxConcurrent) return Claim::Full;
  mine.insert(peer);
  return Claim::Taken;
}

void Service::release(const PeerId& peer, bool initiator) {
  std::lock_guard lock(mu_);
  (initiator ? initiating_ : responding_).erase(peer);
}

void Service::connected(const net::ConnectionPtr& conn) {
  if (!conn->limited) {
    // A direct connection ends any race for this peer.
    std::lock_guard lock(mu_);
    auto [from, to] = races_.equal_range(conn->remote);
    for (auto it = from; it != to; ++it) it->second->wake.try_send(p2p::ErrorCode{});
    return;
  }
  // The side the relayed connection reached drives the upgrade.
  if (conn->direction != net::Direction::Inbound) return;
  const auto claimed = claim(conn->remote, true);
  if (claimed == Claim::Busy) return;  // merged into the one running
  if (claimed == Claim::Full) {
    Outcome outcome(conn->remote, true);
    outcome.error = "dcutr: too many hole punches at once";
    report(std::move(outcome));
    return;
  }
  auto job = newJob(asio::make_strand(host_->Context()));
  if (!job) {
    release(conn->remote, true);
    return;
  }
  {
    std::lock_guard lock(mu_);
    identifyWaits_[conn->id] = std::make_shared<net::SharedResult<bool>>();
  }
  spawnJob(job, initiate(conn));
}

void Service::identified(const net::ConnectionPtr& conn) {
  std::shared_ptr<net::SharedResult<bool>> flag;
  {
    std::lock_guard lock(mu_);
    auto it = identifyWaits_.find(conn->id);
    if (it == identifyWaits_.end()) return;
    flag = it->second;
  }
  flag->Set(true);
}

asio::awaitable<void> Service::waitIdentified(const net::ConnectionPtr& relayed) {
  std::shared_ptr<net::SharedResult<bool>> flag;
  {
    std::lock_guard lock(mu_);
    auto it = identifyWaits_.find(relayed->id);
    if (it != identifyWaits_.end()) flag = it->second;
  }
  // Without identify we still punch, just without the peer's advertised addresses.
  if (flag) co_await net::WithTimeout(waitFlag(flag), config_.identifyWait, "identify");
}

asio::awaitable<void> Service::initiate(net::ConnectionPtr relayed) {
  auto self = shared_from_this();
  const PeerId peer = relayed->remote;
  struct Release {
    Service& service;
    PeerId peer;
    std::uint64_t connId;
    ~Release() {
      service.release(peer, true);
      std::lock_guard lock(service.mu_);
      service.identifyWaits_.erase(connId);
    }
  } releaseSlot{*this, peer, relayed->id};

  Outcome outcome(peer, true);
  co_await waitIdentified(relayed);
  const bool direct = co_await upgrade(relayed, outcome);
  if (direct) {
    outcome.direct = true;
    outcome.error.clear();
    succeeded(relayed);
  }
  report(std::move(outcome));
}

asio::awaitable<bool> Service::upgrade(net::ConnectionPtr relayed, Outcome& outcome) {
  const PeerId& peer = relayed->remote;
  if (directConnection(peer)) co_return true;
  if (config_.unilateral) {
    std::vector<Multiaddr> advertised;
    for (const auto& a : usable(host_->Peerstore().Addrs(peer), config_.maxDialAddrs))
      if (a.IsPublic() || (config_.allowLoopback && a.IsLoopback())) advertised.push_back(a);
    if (!advertised.empty()) {
      // From a fresh port: a dial from our listen port that the peer's
      // router drops would leave connection tracking in the way of the
      // hole punch over the same address pair.
      net::DialOptions plain;
      plain.reusePort = false;
      auto direct = co_await dialFirst(peer, std::move(advertised), plain, false);
      if (direct) co_return true;
    }
  }
  // Identify told us what the peer speaks; unknown (empty) means just try.
  const auto protocols = host_->Peerstore().Protocols(peer);
  if (!protocols.empty() && std::find(protocols.begin(), protocols.end(), kProtocol) == protocols.end()) {
    outcome.error = "dcutr: the peer does not take part in hole punching";
    co_return false;
  }
  for (int attempt = 1; attempt <= config_.maxAttempts; ++attempt) {
    outcome.attempts = attempt;
    if (attempt > 1) co_await sleepFor(config_.retryPause);
    if (directConnection(peer)) co_return true;  // the peer's dial came in late
    if (relayed->session->IsClosed()) {
      outcome.error = "dcutr: relayed connection closed";
      co_return false;
    }
    auto exchanged = co_await exchange(relayed);
    if (!exchanged) {
      outcome.error = exchanged.error().message;
      // Only a broken stream is worth another exchange; a peer that said
      // something wrong or nothing usable will say it again.
      if (!exchanged.error().transport) co_return false;
      continue;
    }
    // Half the round trip after our SYNC left, the peer has it and dials too.
    co_await sleepFor(exchanged->rtt / 2);
    net::DialOptions responder;
    responder.actAsResponder = true;
    auto direct = co_await dialFirst(peer, std::move(exchanged->addrs), responder, true);
    if (direct) co_return true;
    outcome.error = direct.error().message;
  }
  co_return false;
}

asio::awaitable<Result<Service::Exchanged>> Service::exchange(net::ConnectionPtr relayed) {
  auto opened = co_await host_->Network().NewStreamOn(relayed, only(kProtocol), config_.streamTimeout);
  if (!opened) co_return std::unexpected(opened.error());
  Exchanged out;
  out.stream = std::move(opened->stream);
  auto& stream = *out.stream;

  Message connect;
  connect.type = MessageType::Connect;
  connect.addrs = ourAddrs();
  const auto sent = net::Clock::now();
  auto ec = co_await WriteMessage(stream, connect);
  if (ec) {
    stream.Reset();
    co_return FailTransport("dcutr: write failed: " + ec.message());
  }
  auto reply = co_await net::WithTimeout(ReadMessage(stream), config_.streamTimeout, "dcutr: CONNECT");
  out.rtt = net::Clock::now() - sent;
  if (!reply) {
    stream.Reset();
    co_return std::unexpected(reply.error());
  }
  if (reply->type != MessageType::Connect) {
    stream.Reset();
    co_return Fail("dcutr: expected CONNECT");
  }
  out.addrs = usable(reply->addrs, config_.maxDialAddrs);
  if (out.addrs.empty()) {
    stream.Reset();
    co_return Fail("dcutr: peer sent no usable addresses");
  }
  Message sync;
  sync.type = MessageType::Sync;
  ec = co_await WriteMessage(stream, sync);
  if (ec) {
    stream.Reset();
    co_return FailTransport("dcutr: write failed: " + ec.message());
  }
  co_await stream.CloseWrite();
  co_return out;
}

asio::awaitable<void> Service::respond(net::IncomingStream in) {
  auto self = shared_from_this();
  const PeerId peer = in.conn->remote;
  if (claim(peer, false) != Claim::Taken) {
    in.stream->Reset();
    co_return;
  }
  struct Release {
    Service& service;
    PeerId peer;
    ~Release() { service.release(peer, false); }
  } releaseSlot{*this, peer};

  Outcome outcome(peer, false);
  outcome.attempts = 1;
  auto& stream = *in.stream;
  auto connect = co_await net::WithTimeout(ReadMessage(stream), config_.streamTimeout, "dcutr: CONNECT");
  if (!connect || connect->type != MessageType::Connect) {
    stream.Reset();
    outcome.error = connect ? "dcutr: expected CONNECT" : connect.error().message;
    report(std::move(outcome));
    co_return;
  }
  auto peerAddrs = usable(connect->addrs, config_.maxDialAddrs);
  Message reply;
  reply.type = MessageType::Connect;
  reply.addrs = ourAddrs();
  const auto ec = co_await WriteMessage(stream, reply);
  if (ec) {
    stream.Reset();
    outcome.error = "dcutr: write failed: " + ec.message();
    report(std::move(outcome));
    co_return;
  }
  auto sync = co_await net::WithTimeout(ReadMessage(stream), config_.streamTimeout, "dcutr: SYNC");
  if (!sync || sync->type != MessageType::Sync) {
    stream.Reset();
    outcome.error = sync ? "dcutr: expected SYNC" : sync.error().message;
    report(std::move(outcome));
    co_return;
  }
  co_await stream.CloseWrite();
  if (peerAddrs.empty()) {
    outcome.error = "dcutr: peer sent no usable addresses";
    report(std::move(outcome));
    co_return;
  }
  net::DialOptions client;
  auto direct = co_await dialFirst(peer, std::move(peerAddrs), client, true);
  if (direct) {
    outcome.direct = true;
    succeeded(in.conn);
  } else {
    outcome.error = direct.error().message;
  }
  report(std::move(outcome));
}

asio::awaitable<Result<net::ConnectionPtr>> Service::dialFirst(PeerId peer, std::vector<Multiaddr> addrs,
                                                               net::DialOptions options, bool awaitPeer) {
  auto self = shared_from_this();
  auto strand = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(strand, addrs.size() + (awaitPeer ? 1 : 0));
  {
    std::lock_guard lock(mu_);
    races_.emplace(peer, race);
  }
  // Ends the losers and forgets the race however this coroutine ends.
  struct Cleanup {
    Service& service;
    std::shared_ptr<Race> race;
    PeerId peer;
    ~Cleanup() {
      for (std::size_t i = 0; i < race->signals.size(); ++i)
        if (!race->finished[i]) race->signals[i]->emit(asio::cancellation_type::terminal);
      std::lock_guard lock(service.mu_);
      auto [from, to] = service.races_.equal_range(peer);
      for (auto it = from; it != to; ++it)
        if (it->second == race) {
          service.races_.erase(it);
          break;
        }
    }
  } cleanup{*this, race, peer};

  auto dialOne = [](std::shared_ptr<Service> self, std::shared_ptr<Race> race, std::size_t index, PeerId peer,
                    Multiaddr addr, net::DialOptions options) -> asio::awaitable<void> {
    Race::Participant done{*race, index};
    auto conn = co_await self->host_->Network().DialAddr(peer, addr, self->config_.dialTimeout, options);
    if (conn && !race->winner) {
      race->winner = *conn;
    } else if (!conn) {
      if (!race->errors.empty()) race->errors += "; ";
      race->errors += addr.ToString() + ": " + conn.error().message;
    }
  };
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    ++race->pending;
    asio::co_spawn(strand, dialOne(self, race, i, peer, addrs[i], options),
                   asio::bind_cancellation_slot(race->signals[i]->slot(), ignoreException));
  }
  // The last participant only waits: the peer's own dial may still reach us
  // after ours have failed (or been refused because its connection holds
  // the same address pair).
  if (awaitPeer) {
    auto deadline = [](std::shared_ptr<Race> race, std::size_t index,
                       net::Clock::duration wait) -> asio::awaitable<void> {
      Race::Participant done{*race, index};
      co_await sleepFor(wait);
    };
    ++race->pending;
    asio::co_spawn(strand, deadline(race, addrs.size(), config_.dialTimeout),
                   asio::bind_cancellation_slot(race->signals[addrs.size()]->slot(), ignoreException));
  }
  while (!race->winner && race->pending > 0) {
    if (auto direct = directConnection(peer)) {
      race->winner = direct;
      break;
    }
    auto [ec] = co_await race->wake.async_receive(kUse);
    if (ec) break;
  }
  if (!race->winner) {
    if (auto direct = directConnection(peer)) race->winner = direct;
  }
  if (race->winner) co_return race->winner;
  if (race->errors.empty()) co_return race->winner;
  co_return Fail("dcutr: direct dials failed: " + race->errors);
}

void Service::succeeded(const net::ConnectionPtr& relayed) {
  if (!relayed->limited) return;
  auto job = newJob(asio::make_strand(host_->Context()));
  if (job) spawnJob(job, closeRelayedLater(relayed));
}

asio::awaitable<void> Service::closeRelayedLater(net::ConnectionPtr relayed) {
  auto self = shared_from_this();
  // Streams already open on the relayed connections get a moment to finish;
  // new ones go to the direct connection meanwhile.
  co_await sleepFor(config_.relayGrace);
  // The relays stay when the direct connection died in the meantime.
  if (!directConnection(relayed->remote)) co_return;
  for (const auto& c : host_->Network().Connections(relayed->remote))
    if (c->limited) host_->Network().CloseConnection(c);
}

net::ConnectionPtr Service::directConnection(const PeerId& peer) const {
  for (const auto& c : host_->Network().Connections(peer))
    if (!c->limited && !c->session->IsClosed()) return c;
  return nullptr;
}

std::vector<Multiaddr> Service::usable(const std::vector<Multiaddr>& addrs, std::size_t limit) const {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    if (out.size() == limit) break;
    auto endpoint = a.ToIpPort();  // plain TCP or QUIC: no circuit
    if (!endpoint) continue;
    const auto ip = endpoint->address;
    if (ip.is_unspecified() || ip.is_multicast() || endpoint->port == 0) continue;
    if (a.IsLoopback() && !config_.allowLoopback) continue;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  std::stable_sort(out.begin(), out.end(), publicFirst);
  return out;
}

// What a peer could dial: our advertised addresses, and the public ones
// peers saw us at even before enough of them agree (behind NAT with a single
// relay, the one observation we have is exactly the address to punch).
std::vector<Multiaddr> Service::ourAddrs() const {
  auto addrs = host_->Addrs();
  for (const auto& a : host_->Identify().ObservedCandidates())
    if (a.IsPublic() && std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  return usable(addrs, kMaxAddrs);
}

void Service::report(Outcome outcome) {
  if (config_.onResult) config_.onResult(outcome);
}

}  // namespace p2p::dcutr
