/*
 * Keeps the node reachable through the seeds' relays while it is marked private. ParseBootstrap
 * turns configured text into seed records, KeepReservations asks each seed for a reservation, and
 * CircuitAddrs works out the addresses that the reservation opens. Those go into RelayState, where
 * Addrs and Factory read them. The address map has a shared lock of its own, the reachability
 * label a separate mutex, and the private flag is atomic, so the three are not updated as one
 * step.
 */
#include "node/relay.hpp"

#include <fmt/chrono.h>

#include <algorithm>
#include <ctime>

#include "util/log.hpp"
#include "util/strings.hpp"

namespace korvel::node {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string RelayState::Reach() const {
  std::lock_guard lock(reachMu_);
  return reach_;
}

void RelayState::SetReach(std::string label) {
  std::lock_guard lock(reachMu_);
  reach_ = std::move(label);
}

// The lock is held while the strings are built, so a Put or Remove cannot change the map during
// the walk.
std::vector<std::string> RelayState::Addrs(const p2p::PeerId& self) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [seed, circuits] : addrs_)
    for (const auto& a : circuits) out.push_back(a.ToString() + "/p2p/" + self.ToBase58());
  return out;
}

// Takes the list by value and appends to it; the search also covers circuits added a moment ago,
// so two seeds giving the same address add it once.
std::vector<p2p::Multiaddr> RelayState::Factory(std::vector<p2p::Multiaddr> addrs) const {
  std::shared_lock lock(mu_);
  if (addrs_.empty()) return addrs;
  for (const auto& [seed, circuits] : addrs_)
    for (const auto& a : circuits)
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  return addrs;
}

void RelayState::Clear() {
  std::unique_lock lock(mu_);
  addrs_.clear();
}

bool RelayState::Has(const std::string& seed) const {
  std::shared_lock lock(mu_);
  return addrs_.contains(seed);
}

// Replaces the seed's earlier circuits instead of adding to them, so a renewal drops addresses the
// seed no longer has.
void RelayState::Put(const std::string& seed, std::vector<p2p::Multiaddr> circuits) {
  std::unique_lock lock(mu_);
  addrs_[seed] = std::move(circuits);
}

void RelayState::Remove(const std::string& seed) {
  std::unique_lock lock(mu_);
  addrs_.erase(seed);
}

// With one loopback and one LAN address, only the LAN circuit is returned; with loopback alone,
// that one is kept so that nodes on one machine can still connect.
std::vector<p2p::Multiaddr> CircuitAddrs(const p2p::PeerAddrs& seed) {
  auto suffix = p2p::Multiaddr::Parse("/p2p/" + seed.id.ToBase58() + "/p2p-circuit");
  std::vector<p2p::Multiaddr> all, outside;
  if (!suffix) return all;
  for (const auto& a : seed.addrs) {
    auto circuit = a.Encapsulate(*suffix);
    all.push_back(circuit);
    if (!a.IsLoopback()) outside.push_back(circuit);
  }
  return outside.empty() ? all : outside;
}

namespace {

// localtime_r fills our own tm; plain localtime would share a static buffer between threads.
std::string localHoursMinutes(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

}  // namespace

asio::awaitable<Clock::duration> KeepReservations(RelayState& relay, const std::vector<p2p::PeerAddrs>& seeds,
                                                  p2p::net::Peerstore& peerstore, Reserver reserve) {
  // A node that is not private needs no relay: held circuits are dropped, and the short wait lets
  // a later change to private be noticed within about 30 seconds.
  if (!relay.Private()) {
    relay.Clear();
    co_return kKeeperRetryWait;
  }
  Clock::duration wait = kKeeperRenewWait;
  for (const auto& configured : seeds) {
    // Works on a copy, so addresses taken from the peerstore serve this pass alone and are looked
    // up afresh in the next.
    p2p::PeerAddrs seed = configured;
    if (seed.addrs.empty()) seed.addrs = peerstore.Addrs(seed.id);
    auto expiry = co_await reserve(seed, kReserveTimeout);
    const std::string id = seed.id.ToBase58();
    if (!expiry) {
      // Logs a loss only if a reservation was held, so a seed that stays down does not repeat the
      // message at each retry.
      if (relay.Has(id)) {
        util::Log("[relé] se perdió la reserva en {}: {}", id, expiry.error().message);
        relay.Remove(id);
      }
      wait = kKeeperRetryWait;
      continue;
    }
    auto circuits = CircuitAddrs(seed);
    if (!relay.Has(id))
      util::Log("[relé] reserva en la semilla {} hasta {} ({} direcciones /p2p-circuit)", id,
                localHoursMinutes(*expiry), circuits.size());
    relay.Put(id, std::move(circuits));
    // Renewal is planned 10 minutes before expiry. An expiry 20 minutes away gives 10 and shortens
    // the 15-minute default; one an hour away gives 50 and leaves it. After a failed seed the wait
    // is 30 seconds, which no later seed can lengthen.
    auto untilRenewal = std::chrono::duration_cast<Clock::duration>(*expiry - std::chrono::system_clock::now()) -
                        std::chrono::minutes(10);
    if (untilRenewal > std::chrono::minutes(1) && untilRenewal < wait) wait = untilRenewal;
  }
  co_return wait;
}

}  // namespace korvel::node

namespace korvel::node {

std::vector<p2p::PeerAddrs> ParseBootstrap(const std::vector<std::string>& entries) {
  std::vector<p2p::PeerAddrs> out;
  for (const auto& raw : entries) {
    auto entry = util::TrimSpace(raw);
    if (entry.empty()) continue;
    auto addr = p2p::Multiaddr::Parse(entry);
    if (!addr) {
      util::Log("semilla inválida {}: {}", util::Quote(entry), addr.error().message);
      continue;
    }
    auto id = addr->PeerIdPart();
    if (!id) {
      util::Log("semilla sin /p2p/<id> {}: {}", util::Quote(entry), "falta el componente /p2p");
      continue;
    }
    // An entry that is just /p2p/<id> leaves no transport and gives a seed without addresses;
    // KeepReservations then asks the peerstore for them.
    p2p::PeerAddrs seed{*id, {}};
    auto transport = addr->Decapsulate(p2p::Multiaddr::Protocol::P2p);
    if (!transport.Empty()) seed.addrs.push_back(std::move(transport));
    out.push_back(std::move(seed));
  }
  return out;
}

}  // namespace korvel::node
