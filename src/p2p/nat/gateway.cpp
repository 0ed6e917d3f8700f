/*
 * Asks a home router for its external address and for port mappings, over UPnP (miniupnpc) or
 * NAT-PMP (libnatpmp). The discovery functions at the end find a router and return a Gateway that
 * is ready for use; its Map returns the Mapping that was actually granted, which Unmap later takes
 * to remove it. Requests block the calling thread until an answer or a timeout. A NAT-PMP gateway
 * keeps one pending request in its library handle, so calls on the same object must not overlap.
 */
#include "p2p/nat/gateway.hpp"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>
#include <poll.h>
#include <sys/time.h>

#include <fmt/format.h>

#include <array>
#include <algorithm>
#include <charconv>
#include <optional>

namespace p2p::nat {
namespace {

namespace asio = boost::asio;

// Hop limit of the multicast search packets, which keeps the search on nearby networks.
constexpr unsigned char kSsdpTtl = 2;
// NAT-PMP resends after 250 ms, doubling each time; four tries wait about
// 3.75 s in all, so a router that ignores us costs little.
constexpr int kNatPmpMaxTries = 4;
// Answers read per request before giving up on stale ones.
constexpr int kNatPmpMaxReads = 8;
// UPnP error codes we react to.
constexpr int kUpnpOnlyPermanentLeases = 725;

// The library has no text for codes it does not know and returns null then, so the bare number is
// reported.
std::string upnpError(int code) {
  const char* text = strupnperror(code);
  return text != nullptr ? fmt::format("{} ({})", text, code) : fmt::format("error {}", code);
}

Result<asio::ip::address_v4> parseExternal(const char* text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(text, ec);
  if (ec || address.is_unspecified()) return Fail(fmt::format("the gateway gave no external address ('{}')", text));
  return address;
}

int natPmpProtocol(Protocol protocol) { return protocol == Protocol::Udp ? NATPMP_PROTOCOL_UDP : NATPMP_PROTOCOL_TCP; }

// What a mapping answer of that protocol carries as its type.
std::uint16_t natPmpMappingType(Protocol protocol) {
  return protocol == Protocol::Udp ? NATPMP_RESPTYPE_UDPPORTMAPPING : NATPMP_RESPTYPE_TCPPORTMAPPING;
}

// The whole text must be a number from 1 to 65535: "4001" passes, while "4001x" stops before the
// end, "70000" is out of range and "0" names no port. Parsing into a wider type lets the range
// check see 70000 instead of a wrapped value.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Owns the control URLs and service data that discovery filled in; each request sends them to the
// router again, so no connection is held between calls.
class UpnpGateway final : public Gateway {
 public:
  UpnpGateway(std::unique_ptr<UPNPUrls> urls, std::unique_ptr<IGDdatas> data, std::string lanAddress,
              std::string description)
      : urls_(std::move(urls)), data_(std::move(data)), lan_(std::move(lanAddress)),
        description_(std::move(description)) {}
  // FreeUPNPUrls releases only the strings inside the struct; the struct itself goes with the
  // unique_ptr afterwards.
  ~UpnpGateway() override { FreeUPNPUrls(urls_.get()); }
  UpnpGateway(const UpnpGateway&) = delete;
  UpnpGateway& operator=(const UpnpGateway&) = delete;

  std::string_view Kind() const override { return "UPnP"; }

  Result<asio::ip::address_v4> ExternalAddress() override {
    std::array<char, 64> text{};
    const int rc = UPNP_GetExternalIPAddress(urls_->controlURL, data_->first.servicetype, text.data());
    if (rc != UPNPCOMMAND_SUCCESS) return Fail("UPnP GetExternalIPAddress: " + upnpError(rc));
    return parseExternal(text.data());
  }

  // Tries the wanted port first, then the same port without expiry, then any port. The caller must
  // read the port and lease from the returned Mapping, since both can differ from the request; a
  // lease of zero there means the mapping does not expire.
  Result<Mapping> Map(Protocol protocol, std::uint16_t internalPort, std::uint16_t wantedExternal,
                      std::chrono::seconds lease) override {
    // The C calls need a terminated string, which a string_view does not promise.
    const std::string proto(ProtocolName(protocol));
    int rc = add(proto, internalPort, wantedExternal, lease);
    if (rc == kUpnpOnlyPermanentLeases) {
      // The changed lease also carries over to the any-port request below and into the result, so
      // a gateway that refuses timed leases is not asked for one again.
      lease = std::chrono::seconds(0);
      rc = add(proto, internalPort, wantedExternal, lease);
    }
    if (rc == UPNPCOMMAND_SUCCESS) return Mapping{protocol, internalPort, wantedExternal, lease};
    // The port is taken (or refused): let the gateway choose one.
    std::array<char, 16> reserved{};
    // Here the internal port doubles as the suggested external one. With internal port 4001 taken
    // outside, the gateway may reserve 4002, and the Mapping then says 4002.
    const std::string in = std::to_string(internalPort);
    const std::string leaseText = std::to_string(lease.count());
    const int anyRc =
        UPNP_AddAnyPortMapping(urls_->controlURL, data_->first.servicetype, in.c_str(), in.c_str(), lan_.c_str(),
                               description_.c_str(), proto.c_str(), nullptr, leaseText.c_str(), reserved.data());
    if (anyRc == UPNPCOMMAND_SUCCESS) {
      if (auto port = parsePort(reserved.data())) return Mapping{protocol, internalPort, *port, lease};
    }
    // Also reached when the gateway reports success but its port text does not parse. The error
    // shown is that of the last fixed-port attempt, not of the any-port request.
    return Fail(fmt::format("UPnP AddPortMapping {} {}: {}", proto, internalPort, upnpError(rc)));
  }

  // The gateway finds a mapping by external port and protocol, so this needs the port that Map
  // returned, not the one that was wanted. The result is ignored: removal is best effort.
  void Unmap(const Mapping& mapping) override {
    const std::string ext = std::to_string(mapping.externalPort);
    const std::string proto(ProtocolName(mapping.protocol));
    UPNP_DeletePortMapping(urls_->controlURL, data_->first.servicetype, ext.c_str(), proto.c_str(), nullptr);
  }

 private:
  // Returns the raw library code so that Map can tell the permanent-lease refusal from other
  // failures. The null argument is the remote host: any sender may use the mapping.
  int add(const std::string& proto, std::uint16_t internalPort, std::uint16_t externalPort,
          std::chrono::seconds lease) {
    const std::string in = std::to_string(internalPort);
    const std::string ext = std::to_string(externalPort);
    const std::string leaseText = std::to_string(lease.count());
    return UPNP_AddPortMapping(urls_->controlURL, data_->first.servicetype, ext.c_str(), in.c_str(), lan_.c_str(),
                               description_.c_str(), proto.c_str(), nullptr, leaseText.c_str());
  }

  std::unique_ptr<UPNPUrls> urls_;
  std::unique_ptr<IGDdatas> data_;
  std::string lan_;  // our address as the gateway sees it: mappings point here
  std::string description_;
};

// Wraps one libnatpmp handle and its socket. Open must succeed before any request; copying is
// deleted because two copies would close the same socket.
class NatPmpGateway final : public Gateway {
 public:
  NatPmpGateway() = default;
  ~NatPmpGateway() override {
    if (open_) closenatpmp(&handle_);
  }
  NatPmpGateway(const NatPmpGateway&) = delete;
  NatPmpGateway& operator=(const NatPmpGateway&) = delete;

  Result<void> Open(std::optional<asio::ip::address_v4> gateway) {
    // The library wants the forced gateway in network byte order.
    const in_addr_t forced = gateway ? htonl(gateway->to_uint()) : 0;
    const int rc = initnatpmp(&handle_, gateway ? 1 : 0, forced);
    if (rc < 0) return Fail(fmt::format("NAT-PMP: no default gateway ({})", rc));
    // Set only after success, so the destructor does not close a handle that was never set up.
    open_ = true;
    return {};
  }

  std::string_view Kind() const override { return "NAT-PMP"; }

  Result<asio::ip::address_v4> ExternalAddress() override {
    auto response = request(NATPMP_RESPTYPE_PUBLICADDRESS, 0, [this] { return sendpublicaddressrequest(&handle_); });
    if (!response) return std::unexpected(response.error());
    const auto& addr = response->pnu.publicaddress.addr;
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &addr, text.data(), text.size()) == nullptr) return Fail("NAT-PMP: bad address");
    return parseExternal(text.data());
  }

  Result<Mapping> Map(Protocol protocol, std::uint16_t internalPort, std::uint16_t wantedExternal,
                      std::chrono::seconds lease) override {
    // NAT-PMP reads a lifetime of zero as a removal, so the lease must be positive here, unlike in
    // UPnP, where zero means permanent.
    const auto lifetime = static_cast<std::uint32_t>(lease.count());
    auto response = request(natPmpMappingType(protocol), internalPort, [&] {
      return sendnewportmappingrequest(&handle_, natPmpProtocol(protocol), internalPort, wantedExternal, lifetime);
    });
    if (!response) return std::unexpected(response.error());
    const auto& granted = response->pnu.newportmapping;
    // The gateway may grant another port or a shorter time: asked for 4001 and 7200 s, it can
    // answer 4005 and 3600 s, and the Mapping carries the latter. Renewal must go by that lease.
    if (granted.mappedpublicport == 0 || granted.lifetime == 0)
      return Fail(fmt::format("NAT-PMP: no mapping for {} port {}", ProtocolName(protocol), internalPort));
    return Mapping{protocol, internalPort, granted.mappedpublicport, std::chrono::seconds(granted.lifetime)};
  }

  void Unmap(const Mapping& mapping) override {
    // A zero lifetime (and suggested port) removes the mapping of this port.
    (void)request(natPmpMappingType(mapping.protocol), mapping.internalPort, [&] {
      return sendnewportmappingrequest(&handle_, natPmpProtocol(mapping.protocol), mapping.internalPort, 0, 0);
    });
  }

 private:
  // Sends, then reads until the answer to this request arrives, resending
  // as the library schedules; a late answer to an earlier request is skipped.
  template <class Send>
  Result<natpmpresp_t> request(std::uint16_t type, std::uint16_t privatePort, Send send) {
    // The send belongs inside the loop: reading any answer ends the library's pending request, so
    // after a stale one there would be nothing left to wait for.
    for (int reads = 0; reads < kNatPmpMaxReads; ++reads) {
      if (const int rc = send(); rc < 0) return Fail(fmt::format("NAT-PMP: send failed ({})", rc));
      auto response = awaitResponse();
      if (!response) return response;
      // An address answer carries no port, so its type alone decides. For mappings the private
      // port must match too: while asking for 4001, a late answer about 4000 is skipped.
      const bool forPort = type == NATPMP_RESPTYPE_PUBLICADDRESS || response->pnu.newportmapping.privateport == privatePort;
      if (response->type == type && forPort) return response;
    }
    return Fail("NAT-PMP: answers to other requests only");
  }

  // Waits for one answer to the pending request. The read call also resends once the library's
  // retry time has passed, so the loop only sleeps and counts tries.
  Result<natpmpresp_t> awaitResponse() {
    natpmpresp_t response{};
    for (;;) {
      timeval timeout{};
      if (getnatpmprequesttimeout(&handle_, &timeout) < 0) return Fail("NAT-PMP: no pending request");
      // A retry time already past gives a negative value, which poll would take as "wait forever";
      // -1 s plus 900000 us is -100 ms and becomes 0.
      const long waitMs = std::max(0L, timeout.tv_sec * 1000L + timeout.tv_usec / 1000L);
      pollfd p{handle_.s, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(waitMs));
      // The poll result is not needed: on a timeout this call finds no data, resends if due and
      // returns NATPMP_TRYAGAIN.
      const int rc = readnatpmpresponseorretry(&handle_, &response);
      if (rc == 0) return response;
      if (rc != NATPMP_TRYAGAIN) return Fail(fmt::format("NAT-PMP: the gateway failed ({})", rc));
      if (handle_.try_number >= kNatPmpMaxTries) return Fail("NAT-PMP: the gateway does not answer");
    }
  }

  natpmp_t handle_{};
  bool open_ = false;
};

}  // namespace

// The names are also the protocol strings that the UPnP requests send.
std::string_view ProtocolName(Protocol protocol) { return protocol == Protocol::Udp ? "UDP" : "TCP"; }

Result<std::unique_ptr<Gateway>> DiscoverUpnp(std::chrono::milliseconds wait, std::string description) {
  int error = 0;
  UPNPDev* devices = upnpDiscover(static_cast<int>(wait.count()), nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, kSsdpTtl,
                                  &error);
  if (devices == nullptr) return Fail("UPnP: no device answered");
  auto urls = std::make_unique<UPNPUrls>();
  auto data = std::make_unique<IGDdatas>();
  std::array<char, 64> lan{};
  const int found = UPNP_GetValidIGD(devices, urls.get(), data.get(), lan.data(), static_cast<int>(lan.size()));
  // The URLs and service data hold their own copies, so the device list can go before the result
  // is checked.
  freeUPNPDevlist(devices);
  if (found != 1) {
    // No UpnpGateway exists yet to free the strings. When none were filled in, make_unique has
    // left the pointers null and there is nothing to free.
    FreeUPNPUrls(urls.get());
    return Fail(found == 2 ? "UPnP: the gateway is not connected" : "UPnP: no Internet gateway device");
  }
  return std::make_unique<UpnpGateway>(std::move(urls), std::move(data), lan.data(), std::move(description));
}

// Skips the multicast search and reads the device description straight from the given URL, for a
// router whose location is already known.
Result<std::unique_ptr<Gateway>> UpnpGatewayAt(const std::string& rootDescUrl, std::string description) {
  auto urls = std::make_unique<UPNPUrls>();
  auto data = std::make_unique<IGDdatas>();
  std::array<char, 64> lan{};
  if (UPNP_GetIGDFromUrl(rootDescUrl.c_str(), urls.get(), data.get(), lan.data(), static_cast<int>(lan.size())) != 1)
    return Fail("UPnP: no device description at " + rootDescUrl);
  return std::make_unique<UpnpGateway>(std::move(urls), std::move(data), lan.data(), std::move(description));
}

// Without an address the library looks up the default gateway. On either failure the unique_ptr
// destroys the object, which closes the socket if Open had succeeded.
Result<std::unique_ptr<Gateway>> DiscoverNatPmp(std::optional<asio::ip::address_v4> at) {
  auto gateway = std::make_unique<NatPmpGateway>();
  if (auto opened = gateway->Open(at); !opened) return std::unexpected(opened.error());
  // Only a gateway that answers counts as found.
  if (auto external = gateway->ExternalAddress(); !external) return std::unexpected(external.error());
  return gateway;
}

}  // namespace p2p::nat
