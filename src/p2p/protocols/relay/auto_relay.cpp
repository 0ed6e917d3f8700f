/*
 * Runs one background coroutine that, while the host is Private, reserves a slot on each relay
 * that is due, records the result with the next due time, and pushes an identify update when the
 * set of circuit addresses changes. Host callbacks for reachability and lost connections edit the
 * relay states under the mutex and then wake the loop. The timer and the wake flag belong to the
 * strand, while the relay states and the closed flag belong to the mutex. The loop holds a strong
 * reference to its object, so Close, or the host going away, is what ends it.
 */
#include "p2p/protocols/relay/auto_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace p2p::relay {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kIdleWait = std::chrono::minutes(5);

void ignoreException(const std::exception_ptr&) {}

}  // namespace

std::shared_ptr<AutoRelay> AutoRelay::Start(std::shared_ptr<Host> host, std::shared_ptr<Client> client,
                                            std::vector<PeerAddrs> staticRelays, AutoRelayConfig cfg) {
  std::shared_ptr<AutoRelay> a(new AutoRelay(std::move(host), std::move(client), std::move(staticRelays), cfg));
  // Separate from the constructor because weak_from_this and shared_from_this work only once a
  // shared_ptr owns the object.
  a->start();
  return a;
}

AutoRelay::AutoRelay(std::shared_ptr<Host> host, std::shared_ptr<Client> client, std::vector<PeerAddrs> relays,
                     AutoRelayConfig cfg)
    : host_(host),
      client_(std::move(client)),
      cfg_(cfg),
      strand_(asio::make_strand(host->Context())),
      timer_(strand_) {
  // Due immediately, so the first pass behind a NAT asks every relay.
  for (auto& r : relays) relays_.push_back(RelayState{std::move(r), std::nullopt, SteadyClock::now(), cfg_.retryInitial});
}

AutoRelay::~AutoRelay() { Close(); }

void AutoRelay::start() {
  auto host = host_.lock();
  // The callbacks hold weak references so that the host storing them does not keep this object
  // alive.
  std::weak_ptr<AutoRelay> weak = weak_from_this();
  addrSource_ = host->AddAddrSource([weak] {
    auto self = weak.lock();
    return self ? self->CircuitAddrs() : std::vector<Multiaddr>{};
  });
  reachabilityId_ = host->OnReachabilityChanged([weak](Reachability r) {
    if (auto self = weak.lock()) self->reachabilityChanged(r);
  });
  notifyId_ = host->Notify(net::Notifiee{
      .connected = {},
      .disconnected =
          [weak](const net::ConnectionPtr& conn) {
            if (auto self = weak.lock()) self->relayDisconnected(conn->remote);
          },
  });
  asio::co_spawn(strand_, run(), ignoreException);
}

void AutoRelay::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& r : relays_) r.reservation.reset();
  }
  // mu_ is released before calling into the host, since the callbacks being removed lock it
  // themselves.
  if (auto host = host_.lock()) {
    host->RemoveAddrSource(addrSource_);
    host->StopNotify(notifyId_);
    host->RemoveReachabilityCallback(reachabilityId_);
  }
  wake();
}

std::vector<Multiaddr> AutoRelay::CircuitAddrs() const {
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  std::vector<Multiaddr> out;
  for (const auto& r : relays_) {
    // Expiry is checked on each call, so a lapsed reservation is left out even before the loop
    // gets round to clearing it.
    if (!r.reservation || r.reservation->expiry <= now) continue;
    for (const auto& a : r.reservation->relayAddrs) out.push_back(CircuitAddrVia(a));
  }
  return out;
}

void AutoRelay::wake() {
  auto self = weak_from_this().lock();
  if (!self) return;  // being destroyed: the loop has ended already
  asio::post(strand_, [self] {
    // The flag covers a wake that arrives while run() is busy reserving and no wait exists to
    // cancel. A wake that does interrupt the wait leaves the flag set too, which costs one extra
    // pass.
    self->wakePending_ = true;
    self->timer_.cancel();
  });
}

void AutoRelay::reachabilityChanged(Reachability r) {
  if (r == Reachability::Public) {
    std::lock_guard lock(mu_);
    for (auto& s : relays_) {
      s.reservation.reset();
      // Due now with a fresh back-off, so a later return to Private reserves again without delay.
      s.due = SteadyClock::now();
      s.backoff = cfg_.retryInitial;
    }
  }
  wake();
}

void AutoRelay::relayDisconnected(const PeerId& peer) {
  auto host = host_.lock();
  if (!host) return;
  // Another unlimited connection to the relay keeps the reservation alive; a limited one does not
  // count.
  for (const auto& c : host->Network().Connections(peer))
    if (!c->limited) return;
  {
    std::lock_guard lock(mu_);
    bool ours = false;
    // The relay forgets a reservation when our connection to it ends.
    for (auto& s : relays_)
      if (s.relay.id == peer && s.reservation) {
        s.reservation.reset();
        s.due = SteadyClock::now();
        ours = true;
      }
    if (!ours) return;
  }
  wake();
}

void AutoRelay::recordOutcome(const PeerId& relay, Result<Reservation> outcome) {
  const auto now = SteadyClock::now();
  const auto wallNow = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  // A reservation that completes after Close must not bring circuit addresses back.
  if (closed_) return;
  for (auto& s : relays_) {
    if (s.relay.id != relay) continue;
    if (outcome) {
      const auto left = std::chrono::duration_cast<SteadyClock::duration>(outcome->expiry - wallNow);
      // With the defaults, a one-hour reservation is renewed after 50 minutes; a five-minute one
      // would give minus five minutes, so the 30-second floor applies.
      s.due = now + std::max<SteadyClock::duration>(left - cfg_.renewBefore, cfg_.minRenewInterval);
      s.backoff = cfg_.retryInitial;
      s.reservation = std::move(*outcome);
    } else {
      // A failed renewal keeps the old reservation while it is still valid.
      if (s.reservation && s.reservation->expiry <= wallNow) s.reservation.reset();
      s.due = now + s.backoff;
      // With the defaults the waits run 30, 60, 120, 240 and 480 seconds, then stay at 600.
      s.backoff = std::min<SteadyClock::duration>(s.backoff * 2, cfg_.retryMax);
    }
  }
}

SteadyClock::time_point AutoRelay::nextDue() const {
  std::lock_guard lock(mu_);
  auto next = SteadyClock::now() + kIdleWait;
  for (const auto& s : relays_) next = std::min(next, s.due);
  // A reservation that runs out must stop being advertised on time.
  const auto wallNow = std::chrono::system_clock::now();
  for (const auto& s : relays_)
    if (s.reservation)
      next = std::min(next, SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                     s.reservation->expiry - wallNow));
  return next;
}

asio::awaitable<void> AutoRelay::reserveDue() {
  // Copied out because mu_ must not be held across a co_await. The relays are then asked one after
  // another, so a slow one delays those behind it.
  std::vector<PeerAddrs> due;
  {
    std::lock_guard lock(mu_);
    const auto now = SteadyClock::now();
    for (const auto& s : relays_)
      if (s.due <= now) due.push_back(s.relay);
  }
  for (auto& relay : due) {
    auto outcome = co_await client_->Reserve(relay, cfg_.reserveTimeout);
    recordOutcome(relay.id, std::move(outcome));
  }
}

asio::awaitable<void> AutoRelay::run() {
  auto self = shared_from_this();
  std::vector<Multiaddr> announced;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
    }
    auto host = host_.lock();
    if (!host) co_return;
    const bool behindNat = host->LocalReachability() == Reachability::Private;
    if (behindNat) co_await reserveDue();
    // Peers hear of new or lost circuit addresses now, not at their next identify.
    auto circuits = CircuitAddrs();
    if (circuits != announced) {
      announced = std::move(circuits);
      host->Identify().PushToAll();
    }
    // The strong reference is dropped before sleeping so that an idle loop does not keep the host
    // alive.
    host.reset();
    if (wakePending_) {
      wakePending_ = false;
      continue;
    }
    if (behindNat) {
      timer_.expires_at(nextDue());
    } else {
      timer_.expires_after(kIdleWait);
    }
    // as_tuple returns a cancelled wait as a value instead of throwing, so a wake simply starts
    // the next pass.
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace p2p::relay
