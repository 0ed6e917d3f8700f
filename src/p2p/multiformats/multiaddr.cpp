/*
 * Converts network addresses between text, binary and a list of components, and answers questions
 * about them. One protocol table drives both parsers and both writers: it tells whether a value
 * follows and whether it carries a length. Values are checked before they enter an address, or are
 * built in the right size from an endpoint, and later steps such as reading a port or an IP rely
 * on that without checking again. The classification and endpoint methods look at the position of
 * components, not merely at their presence.
 */
#include "p2p/multiformats/multiaddr.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "p2p/multiformats/varint.hpp"

namespace p2p {

namespace {

using Protocol = Multiaddr::Protocol;
using Component = Multiaddr::Component;
namespace ip = boost::asio::ip;

constexpr std::size_t kVariableSize = static_cast<std::size_t>(-1);
constexpr std::size_t kPortBytes = 2;
constexpr std::size_t kMaxDnsNameBytes = 255;

struct ProtocolInfo {
  Protocol protocol;
  std::string_view name;
  std::size_t valueBytes;  // fixed size, or kVariableSize for length-prefixed
};

// Each Protocol enumerator needs a row here, since infoOf dereferences the lookup result. A new
// protocol with a value also needs a case in valueFromText and ValueText, and a new
// variable-length one needs its own branch in checkValue, where everything that is not a DNS name
// is checked as a peer ID.
constexpr std::array kProtocols = {
    ProtocolInfo{Protocol::Ip4, "ip4", 4},
    ProtocolInfo{Protocol::Tcp, "tcp", kPortBytes},
    ProtocolInfo{Protocol::Ip6, "ip6", 16},
    ProtocolInfo{Protocol::Dns, "dns", kVariableSize},
    ProtocolInfo{Protocol::Dns4, "dns4", kVariableSize},
    ProtocolInfo{Protocol::Dns6, "dns6", kVariableSize},
    ProtocolInfo{Protocol::Dnsaddr, "dnsaddr", kVariableSize},
    ProtocolInfo{Protocol::Udp, "udp", kPortBytes},
    ProtocolInfo{Protocol::P2pCircuit, "p2p-circuit", 0},
    ProtocolInfo{Protocol::P2p, "p2p", kVariableSize},
    ProtocolInfo{Protocol::QuicV1, "quic-v1", 0},
};
// Older text name for /p2p; we read it but always write "p2p".
constexpr std::string_view kLegacyP2pName = "ipfs";

const ProtocolInfo* findByCode(std::uint64_t code) {
  for (const auto& info : kProtocols) {
    if (static_cast<std::uint64_t>(info.protocol) == code) {
      return &info;
    }
  }
  return nullptr;
}

const ProtocolInfo* findByName(std::string_view name) {
  if (name == kLegacyP2pName) {
    return findByCode(static_cast<std::uint64_t>(Protocol::P2p));
  }
  for (const auto& info : kProtocols) {
    if (info.name == name) {
      return &info;
    }
  }
  return nullptr;
}

// Requires a protocol that is in the table. Code that takes components from callers looks the code
// up with findByCode first.
const ProtocolInfo& infoOf(Protocol protocol) {
  return *findByCode(static_cast<std::uint64_t>(protocol));
}

bool isDns(Protocol protocol) {
  return protocol == Protocol::Dns || protocol == Protocol::Dns4 || protocol == Protocol::Dns6 ||
         protocol == Protocol::Dnsaddr;
}

// Printable ASCII without '/', so every name survives the text form.
bool validDnsName(ByteView name) {
  return !name.empty() && name.size() <= kMaxDnsNameBytes &&
         std::all_of(name.begin(), name.end(),
                     [](std::uint8_t c) { return c > 0x20 && c < 0x7f && c != '/'; });
}

std::string_view asText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Network byte order, and value must hold two bytes: 0x0f 0xa1 gives 15 * 256 + 161 = 4001.
std::uint16_t portOf(ByteView value) {
  return static_cast<std::uint16_t>(value[0] << 8 | value[1]);
}

Bytes portBytes(std::uint16_t port) {
  return {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)};
}

// Parsing into an unsigned wider than 16 bits lets "65536" be read and then refused by the range
// test instead of wrapping to 0. Comparing end with the end of the text refuses trailing
// characters such as "4001x", and empty text fails in from_chars. "0" is accepted, "080" is not.
Result<Bytes> parsePort(std::string_view text) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Decimal digits only, no leading zeros, so each port has one spelling.
  if (ec != std::errc() || end != text.data() + text.size() || port > 0xffff ||
      (text.size() > 1 && text.front() == '0')) {
    return Fail(fmt::format("invalid port {:?}", text));
  }
  return portBytes(static_cast<std::uint16_t>(port));
}

// Produces the binary value that checkValue would accept for the same protocol. Errors leave out
// the protocol name, because Parse puts it in front.
Result<Bytes> valueFromText(Protocol protocol, std::string_view text) {
  boost::system::error_code ec;
  switch (protocol) {
    case Protocol::Ip4: {
      const auto address = ip::make_address_v4(text, ec);
      if (ec) {
        return Fail(fmt::format("invalid IPv4 address {:?}", text));
      }
      const auto bytes = address.to_bytes();
      return Bytes(bytes.begin(), bytes.end());
    }
    case Protocol::Ip6: {
      // Zones have their own protocol, which we do not carry.
      const auto address = ip::make_address_v6(text, ec);
      // The parser itself can accept a zone suffix, but to_bytes carries only the 16 address
      // bytes, so the zone would vanish silently without this test.
      if (ec || text.find('%') != std::string_view::npos) {
        return Fail(fmt::format("invalid IPv6 address {:?}", text));
      }
      const auto bytes = address.to_bytes();
      return Bytes(bytes.begin(), bytes.end());
    }
    case Protocol::Tcp:
    case Protocol::Udp: return parsePort(text);
    case Protocol::Dns:
    case Protocol::Dns4:
    case Protocol::Dns6:
    case Protocol::Dnsaddr: {
      const Bytes name(text.begin(), text.end());
      if (!validDnsName(name)) {
        return Fail(fmt::format("invalid DNS name {:?}", text));
      }
      return name;
    }
    case Protocol::P2p: {
      auto id = PeerId::Parse(text);
      if (!id) {
        return Fail(id.error().message);
      }
      return id->ToBytes();
    }
    case Protocol::P2pCircuit:
    case Protocol::QuicV1: break;
  }
  return Fail("protocol takes no value");
}

// The binary counterpart of valueFromText, used for values that did not come from text. Fixed-size
// values need only the right length, as any 4 bytes form an IPv4 address and any 2 bytes a port.
// What remains after the fixed-size and DNS branches is /p2p.
Result<void> checkValue(Protocol protocol, ByteView value) {
  const auto& info = infoOf(protocol);
  if (info.valueBytes != kVariableSize) {
    if (value.size() != info.valueBytes) {
      return Fail(fmt::format("/{} value must have {} bytes, not {}", info.name, info.valueBytes,
                              value.size()));
    }
    return {};
  }
  if (isDns(protocol)) {
    if (!validDnsName(value)) {
      return Fail(fmt::format("invalid /{} name", info.name));
    }
    return {};
  }
  if (auto id = PeerId::FromBytes(value); !id) {
    return Fail(id.error().message);
  }
  return {};
}

// Must count exactly what Multiaddr::Bytes writes. For example, /tcp/4001 takes 1 + 2 = 3 bytes,
// and /dns/example.com takes 1 for the code, 1 for the length and 11 for the name, 13 in total.
std::size_t encodedSize(const Component& component) {
  std::size_t size = multiformats::VarintSize(static_cast<std::uint64_t>(component.protocol)) +
                     component.value.size();
  if (infoOf(component.protocol).valueBytes == kVariableSize) {
    size += multiformats::VarintSize(component.value.size());
  }
  return size;
}

Result<void> checkTotalSize(const std::vector<Component>& components) {
  std::size_t total = 0;
  for (const auto& component : components) {
    total += encodedSize(component);
  }
  if (total > Multiaddr::kMaxBytes) {
    return Fail(fmt::format("multiaddr longer than {} bytes", Multiaddr::kMaxBytes));
  }
  return {};
}

// Empty segments are kept, so "a//b" gives "a", "" and "b" and Parse sees the doubled slash
// instead of skipping it. The result has at least one entry, and the views point into text, which
// must outlive them.
std::vector<std::string_view> splitSegments(std::string_view text) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(text.substr(start));
      return segments;
    }
    segments.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

// Copies the whole value into a fixed array, so an Ip4 value must have 4 bytes and an Ip6 value
// 16. Components inside a Multiaddr meet this; ValueText runs checkValue before calling it for
// others.
std::optional<ip::address> ipOf(const Component& component) {
  if (component.protocol == Protocol::Ip4) {
    ip::address_v4::bytes_type bytes;
    std::copy(component.value.begin(), component.value.end(), bytes.begin());
    return ip::address_v4(bytes);
  }
  if (component.protocol == Protocol::Ip6) {
    ip::address_v6::bytes_type bytes;
    std::copy(component.value.begin(), component.value.end(), bytes.begin());
    return ip::address_v6(bytes);
  }
  return std::nullopt;
}

// IPv4-mapped IPv6 addresses are judged as the IPv4 address they carry.
std::optional<ip::address> classifiedIpOf(const Component& component) {
  auto address = ipOf(component);
  if (address && address->is_v6() && address->to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address->to_v6());
  }
  return address;
}

bool inNetwork(std::uint32_t address, std::uint32_t network, int prefixBits) {
  const std::uint32_t mask = prefixBits == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixBits);
  return (address & mask) == network;
}

bool isPrivateIp(const ip::address& address) {
  if (address.is_v4()) {
    const std::uint32_t a = address.to_v4().to_uint();
    return inNetwork(a, 0x0a000000, 8) ||   // 10/8
           inNetwork(a, 0xac100000, 12) ||  // 172.16/12
           inNetwork(a, 0xc0a80000, 16) ||  // 192.168/16
           inNetwork(a, 0xa9fe0000, 16);    // 169.254/16 link-local
  }
  const auto bytes = address.to_v6().to_bytes();
  // The prefix covers ten bits, so the second byte is compared only in its top two: fe80 through
  // febf match.
  const bool linkLocal = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;  // fe80::/10
  const bool uniqueLocal = (bytes[0] & 0xfe) == 0xfc;                     // fc00::/7
  return linkLocal || uniqueLocal;
}

// Works by exclusion: an address is public unless a test here rules it out. Callers pass the
// result of classifiedIpOf, so the IPv4 ranges also apply to mapped addresses.
bool isPublicIp(const ip::address& address) {
  if (address.is_loopback() || address.is_unspecified() || address.is_multicast() ||
      isPrivateIp(address)) {
    return false;
  }
  if (address.is_v4()) {
    const std::uint32_t a = address.to_v4().to_uint();
    return !inNetwork(a, 0x00000000, 8) &&   // "this network"
           !inNetwork(a, 0x64400000, 10) &&  // 100.64/10 carrier-grade NAT
           !inNetwork(a, 0xf0000000, 4);     // reserved, broadcast included
  }
  return true;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF.
std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The dot test keeps "notlocalhost" from counting as under "localhost", while "a.localhost" does.
// The strict size comparison ensures there is a character before the suffix to look at. Case
// matters here, so callers lowercase the name first.
bool isUnderDomain(std::string_view name, std::string_view domain) {
  return name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                            name[name.size() - domain.size() - 1] == '.');
}

bool isLoopbackName(const std::string& name) {
  return isUnderDomain(name, "localhost");
}

}  // namespace

// Uses findByCode rather than infoOf because a Component can be filled in by anyone, including
// with a code that is not in the table.
std::string_view Multiaddr::Component::Name() const {
  const ProtocolInfo* info = findByCode(static_cast<std::uint64_t>(protocol));
  return info ? info->name : std::string_view();
}

// The name test must stay ahead of checkValue, which requires a known protocol. Once both have
// passed, the dereferences of ipOf and PeerId::FromBytes below have a value to read. An empty
// result therefore means either an invalid component or a protocol without a value.
std::string Multiaddr::Component::ValueText() const {
  // Components built by hand may hold anything; only valid ones have a text.
  if (Name().empty() || !checkValue(protocol, value)) {
    return {};
  }
  switch (protocol) {
    case Protocol::Ip4:
    case Protocol::Ip6: return ipOf(*this)->to_string();
    case Protocol::Tcp:
    case Protocol::Udp: return std::to_string(portOf(value));
    case Protocol::Dns:
    case Protocol::Dns4:
    case Protocol::Dns6:
    case Protocol::Dnsaddr: return std::string(asText(value));
    case Protocol::P2p: return PeerId::FromBytes(value)->ToBase58();
    case Protocol::P2pCircuit:
    case Protocol::QuicV1: break;
  }
  return {};
}

Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  if (text.size() > kMaxTextBytes) {
    return Fail(fmt::format("multiaddr text longer than {} characters", kMaxTextBytes));
  }
  if (!text.starts_with('/') || text.size() < 2) {
    return Fail("multiaddr must start with '/' and name a protocol");
  }
  text.remove_prefix(1);
  // One trailing slash is tolerated. A second one leaves an empty last segment, which is refused
  // as an unknown protocol or an invalid value.
  if (text.ends_with('/')) {
    text.remove_suffix(1);
  }
  const auto segments = splitSegments(text);
  std::vector<Component> components;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const ProtocolInfo* info = findByName(segments[i]);
    if (!info) {
      return Fail(fmt::format("unknown multiaddr protocol {:?}", segments[i]));
    }
    Component component{info->protocol, {}};
    // Only protocols with a value consume the next segment. In "/p2p-circuit/p2p/<id>" the segment
    // after "p2p-circuit" is thus read as a protocol name. The increment here comes on top of the
    // loop's own.
    if (info->valueBytes != 0) {
      if (++i == segments.size()) {
        return Fail(fmt::format("/{} needs a value", info->name));
      }
      auto value = valueFromText(info->protocol, segments[i]);
      if (!value) {
        return Fail(fmt::format("/{}: {}", info->name, value.error().message));
      }
      component.value = std::move(*value);
    }
    components.push_back(std::move(component));
  }
  // The text limit is eight times the binary one, so text that passed the first check can still
  // encode to too many bytes.
  if (auto size = checkTotalSize(components); !size) {
    return std::unexpected(size.error());
  }
  return Multiaddr(std::move(components));
}

// Each round takes one component off the front of the view: code, optional length, then value. The
// first bad component fails the whole address, so no partial result is returned.
Result<Multiaddr> Multiaddr::FromBytes(ByteView bytes) {
  if (bytes.empty()) {
    return Fail("empty multiaddr");
  }
  if (bytes.size() > kMaxBytes) {
    return Fail(fmt::format("multiaddr longer than {} bytes", kMaxBytes));
  }
  std::vector<Component> components;
  while (!bytes.empty()) {
    auto code = multiformats::DecodeVarint(bytes);
    if (!code) {
      return Fail("multiaddr protocol code: " + code.error().message);
    }
    const ProtocolInfo* info = findByCode(code->value);
    if (!info) {
      return Fail(fmt::format("unknown multiaddr protocol code {:#x}", code->value));
    }
    bytes = bytes.subspan(code->size);
    std::size_t valueBytes = info->valueBytes;
    if (valueBytes == kVariableSize) {
      auto length = multiformats::DecodeVarint(bytes);
      if (!length) {
        return Fail(fmt::format("/{} length: {}", info->name, length.error().message));
      }
      bytes = bytes.subspan(length->size);
      // Compared as 64-bit values before the cast below, so a huge length cannot shrink into a
      // plausible one where size_t is narrower.
      if (length->value > bytes.size()) {
        return Fail(fmt::format("/{} value is truncated", info->name));
      }
      valueBytes = static_cast<std::size_t>(length->value);
    }
    // This is the bound for fixed-size values, such as an ip4 code followed by only three bytes.
    // Variable lengths were already compared above.
    if (valueBytes > bytes.size()) {
      return Fail(fmt::format("/{} value is truncated", info->name));
    }
    Component component{info->protocol, p2p::Bytes(bytes.begin(), bytes.begin() + valueBytes)};
    if (auto valid = checkValue(component.protocol, component.value); !valid) {
      return std::unexpected(valid.error());
    }
    components.push_back(std::move(component));
    bytes = bytes.subspan(valueBytes);
  }
  return Multiaddr(std::move(components));
}

// The lookup has to precede checkValue, which dereferences the table entry. Order and combination
// of protocols are not restricted, here or in the parsers.
Result<Multiaddr> Multiaddr::FromComponents(std::vector<Component> components) {
  if (components.empty()) {
    return Fail("empty multiaddr");
  }
  for (const auto& component : components) {
    if (!findByCode(static_cast<std::uint64_t>(component.protocol))) {
      return Fail("unknown multiaddr protocol");
    }
    if (auto valid = checkValue(component.protocol, component.value); !valid) {
      return std::unexpected(valid.error());
    }
  }
  if (auto size = checkTotalSize(components); !size) {
    return std::unexpected(size.error());
  }
  return Multiaddr(std::move(components));
}

namespace {

// Unwrapping mapped addresses gives an IPv4 peer the same component whether its socket was IPv4 or
// dual-stack, so the two compare equal. Parse does not do this: a mapped address written as /ip6
// stays /ip6.
Multiaddr::Component hostComponent(ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return {Multiaddr::Protocol::Ip4, p2p::Bytes(bytes.begin(), bytes.end())};
  }
  const auto bytes = address.to_v6().to_bytes();
  return {Multiaddr::Protocol::Ip6, p2p::Bytes(bytes.begin(), bytes.end())};
}

}  // namespace

Multiaddr Multiaddr::FromTcpEndpoint(const ip::tcp::endpoint& endpoint) {
  return Multiaddr({hostComponent(endpoint.address()), Component{Protocol::Tcp, portBytes(endpoint.port())}});
}

Multiaddr Multiaddr::FromQuicEndpoint(const ip::udp::endpoint& endpoint) {
  return Multiaddr({hostComponent(endpoint.address()), Component{Protocol::Udp, portBytes(endpoint.port())},
                    Component{Protocol::QuicV1, {}}});
}

// Uses the same "has a value" test as Parse, so the output reads back. The empty address gives "",
// which Parse refuses.
std::string Multiaddr::ToString() const {
  std::string out;
  for (const auto& component : components_) {
    out += '/';
    out += component.Name();
    if (infoOf(component.protocol).valueBytes != 0) {
      out += '/';
      out += component.ValueText();
    }
  }
  return out;
}

p2p::Bytes Multiaddr::Bytes() const {
  p2p::Bytes out;
  for (const auto& component : components_) {
    multiformats::AppendVarint(out, static_cast<std::uint64_t>(component.protocol));
    if (infoOf(component.protocol).valueBytes == kVariableSize) {
      multiformats::AppendVarint(out, component.value.size());
    }
    out.insert(out.end(), component.value.begin(), component.value.end());
  }
  return out;
}

// Either side may be empty; the result then equals the other.
Multiaddr Multiaddr::Encapsulate(const Multiaddr& inner) const {
  std::vector<Component> components = components_;
  components.insert(components.end(), inner.components_.begin(), inner.components_.end());
  return Multiaddr(std::move(components));
}

Multiaddr Multiaddr::Decapsulate(Protocol protocol) const {
  const auto last = std::find_if(components_.rbegin(), components_.rend(),
                                 [&](const Component& c) { return c.protocol == protocol; });
  if (last == components_.rend()) {
    return *this;
  }
  // base() of a reverse iterator points one past the element found, so std::prev steps back onto
  // it and the range ends just before it. With ip4, tcp, p2p, p2p-circuit, p2p and a search for
  // P2p, the first four components remain.
  return Multiaddr(std::vector<Component>(components_.begin(), std::prev(last.base())));
}

Multiaddr Multiaddr::Decapsulate(const Multiaddr& inner) const {
  const auto& needle = inner.components_;
  if (needle.empty() || needle.size() > components_.size()) {
    return *this;
  }
  // Searches from the back so that the last occurrence wins. The decrement happens in the
  // condition, which lets an unsigned index reach 0 and stop: with 5 components and a needle of 2,
  // start begins at 4 and the body sees 3, 2, 1, 0. The size test above keeps the subtraction from
  // wrapping.
  for (std::size_t start = components_.size() - needle.size() + 1; start-- > 0;) {
    if (std::equal(needle.begin(), needle.end(), components_.begin() + start)) {
      return Multiaddr(std::vector<Component>(components_.begin(), components_.begin() + start));
    }
  }
  return *this;
}

// A protocol that is present but takes no value gives "", while an absent one gives nullopt, so
// callers can tell them apart.
std::optional<std::string> Multiaddr::ValueForProtocol(Protocol protocol) const {
  for (const auto& component : components_) {
    if (component.protocol == protocol) {
      return component.ValueText();
    }
  }
  return std::nullopt;
}

// Only the last component counts. An address ending in /p2p/<id>/p2p-circuit gives nullopt, as
// that ID names the relay and not the destination.
std::optional<PeerId> Multiaddr::PeerIdPart() const {
  if (components_.empty() || components_.back().protocol != Protocol::P2p) {
    return std::nullopt;
  }
  auto id = PeerId::FromBytes(components_.back().value);
  return id ? std::optional<PeerId>(std::move(*id)) : std::nullopt;
}

bool Multiaddr::IsLoopback() const {
  if (components_.empty()) {
    return false;
  }
  const Component& first = components_.front();
  if (auto address = classifiedIpOf(first)) {
    return address->is_loopback();
  }
  // Names are judged by spelling alone; nothing is resolved.
  return isDns(first.protocol) && isLoopbackName(lowercase(asText(first.value)));
}

// DNS names are never private, so a name under ".local" is neither loopback, private nor public.
// Do not treat a false IsPublic as meaning private.
bool Multiaddr::IsPrivate() const {
  if (components_.empty()) {
    return false;
  }
  auto address = classifiedIpOf(components_.front());
  return address && isPrivateIp(*address);
}

bool Multiaddr::IsPublic() const {
  if (components_.empty()) {
    return false;
  }
  const Component& first = components_.front();
  if (auto address = classifiedIpOf(first)) {
    return isPublicIp(*address);
  }
  if (!isDns(first.protocol)) {
    return false;
  }
  const std::string name = lowercase(asText(first.value));
  return !isLoopbackName(name) && !isUnderDomain(name, "local");
}

Result<ip::tcp::endpoint> Multiaddr::ToTcpEndpoint() const {
  // The size tests come first and short-circuit, which keeps the index reads below within bounds,
  // also for the empty address.
  const bool shapeOk =
      (components_.size() == 2 ||
       (components_.size() == 3 && components_[2].protocol == Protocol::P2p)) &&
      (components_[0].protocol == Protocol::Ip4 || components_[0].protocol == Protocol::Ip6) &&
      components_[1].protocol == Protocol::Tcp;
  if (!shapeOk) {
    return Fail(fmt::format("{} is not an IP and TCP address", ToString()));
  }
  // The shape test admitted only Ip4 or Ip6 in front, so ipOf has a value here, and the port value
  // has its two bytes.
  return ip::tcp::endpoint(*ipOf(components_[0]), portOf(components_[1].value));
}

// The optional peer ID sits at index 3 here, one later than for TCP, because /quic-v1 takes a
// place of its own.
Result<ip::udp::endpoint> Multiaddr::ToQuicEndpoint() const {
  const bool shapeOk =
      (components_.size() == 3 || (components_.size() == 4 && components_[3].protocol == Protocol::P2p)) &&
      (components_[0].protocol == Protocol::Ip4 || components_[0].protocol == Protocol::Ip6) &&
      components_[1].protocol == Protocol::Udp && components_[2].protocol == Protocol::QuicV1;
  if (!shapeOk) return Fail(fmt::format("{} is not an IP and QUIC address", ToString()));
  return ip::udp::endpoint(*ipOf(components_[0]), portOf(components_[1].value));
}

// The second component is either Tcp or Udp, so at most one of the two shapes can match and the
// order of the attempts does not affect the result.
Result<Multiaddr::IpPort> Multiaddr::ToIpPort() const {
  if (auto tcp = ToTcpEndpoint()) return IpPort{tcp->address(), tcp->port()};
  if (auto quic = ToQuicEndpoint()) return IpPort{quic->address(), quic->port()};
  return Fail(fmt::format("{} is not a direct IP address", ToString()));
}

// Passing ToIpPort guarantees an IP at index 0 and a port at index 1. The first component is
// replaced whole because the address family may change, whereas only the value of the second is,
// which keeps the transport. Later components are carried over as they are.
Multiaddr Multiaddr::WithIpPort(const ip::address& address, std::uint16_t port) const {
  if (!ToIpPort()) return *this;
  auto components = components_;
  components[0] = hostComponent(address);
  components[1].value = portBytes(port);
  return Multiaddr(std::move(components));
}

}  // namespace p2p

// Hashes the binary form, so addresses that compare equal hash equally. Each call encodes the
// address anew.
std::size_t std::hash<p2p::Multiaddr>::operator()(const p2p::Multiaddr& address) const noexcept {
  const p2p::Bytes bytes = address.Bytes();
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
