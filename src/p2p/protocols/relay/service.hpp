#pragma once
// The relay service (hop side): peers behind NATs reserve a slot here, and
// others reach them through circuits this host splices between two streams.
// Everything a stranger can make us hold is bounded: reservations in total,
// per IP and refreshes per peer; circuits in total and per peer; and each
// circuit in time and bytes.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "p2p/host.hpp"
#include "p2p/protocols/relay/messages.hpp"
#include "p2p/protocols/relay/splice.hpp"

namespace p2p::relay {

struct ServiceConfig {
  std::chrono::seconds reservationTtl = std::chrono::hours(1);
  std::size_t maxReservations = 128;
  std::size_t maxReservationsPerIp = 8;
  // RESERVE requests one peer may send within one minute (each costs a
  // signature); beyond it the peer is refused until the minute is over.
  std::size_t maxReservationsPerPeer = 4;
  std::size_t maxCircuits = 64;
  std::size_t maxCircuitsPerPeer = 4;  // as initiator or as target
  // Sent to both ends in every Limit; the circuit is reset when either runs out.
  std::chrono::seconds circuitDuration = std::chrono::minutes(2);
  std::uint64_t circuitDataBytes = 128 * 1024;  // each direction
  std::size_t bufferBytes = 16 * 1024;          // per direction of a circuit
  std::chrono::seconds handshakeTimeout = std::chrono::seconds(30);
  // Which of our addresses go into reservations; when it keeps none, all go.
  std::function<bool(const Multiaddr&)> reservationAddrFilter;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> Start(std::shared_ptr<Host> host, ServiceConfig cfg);
  ~Service();

  // Stops taking requests and resets every open circuit.
  void Close();

  std::size_t NumReservations() const;
  std::size_t NumCircuits() const;

 private:
  struct ReservationSlot {
    std::chrono::system_clock::time_point expiry;
    std::string ip;
    std::chrono::steady_clock::time_point windowStart;
    std::size_t requestsInWindow = 0;
  };
  struct Circuit;

  Service(std::shared_ptr<Host> host, ServiceConfig cfg);
  void start();
  asio::awaitable<void> serveHop(net::IncomingStream in);
  asio::awaitable<void> reserve(net::IncomingStream in);
  asio::awaitable<void> connect(net::IncomingStream in, PeerInfo target);
  Status admitReservation(const net::ConnectionPtr& conn, std::chrono::system_clock::time_point expiry);
  bool hasReservation(const PeerId& peer);
  bool admitCircuit(const PeerId& from, const PeerId& to);
  bool isClosed() const;
  void releaseCircuit(const PeerId& from, const PeerId& to, std::uint64_t id);
  std::vector<Multiaddr> reservationAddrs() const;
  Limit limit() const;
  SpliceLimits spliceLimits() const;
  void peerDisconnected(const PeerId& peer);

  std::weak_ptr<Host> host_;
  ServiceConfig cfg_;
  int notifyId_ = 0;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<PeerId, ReservationSlot> reservations_;
  std::unordered_map<PeerId, std::size_t> circuitsPerPeer_;
  std::size_t circuits_ = 0;
  std::uint64_t nextCircuit_ = 1;
  std::map<std::uint64_t, std::function<void()>> circuitResets_;
};

}  // namespace p2p::relay
