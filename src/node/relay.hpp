#pragma once
// What the node knows about its own reachability and the circuit addresses it
// holds through the seeds' relays.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/host.hpp"

namespace korvel::node {

// Reachability labels, as Info shows them.
inline constexpr const char* kReachUnknown = "desconocida";
inline constexpr const char* kReachPublic = "pública";
inline constexpr const char* kReachPrivate = "privada (tras NAT)";
inline constexpr const char* kReachPrivateForced = "privada (tras NAT, forzado)";
inline constexpr const char* kReachSeed = "pública (semilla)";

class RelayState {
 public:
  bool Private() const { return private_.load(); }
  void SetPrivate(bool v) { private_.store(v); }
  std::string Reach() const;
  void SetReach(std::string label);

  // Every circuit address held, followed by "/p2p/" and our peer ID.
  std::vector<std::string> Addrs(const p2p::PeerId& self) const;
  // The host's address factory: its addresses, then the circuit addresses
  // not already among them.
  std::vector<p2p::Multiaddr> Factory(std::vector<p2p::Multiaddr> addrs) const;

  // Keeper side.
  void Clear();
  bool Has(const std::string& seed) const;
  void Put(const std::string& seed, std::vector<p2p::Multiaddr> circuits);
  void Remove(const std::string& seed);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<p2p::Multiaddr>> addrs_;  // by seed peer ID
  std::atomic<bool> private_{false};
  mutable std::mutex reachMu_;
  std::string reach_ = kReachUnknown;
};

// The seed list: each entry a multiaddr ending in /p2p/<id>; bad entries are
// logged and skipped, and every good entry gives its own record.
std::vector<p2p::PeerAddrs> ParseBootstrap(const std::vector<std::string>& entries);

// Asks one relay for a reservation; gives its expiry.
using Reserver = std::function<boost::asio::awaitable<p2p::Result<std::chrono::system_clock::time_point>>(
    p2p::PeerAddrs relay, std::chrono::steady_clock::duration timeout)>;

inline constexpr auto kKeeperFirstWait = std::chrono::seconds(2);
inline constexpr auto kKeeperRetryWait = std::chrono::seconds(30);
inline constexpr auto kKeeperRenewWait = std::chrono::minutes(15);
inline constexpr auto kReserveTimeout = std::chrono::seconds(20);

// One pass of the reservation keeper over the seeds; returns how long to wait
// before the next one.
boost::asio::awaitable<std::chrono::steady_clock::duration> KeepReservations(RelayState& relay,
                                                                            const std::vector<p2p::PeerAddrs>& seeds,
                                                                            p2p::net::Peerstore& peerstore,
                                                                            Reserver reserve);

// The circuit addresses through a seed: each of its addresses with the seed's
// peer component and "/p2p-circuit"; loopback ones only when all are.
std::vector<p2p::Multiaddr> CircuitAddrs(const p2p::PeerAddrs& seed);

}  // namespace korvel::node
