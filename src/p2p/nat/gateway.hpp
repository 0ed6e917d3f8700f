#pragma once
// The home router as a port-mapping gateway, spoken to over UPnP IGD or
// NAT-PMP. Every call blocks (HTTP and UDP round trips to the router), so
// these run on a thread of their own, never on the io threads.
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "p2p/error.hpp"

namespace p2p::nat {

// A TCP port opened on the gateway's external address.
struct Mapping {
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
  // Opens (or renews) internalPort on wantedExternal; a gateway that cannot
  // give that port gives another, which the returned mapping says.
  virtual Result<Mapping> Map(std::uint16_t internalPort, std::uint16_t wantedExternal,
                              std::chrono::seconds lease) = 0;
  virtual void Unmap(const Mapping& mapping) = 0;
};

// Looks for an Internet Gateway Device by SSDP, waiting up to `wait` for
// answers; only a connected IGD counts. Mappings carry `description`.
Result<std::unique_ptr<Gateway>> DiscoverUpnp(std::chrono::milliseconds wait, std::string description);
// Asks the default gateway for its external address over NAT-PMP.
Result<std::unique_ptr<Gateway>> DiscoverNatPmp();

}  // namespace p2p::nat
