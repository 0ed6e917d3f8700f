#pragma once
// The home router as a port-mapping gateway, spoken to over UPnP IGD or
// NAT-PMP. Every call blocks (HTTP and UDP round trips to the router), so
// these run on a thread of their own, never on the io threads.
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/error.hpp"

namespace p2p::nat {

// TCP carries our TCP listeners, UDP our QUIC ones.
enum class Protocol : std::uint8_t { Tcp, Udp };

// "TCP" or "UDP", as UPnP spells it and as logs show it.
std::string_view ProtocolName(Protocol protocol);

// A port opened on the gateway's external address.
struct Mapping {
  Protocol protocol = Protocol::Tcp;
  std::uint16_t internalPort = 0;
  std::uint16_t externalPort = 0;
  // As granted; zero means the gateway keeps it until it is removed.
  std::chrono::seconds lease{0};
  friend bool operator==(const Mapping&, const Mapping&) = default;
};

class Gateway {
 public:
  virtual ~Gateway() = default;
  // "UPnP" or "NAT-PMP", for logs and status.
  virtual std::string_view Kind() const = 0;
  virtual Result<boost::asio::ip::address_v4> ExternalAddress() = 0;
  // Opens (or renews) internalPort on wantedExternal for that protocol; a
  // gateway that cannot give that port gives another, which the returned
  // mapping says.
  virtual Result<Mapping> Map(Protocol protocol, std::uint16_t internalPort, std::uint16_t wantedExternal,
                              std::chrono::seconds lease) = 0;
  virtual void Unmap(const Mapping& mapping) = 0;
};

// Looks for an Internet Gateway Device by SSDP, waiting up to `wait` for
// answers; only a connected IGD counts. Mappings carry `description`.
Result<std::unique_ptr<Gateway>> DiscoverUpnp(std::chrono::milliseconds wait, std::string description);
// The IGD whose device description is at rootDescUrl, without SSDP and
// without asking whether it is connected.
Result<std::unique_ptr<Gateway>> UpnpGatewayAt(const std::string& rootDescUrl, std::string description);
// Asks a gateway for its external address over NAT-PMP: the default
// gateway unless one is given.
Result<std::unique_ptr<Gateway>> DiscoverNatPmp(std::optional<boost::asio::ip::address_v4> gateway = std::nullopt);

}  // namespace p2p::nat
