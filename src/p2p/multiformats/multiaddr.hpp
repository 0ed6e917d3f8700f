#pragma once
// Multiaddrs: self-describing network addresses made of components such as
// /ip4/198.51.100.7, /tcp/4001 and /p2p/<peer ID>. Text form is the
// components joined with '/'; binary form is <varint code><value> per
// component, variable-length values carrying a varint length first.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "p2p/error.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace p2p {

class Multiaddr {
 public:
  // The protocols we understand; any other code is refused when parsing.
  enum class Protocol : std::uint32_t {
    Ip4 = 0x04,
    Tcp = 0x06,
    Ip6 = 0x29,
    Dns = 0x35,
    Dns4 = 0x36,
    Dns6 = 0x37,
    Dnsaddr = 0x38,
    Udp = 0x0111,
    P2pCircuit = 0x0122,
    P2p = 0x01a5,  // also written "ipfs" in older text
    QuicV1 = 0x01cd,
  };

  struct Component {
    Protocol protocol;
    p2p::Bytes value;  // binary form; empty for protocols without a value

    std::string_view Name() const;  // "ip4", "p2p-circuit", ...
    std::string ValueText() const;  // "198.51.100.7", "4001", "12D3Koo..."; "" if none
    friend bool operator==(const Component&, const Component&) = default;
    friend auto operator<=>(const Component&, const Component&) = default;
  };

  static constexpr std::size_t kMaxBytes = 1024;
  // Text may be longer than binary ("/p2p-circuit" is 12 characters for 2
  // bytes), so its bound leaves room for every address within kMaxBytes.
  static constexpr std::size_t kMaxTextBytes = 8 * kMaxBytes;

  Multiaddr() = default;  // the empty address, e.g. after decapsulating everything

  // Both parsers are strict: unknown protocols, bad values, missing values
  // and anything longer than the bounds above are refused, as is empty input.
  static Result<Multiaddr> Parse(std::string_view text);
  static Result<Multiaddr> FromBytes(ByteView bytes);
  static Result<Multiaddr> FromComponents(std::vector<Component> components);
  // /ip4/<a>/tcp/<port> or /ip6/<a>/tcp/<port>; IPv4-mapped IPv6 addresses
  // become /ip4.
  static Multiaddr FromTcpEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);
  // /ip4|ip6/<a>/udp/<port>/quic-v1, in the same way.
  static Multiaddr FromQuicEndpoint(const boost::asio::ip::udp::endpoint& endpoint);

  std::string ToString() const;
  p2p::Bytes Bytes() const;
  const std::vector<Component>& Components() const { return components_; }
  bool Empty() const { return components_.empty(); }

  // This address followed by inner.
  Multiaddr Encapsulate(const Multiaddr& inner) const;
  // Everything before the last occurrence of protocol (or of the component
  // sequence of inner); the address unchanged when it does not occur.
  Multiaddr Decapsulate(Protocol protocol) const;
  Multiaddr Decapsulate(const Multiaddr& inner) const;

  // Text value of the first component with this protocol.
  std::optional<std::string> ValueForProtocol(Protocol protocol) const;
  // The peer ID of a trailing /p2p component.
  std::optional<PeerId> PeerIdPart() const;

  // These look at the first component. An IP address is loopback (127/8,
  // ::1), private (10/8, 172.16/12, 192.168/16, link-local 169.254/16 and
  // fe80::/10, unique local fc00::/7) or public (none of those, nor
  // unspecified, multicast, reserved 240/4 or shared 100.64/10). A DNS
  // name is loopback when it is "localhost" or under ".localhost", and public
  // unless it is loopback or under ".local".
  bool IsLoopback() const;
  bool IsPrivate() const;
  bool IsPublic() const;

  // For /ip4|ip6/<a>/tcp/<port>, optionally followed by /p2p/<id>.
  Result<boost::asio::ip::tcp::endpoint> ToTcpEndpoint() const;
  // For /ip4|ip6/<a>/udp/<port>/quic-v1, optionally followed by /p2p/<id>.
  Result<boost::asio::ip::udp::endpoint> ToQuicEndpoint() const;
  bool IsQuic() const { return ToQuicEndpoint().has_value(); }
  // The IP and port of either shape above: a direct address of ours or a
  // peer's, whatever the transport.
  struct IpPort {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
  };
  Result<IpPort> ToIpPort() const;
  // The same direct address with another IP and port (its /p2p part kept);
  // other addresses come back unchanged.
  Multiaddr WithIpPort(const boost::asio::ip::address& address, std::uint16_t port) const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;
  friend auto operator<=>(const Multiaddr&, const Multiaddr&) = default;

 private:
  explicit Multiaddr(std::vector<Component> components) : components_(std::move(components)) {}
  std::vector<Component> components_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::Multiaddr> {
  std::size_t operator()(const p2p::Multiaddr& address) const noexcept;
};
