#pragma once
// Opens our TCP and QUIC (UDP) listen ports on the home router (UPnP IGD,
// else NAT-PMP) and advertises the external addresses through the host, so
// identify and AutoNAT see them.
//
// Everything that talks to the router runs on the mapper's own thread: the
// gateway libraries block. The thread finds a gateway, maps every listen
// port of each protocol (the same external port when the router allows it),
// renews each mapping half-way through its lease, and after a failure looks
// for a gateway again with exponential back-off. A network without a gateway
// costs one quiet discovery per back-off period. Close removes the mappings.
#include <boost/asio/strand.hpp>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/host.hpp"
#include "p2p/nat/gateway.hpp"

namespace p2p::nat {

// A listen port to open on the router; mappings are kept by it.
struct LocalPort {
  Protocol protocol = Protocol::Tcp;
  std::uint16_t port = 0;
  friend auto operator<=>(const LocalPort&, const LocalPort&) = default;
};

struct PortMapperConfig {
  // Asked of the gateway for every mapping.
  std::chrono::seconds lease{3600};
  // How long SSDP discovery waits for routers to answer.
  std::chrono::milliseconds upnpWait{2000};
  // Back-off after failed discoveries: doubles from min up to max.
  std::chrono::seconds retryMin{60};
  std::chrono::seconds retryMax{3600};
  // Shown by the router next to each mapping.
  std::string description = "korvel";
  // The internal ports to map; empty means the host's TCP and QUIC listen
  // ports (PortsToMap).
  std::function<std::vector<LocalPort>()> ports;
  // Finds the gateway; empty means UPnP first, then NAT-PMP on the default
  // gateway.
  std::function<Result<std::unique_ptr<Gateway>>()> discover;
  // One line per noteworthy event (gateway found or lost, port mapped);
  // nothing is logged when empty.
  std::function<void(const std::string&)> log;
  // The published addresses changed; runs on the host's io_context, one
  // call at a time and in order.
  std::function<void(const std::vector<Multiaddr>&)> onChange;
};

// What the mapper is doing, for status pages and tests.
struct PortMapperStatus {
  std::string gateway;  // Gateway::Kind() of the current gateway, empty when none
  int failedAttempts = 0;  // consecutive rounds that found or mapped nothing
  std::chrono::seconds retryIn{0};  // back-off after the last failure
  std::vector<Mapping> mappings;
};

class PortMapper {
 public:
  // Starts the mapper thread at once; fails only without a host.
  static Result<std::shared_ptr<PortMapper>> Start(std::shared_ptr<Host> host, PortMapperConfig config);
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // Stops advertising, removes the mappings from the router and ends the
  // thread. Blocks while an exchange with the router finishes: do not call
  // it from an io thread that must stay responsive.
  void Close();

  // "/ip4/<external address>/tcp/<external port>" (or ".../udp/<port>/quic-v1")
  // per live mapping whose external address is public.
  std::vector<Multiaddr> MappedAddrs() const;
  PortMapperStatus Status() const;

 private:
  PortMapper(std::shared_ptr<Host> host, PortMapperConfig config);
  void run();
  // The gateway search's result, or nothing when Close came first.
  std::optional<Result<std::unique_ptr<Gateway>>> discoverUnlessClosed();
  // Maps or renews every listen port; returns how long until the next
  // renewal, or an error when the gateway gave nothing.
  Result<std::chrono::seconds> refresh(Gateway& gateway, std::map<LocalPort, Mapping>& mappings);
  void publish(std::vector<Multiaddr> addrs, std::string gateway, const std::map<LocalPort, Mapping>& mappings);
  void noteFailure(int attempts, std::chrono::seconds retryIn);
  // Sleeps up to d; false once Close has been called.
  bool sleepFor(std::chrono::seconds d);
  void log(const std::string& line) const;

  std::shared_ptr<Host> host_;
  PortMapperConfig config_;
  asio::strand<asio::io_context::executor_type> notifyStrand_;
  std::thread thread_;
  int addrSource_ = 0;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool closed_ = false;
  std::vector<Multiaddr> addrs_;
  PortMapperStatus status_;
  std::weak_ptr<PortMapper> self_;
};

// Ports worth mapping: those of IPv4 TCP and QUIC listeners on every
// address or on a private one, each (protocol, port) once, TCP first.
std::vector<LocalPort> PortsToMap(const std::vector<Multiaddr>& listenAddrs);
// The address a mapping gives, if others can dial it: TCP, or QUIC over a
// UDP mapping; nothing when the external address is not public (a router
// behind another NAT).
std::optional<Multiaddr> MappedAddr(const boost::asio::ip::address_v4& external, Protocol protocol,
                                    std::uint16_t externalPort);
// When to renew a mapping granted for `granted`: half-way through the lease
// (at least a second); a lease the router keeps forever (zero) is checked
// every `requested`.
std::chrono::seconds RenewalDelay(std::chrono::seconds granted, std::chrono::seconds requested);
// Back-off after the n-th consecutive failure (n >= 1).
std::chrono::seconds RetryDelay(int failures, std::chrono::seconds min, std::chrono::seconds max);

}  // namespace p2p::nat
