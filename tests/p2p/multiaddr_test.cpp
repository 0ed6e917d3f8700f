/*
 * Checks the multiaddr type by taking addresses through their text and binary forms and comparing
 * the results with fixed strings and hex. Most tests start from the parse helper, which turns text
 * into an address, and then look at one group of operations: canonical output, refused input, size
 * limits, wrapping and unwrapping, lookups, classification and socket endpoints. Refusals are
 * tested on the library's factory functions directly, because the helper treats a failed parse as
 * a test failure. The tests share only constants, so their order does not matter.
 */
#include "p2p/multiformats/multiaddr.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <unordered_set>

#include "hex.hpp"

namespace p2p {
namespace {

using Protocol = Multiaddr::Protocol;
using test::FromHex;
using test::ToHex;
namespace ip = boost::asio::ip;

constexpr const char* kRelayId = "QmdPU7PfRyKehdrP5A3WqmjyD6bhVpU1mLGKppa2FjGDjZ";
// The bytes behind kRelayId: a multihash whose prefix 12 20 stands for SHA-256 with a digest of 32
// bytes.
constexpr const char* kRelayIdHex =
    "1220df98100149311096b2d532b1dfa065a9835993b1e0accbb75c646aa70c31c8cc";
constexpr const char* kTargetId = "QmVT6GYwjeeAF5TR485Yc58S3xRF5EFsZ5YAF4VcP3URHt";

// Returns an empty address after a failed parse, so a table-driven test can go on with its next
// row. The error is read only on failure, as gtest evaluates the streamed message only then.
Multiaddr parse(const std::string& text) {
  auto address = Multiaddr::Parse(text);
  EXPECT_TRUE(address) << text << ": " << address.error().message;
  return address.value_or(Multiaddr());
}

struct FormsCase {
  std::string text;
  std::string hex;
};

TEST(Multiaddr, TextAndBinaryFormsAgree) {
  // Protocol codes are varints and ports are big-endian. In the first row 04 is ip4 with four
  // address bytes, 91 02 is udp (code 273 = 0x11 + 2 * 128) and 04 d2 is port 1234. Names and peer
  // IDs carry a length first: a5 03 is p2p and 22 announces 34 bytes.
  const FormsCase cases[] = {
      {"/ip4/127.0.0.1/udp/1234", "047f000001910204d2"},
      {"/ip4/198.51.100.7/tcp/4001", "04c633640706" "0fa1"},
      {"/ip6/::1/tcp/4001", "2900000000000000000000000000000001060fa1"},
      {"/ip6/2001:db8::1/udp/4001/quic-v1", "2920010db8000000000000000000000001910" "20fa1cd03"},
      {"/ip6/::ffff:1.2.3.4/tcp/0", "2900000000000000000000ffff01020304060000"},
      {"/dns4/example.com/tcp/443", "360b6578616d706c652e636f6d0601bb"},
      {"/dns6/example.com/udp/65535", "370b6578616d706c652e636f6d9102ffff"},
      {"/dns/a", "350161"},
      {"/dnsaddr/bootstrap.libp2p.io", "3813626f6f7473747261702e6c69627032702e696f"},
      {std::string("/p2p/") + kRelayId, std::string("a50322") + kRelayIdHex},
      {"/p2p-circuit", "a202"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Multiaddr address = parse(c.text);
    // Both directions are checked for each row, so an encoder and a decoder sharing the same
    // mistake would still miss the fixed hex.
    EXPECT_EQ(ToHex(address.Bytes()), c.hex);
    EXPECT_EQ(address.ToString(), c.text);
    auto fromBytes = Multiaddr::FromBytes(FromHex(c.hex));
    ASSERT_TRUE(fromBytes) << fromBytes.error().message;
    EXPECT_EQ(*fromBytes, address);
  }
}

TEST(Multiaddr, TextIsWrittenInOneCanonicalForm) {
  // Each pair is an accepted spelling and the one that is printed: the older ipfs name, a peer ID
  // in CID form, long or upper-case IPv6, and a single trailing slash. The last pair is already
  // canonical and must keep both of its peer IDs.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("/ipfs/") + kRelayId, std::string("/p2p/") + kRelayId},
      {"/p2p/bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",
       "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
      {"/ip6/0:0:0:0:0:0:0:1/tcp/1", "/ip6/::1/tcp/1"},
      {"/ip6/2001:DB8:0::00A/tcp/1", "/ip6/2001:db8::a/tcp/1"},
      {"/ip4/1.2.3.4/tcp/80/", "/ip4/1.2.3.4/tcp/80"},
      {std::string("/ip4/192.0.2.0/tcp/5002/p2p/") + kRelayId + "/p2p-circuit/p2p/" + kTargetId,
       std::string("/ip4/192.0.2.0/tcp/5002/p2p/") + kRelayId + "/p2p-circuit/p2p/" + kTargetId},
  };
  for (const auto& [input, canonical] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(parse(input).ToString(), canonical);
  }
}

TEST(Multiaddr, RejectsBadText) {
  // The rows cover broken structure, values outside their range or of the wrong address family,
  // and values missing or given where none belong. Port 080 is refused although it reads as a
  // number, so a port has one spelling.
  const std::string cases[] = {
      "",
      "/",
      "//",
      "ip4/1.2.3.4",
      "/ip4",
      "/ip4/",
      "/ip4/256.0.0.1",
      "/ip4/1.2.3",
      "/ip4/::1",
      "/ip6/1.2.3.4",
      "/ip6/fe80::1%eth0",
      "/tcp/65536",
      "/tcp/-1",
      "/tcp/+1",
      "/tcp/080",
      "/tcp/1x",
      "/udp/",
      "/ip4/1.2.3.4//tcp/1",
      "/ip4/1.2.3.4/tcp/1//",
      "/ws",
      "/unknown/1",
      "/dns4/",
      "/dns4/a b",
      "/dns/" + std::string(256, 'a'),
      "/p2p/notapeerid",
      "/p2p",
      "/p2p-circuit/x",
      "/quic-v1/1",
      "/" + std::string(Multiaddr::kMaxTextBytes, 'a'),
  };
  for (const auto& text : cases) {
    // The trace is cut short because the last row is longer than kMaxTextBytes.
    SCOPED_TRACE(text.substr(0, 64));
    EXPECT_FALSE(Multiaddr::Parse(text));
  }
}

TEST(Multiaddr, RejectsBadBinary) {
  // Most rows break one rule of the binary form. For example, 84 00 spells code 4 in two bytes
  // where one is enough, and 35 05 promises five bytes of name but has three.
  const std::string cases[] = {
      "",
      "07",                  // unknown code
      "8400",                // non-minimal code
      "047f00",              // ip4 value cut short
      "060f",                // port cut short
      "35",                  // dns without a length
      "3505616263",          // dns shorter than its length
      "3500",                // empty dns name
      "3503612f62",          // '/' in a dns name
      "350361 0062",         // NUL in a dns name
      "a50302aabb",          // p2p value that is no multihash
      "a5031412" "1000000000000000000000000000000000",  // p2p with a short sha256 digest
      "047f000001ff",        // trailing partial code
  };
  for (std::string hex : cases) {
    // Spaces only make the rows easier to read. The loop variable is a copy, so the table itself
    // stays unchanged.
    std::erase(hex, ' ');
    SCOPED_TRACE(hex);
    EXPECT_FALSE(Multiaddr::FromBytes(FromHex(hex)));
  }
}

TEST(Multiaddr, SizeBoundHoldsForBothForms) {
  // p2p-circuit takes two bytes and twelve characters: the widest text per byte.
  std::string atLimit;
  // Two bytes per component, so kMaxBytes / 2 of them fill the limit exactly as long as kMaxBytes
  // is even.
  for (std::size_t i = 0; i < Multiaddr::kMaxBytes / 2; ++i) atLimit += "/p2p-circuit";
  const Multiaddr biggest = parse(atLimit);
  EXPECT_EQ(biggest.Bytes().size(), Multiaddr::kMaxBytes);
  EXPECT_TRUE(Multiaddr::FromBytes(biggest.Bytes()));
  // One more component is refused in text, and the same one as bytes a2 02 is refused in binary
  // below. The component is valid, so the size is the only thing wrong.
  EXPECT_FALSE(Multiaddr::Parse(atLimit + "/p2p-circuit"));
  Bytes tooBig = biggest.Bytes();
  tooBig.insert(tooBig.end(), {0xa2, 0x02});
  EXPECT_FALSE(Multiaddr::FromBytes(tooBig));
}

TEST(Multiaddr, EncapsulateAndDecapsulate) {
  const Multiaddr base = parse("/ip4/198.51.100.1/tcp/1234");
  EXPECT_EQ(parse("/ip4/198.51.100.1").Encapsulate(parse("/tcp/1234")), base);

  const std::string relay = std::string("/ip4/192.0.2.0/tcp/5002/p2p/") + kRelayId;
  const Multiaddr circuit = parse(relay + "/p2p-circuit/p2p/" + kTargetId);
  // Decapsulate cuts at the last match and drops everything after it. The circuit address holds
  // two p2p parts, and only the target's is removed. Given a whole address, the value has to match
  // too, so /tcp/999 leaves /tcp/1234 in place.
  const struct {
    Multiaddr result;
    std::string expected;
  } cases[] = {
      {base.Decapsulate(Protocol::Tcp), "/ip4/198.51.100.1"},
      {base.Decapsulate(parse("/tcp/1234")), "/ip4/198.51.100.1"},
      {base.Decapsulate(parse("/tcp/999")), "/ip4/198.51.100.1/tcp/1234"},
      {base.Decapsulate(Protocol::Udp), "/ip4/198.51.100.1/tcp/1234"},
      {base.Decapsulate(Protocol::Ip4), ""},
      {circuit.Decapsulate(Protocol::P2p), relay + "/p2p-circuit"},
      {circuit.Decapsulate(Protocol::P2pCircuit), relay},
      {circuit.Decapsulate(parse("/p2p-circuit")), relay},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.ToString(), c.expected);
  }
  // Cutting at the first component leaves an empty address, a state Parse does not produce because
  // it refuses empty text.
  EXPECT_TRUE(base.Decapsulate(Protocol::Ip4).Empty());
}

TEST(Multiaddr, ReadsValuesAndThePeerId) {
  const Multiaddr circuit = parse(std::string("/dns4/relay.example/tcp/5002/p2p/") + kRelayId +
                                  "/p2p-circuit/p2p/" + kTargetId);
  EXPECT_EQ(circuit.ValueForProtocol(Protocol::Dns4), "relay.example");
  EXPECT_EQ(circuit.ValueForProtocol(Protocol::Tcp), "5002");
  EXPECT_EQ(circuit.ValueForProtocol(Protocol::P2p), kRelayId);  // the first one
  // An empty value means the protocol is present but carries no data. For a protocol that is
  // absent, the next line expects no value at all.
  EXPECT_EQ(circuit.ValueForProtocol(Protocol::P2pCircuit), "");
  EXPECT_FALSE(circuit.ValueForProtocol(Protocol::Udp));
  // Unlike ValueForProtocol, which gives the first match, this yields the peer at the end of the
  // address, here the target behind the relay.
  EXPECT_EQ(circuit.PeerIdPart()->ToBase58(), kTargetId);
  // The relay's ID is still inside, but the address now ends in p2p-circuit, so it names no peer
  // of its own.
  EXPECT_FALSE(circuit.Decapsulate(Protocol::P2p).PeerIdPart());
  EXPECT_EQ(circuit.Components().size(), 5u);
  EXPECT_EQ(circuit.Components()[0].Name(), "dns4");
}

TEST(Multiaddr, ClassifiesAddresses) {
  const struct {
    const char* text;
    bool loopback, isPrivate, isPublic;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/1", true, false, false},
      {"/ip4/127.255.0.9", true, false, false},
      {"/ip6/::1/tcp/1", true, false, false},
      {"/ip6/::ffff:127.0.0.1", true, false, false},
      {"/ip4/10.1.2.3", false, true, false},
      {"/ip4/172.16.0.1", false, true, false},
      {"/ip4/172.31.255.255", false, true, false},
      {"/ip4/172.32.0.1", false, false, true},
      {"/ip4/192.168.1.1", false, true, false},
      {"/ip4/169.254.3.4", false, true, false},
      {"/ip6/fe80::1", false, true, false},
      {"/ip6/fd00::1", false, true, false},
      {"/ip6/::ffff:192.168.0.1", false, true, false},
      {"/ip4/100.64.0.1", false, false, false},
      {"/ip4/0.0.0.0/tcp/1", false, false, false},
      {"/ip6/::/tcp/1", false, false, false},
      {"/ip4/224.0.0.251", false, false, false},
      {"/ip4/255.255.255.255", false, false, false},
      {"/ip6/ff02::1", false, false, false},
      {"/ip4/8.8.8.8/tcp/53", false, false, true},
      {"/ip6/2606:4700::1111", false, false, true},
      {"/dns4/localhost/tcp/1", true, false, false},
      {"/dns/node.LOCALHOST", true, false, false},
      {"/dns/printer.local", false, false, false},
      {"/dnsaddr/bootstrap.libp2p.io", false, false, true},
      {"/p2p-circuit", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Multiaddr address = parse(c.text);
    EXPECT_EQ(address.IsLoopback(), c.loopback);
    EXPECT_EQ(address.IsPrivate(), c.isPrivate);
    EXPECT_EQ(address.IsPublic(), c.isPublic);
  }
}

TEST(Multiaddr, ConvertsTcpEndpoints) {
  const struct {
    ip::tcp::endpoint endpoint;
    const char* text;
  } cases[] = {
      {{ip::make_address("127.0.0.1"), 4001}, "/ip4/127.0.0.1/tcp/4001"},
      {{ip::make_address("2001:db8::5"), 443}, "/ip6/2001:db8::5/tcp/443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Multiaddr::FromTcpEndpoint(c.endpoint).ToString(), c.text);
    // The way back must give an equal endpoint, so neither the address nor the port may be lost in
    // the text.
    EXPECT_EQ(parse(c.text).ToTcpEndpoint().value(), c.endpoint);
  }
  // A dual-stack socket reports IPv4 peers as mapped IPv6.
  EXPECT_EQ(Multiaddr::FromTcpEndpoint({ip::make_address("::ffff:10.0.0.2"), 80}).ToString(),
            "/ip4/10.0.0.2/tcp/80");
  // A peer ID at the end does not stand in the way of an endpoint; it is simply left out.
  EXPECT_EQ(parse(std::string("/ip4/10.0.0.2/tcp/80/p2p/") + kRelayId).ToTcpEndpoint().value(),
            ip::tcp::endpoint(ip::make_address("10.0.0.2"), 80));

  // These parse as addresses but name no TCP endpoint to dial directly: the transport is wrong, a
  // host name would need resolving, the IP or port is missing, or a relay follows.
  for (const char* text : {"/ip4/1.2.3.4/udp/80", "/dns4/example.com/tcp/80", "/tcp/80",
                           "/ip4/1.2.3.4/tcp/80/p2p-circuit", "/ip4/1.2.3.4"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse(text).ToTcpEndpoint());
  }
}

TEST(Multiaddr, ConvertsQuicEndpoints) {
  EXPECT_EQ(Multiaddr::FromQuicEndpoint({ip::make_address("::ffff:10.0.0.2"), 4001}).ToString(),
            "/ip4/10.0.0.2/udp/4001/quic-v1");
  EXPECT_EQ(Multiaddr::FromQuicEndpoint({ip::make_address("2001:db8::5"), 443}).ToString(),
            "/ip6/2001:db8::5/udp/443/quic-v1");
  // As with TCP, a trailing peer ID is accepted and left out.
  EXPECT_EQ(parse(std::string("/ip6/::1/udp/9/quic-v1/p2p/") + kRelayId).ToQuicEndpoint().value(),
            ip::udp::endpoint(ip::make_address("::1"), 9));
  // Plain UDP is not enough: without quic-v1 after the port there is no QUIC endpoint.
  for (const char* text : {"/ip4/1.2.3.4/udp/80", "/ip4/1.2.3.4/tcp/80", "/dns4/example.com/udp/80/quic-v1",
                           "/ip4/1.2.3.4/udp/80/quic-v1/p2p-circuit"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse(text).ToQuicEndpoint());
  }
}

TEST(Multiaddr, BuildsFromCheckedComponents) {
  // Values are given in their binary form, so the port is big-endian: 0x0f * 256 + 0xa1 = 3840 +
  // 161 = 4001.
  auto built = Multiaddr::FromComponents(
      {{Protocol::Ip4, {192, 0, 2, 1}}, {Protocol::Udp, {0x0f, 0xa1}}, {Protocol::QuicV1, {}}});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->ToString(), "/ip4/192.0.2.1/udp/4001/quic-v1");
  // The refusals in turn: an IPv4 value of three bytes, data for a protocol that takes none, bytes
  // that form no peer ID, an unknown code, and an empty list.
  EXPECT_FALSE(Multiaddr::FromComponents({{Protocol::Ip4, {1, 2, 3}}}));
  EXPECT_FALSE(Multiaddr::FromComponents({{Protocol::QuicV1, {1}}}));
  EXPECT_FALSE(Multiaddr::FromComponents({{Protocol::P2p, {1, 2}}}));
  EXPECT_FALSE(Multiaddr::FromComponents({{static_cast<Protocol>(0x07), {}}}));
  EXPECT_FALSE(Multiaddr::FromComponents({}));
  // Loose components with bad values print nothing rather than misread memory.
  EXPECT_EQ((Multiaddr::Component{Protocol::Ip6, {1, 2}}.ValueText()), "");
  // The prefix is consistent with the data, one digest byte announced and one present, but a
  // SHA-256 digest has 32.
  EXPECT_EQ((Multiaddr::Component{Protocol::P2p, {0x12, 0x01, 0xaa}}.ValueText()), "");
  EXPECT_EQ((Multiaddr::Component{static_cast<Protocol>(0x07), {}}.Name()), "");

  // The set keeps one element only if hash and equality agree, so an address built from components
  // must be indistinguishable from the same one parsed from text.
  const std::unordered_set<Multiaddr> set{*built, parse("/ip4/192.0.2.1/udp/4001/quic-v1")};
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace p2p
