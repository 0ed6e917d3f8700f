/*
 * Checks the identify messages and the ping protocol, first as plain encoding and decoding and
 * then over an in-memory stream pair. The stream tests share one pattern: spawn coroutines on the
 * rig's dialer and listener ends, call Run, and only then look at the results they left in local
 * variables. An optional that is still empty after Run means its coroutine did not finish, so
 * tests assert on it before reading the value. Refusals are tested with handmade protobuf messages
 * and raw bytes, which can break rules that the encoder's own output would keep.
 */
#include "p2p/protocols/identify.hpp"

#include <gtest/gtest.h>

#include "support/pipe_rig.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "hex.hpp"
#include "p2p/multiformats/varint.hpp"
#include "p2p/net/memory_pipe.hpp"
#include "p2p/proto/identify.pb.h"
#include "p2p/protocols/ping.hpp"

namespace p2p::protocols {
namespace {

using p2p::ByteStream;
using p2p::ErrorCode;
using test::FromHex;

constexpr auto kTestTimeout = testing::PipeRig::kTimeout;

using Rig = testing::PipeRig;

// Takes the bytes by value so that the buffer lives in the coroutine frame until Write completes,
// even when the caller passed a temporary.
asio::awaitable<void> send(ByteStream& stream, Bytes bytes, bool closeAfter = false) {
  const ErrorCode ec = co_await stream.Write(asio::buffer(bytes));
  EXPECT_FALSE(ec);
  if (closeAfter) co_await stream.CloseWrite();
}

// Reads size bytes; the error code tells how reading ended.
asio::awaitable<std::pair<ErrorCode, Bytes>> receive(ByteStream& stream, std::size_t size) {
  // The vector comes back at its full size even when reading failed, so the error code has to be
  // checked before the bytes mean anything.
  Bytes out(size);
  const ErrorCode ec = co_await p2p::ReadExactly(stream, asio::buffer(out));
  co_return std::pair{ec, out};
}

Bytes framed(const Bytes& message) {
  Bytes out = multiformats::EncodeVarint(message.size());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// Goes through protobuf directly and not through EncodeIdentify, so a test can build messages with
// unknown, oversized or broken contents.
Bytes serialize(const pb::Identify& message) {
  const std::string wire = message.SerializeAsString();
  return Bytes(wire.begin(), wire.end());
}

Multiaddr addr(std::string_view text) { return Multiaddr::Parse(text).value(); }

std::string addrBytes(std::string_view text) {
  const Bytes bytes = addr(text).Bytes();
  return std::string(bytes.begin(), bytes.end());
}

// The key is freshly generated, so two calls never give equal infos; a test must keep one result
// and compare against that.
IdentifyInfo sampleInfo() {
  IdentifyInfo info;
  info.protocolVersion = "/korvel/1.0.0";
  info.agentVersion = "korvel/0.1.0";
  info.publicKey = crypto::PrivateKey::GenerateEd25519().Public();
  info.listenAddrs = {addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip6/::1/tcp/4001"), addr("/dns4/example.org/tcp/443")};
  info.observedAddr = addr("/ip4/198.51.100.7/tcp/52000");
  info.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0", "/korvel/kad/1.0.0"};
  return info;
}

TEST(Identify, RoundTripsEveryField) {
  const IdentifyInfo info = sampleInfo();
  EXPECT_EQ(DecodeIdentify(EncodeIdentify(info)).value(), info);
  // Nothing set encodes to nothing, and a push may be that empty.
  EXPECT_TRUE(EncodeIdentify({}).empty());
  EXPECT_EQ(DecodeIdentify({}).value(), IdentifyInfo{});
}

// One varint-prefixed message each way, and the bytes after it stay in the
// stream.
TEST(Identify, TravelsLengthPrefixedOverAStream) {
  const IdentifyInfo info = sampleInfo();
  const Bytes expected = framed(EncodeIdentify(info));
  // The extra byte sits directly behind the message. A reader that takes more than the announced
  // length would swallow it, and the later read of one byte would show that.
  Bytes withTail = expected;
  withTail.push_back('!');

  Rig rig;
  std::optional<Result<IdentifyInfo>> read;
  std::optional<std::pair<ErrorCode, Bytes>> tail;
  std::optional<ErrorCode> written;
  std::optional<std::pair<ErrorCode, Bytes>> wire;
  // Both directions run in the same Run: the dialer sends a message and reads one, while the
  // listener reads one and writes its own.
  rig.Spawn(send(*rig.dialer, withTail));
  rig.Spawn(read, ReadIdentify(*rig.listener));
  rig.Spawn(written, WriteIdentify(*rig.listener, info));
  rig.Spawn(wire, receive(*rig.dialer, expected.size()));
  rig.Run();
  ASSERT_TRUE(read && written && wire);
  EXPECT_EQ(read->value(), info);
  EXPECT_FALSE(*written);
  EXPECT_EQ(wire->second, expected);

  // An io_context that has run out of work stays stopped, and running it again would return at
  // once without the restart.
  rig.io.restart();
  // The tail is read in a second round so that it cannot compete with ReadIdentify for the same
  // bytes.
  rig.Spawn(tail, receive(*rig.listener, 1));
  rig.Run();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->second, Bytes{'!'});
}

TEST(Identify, IgnoresUnknownFieldsAndAddressesItCannotParse) {
  pb::Identify message;
  message.set_agentversion("other/2.0");
  // Only this first address of the three can be parsed. The next one contains a zero byte, so it
  // is built with its explicit length of 11; as a plain C string it would end after two bytes.
  message.add_listenaddrs(addrBytes("/ip4/192.0.2.1/tcp/4001"));
  // /ip4/192.0.2.1/udp/4001/quic: a protocol code we do not know.
  message.add_listenaddrs(std::string("\x04\xc0\x00\x02\x01\x91\x02\x0f\xa1\xcc\x03", 11));
  message.add_listenaddrs("garbage");
  // Both bytes have the varint continuation bit set, so the protocol code never ends and the
  // address cannot be parsed.
  message.set_observedaddr("\xff\xff");
  message.set_signedpeerrecord("an envelope we do not read");
  Bytes bytes = serialize(message);
  // Field 99 as a varint, field 100 as bytes.
  const Bytes unknownFields = FromHex("980601a2060362797a");
  // Protobuf fields may simply be appended to a serialized message. The tag 98 06 is 24 + 6 * 128
  // = 792, which is field 99 with wire type 0.
  bytes.insert(bytes.end(), unknownFields.begin(), unknownFields.end());

  auto info = DecodeIdentify(bytes);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->agentVersion, "other/2.0");
  // An unreadable listen address is dropped on its own and leaves the rest of the message usable;
  // an unreadable observed address counts as absent.
  EXPECT_EQ(info->listenAddrs, std::vector<Multiaddr>{addr("/ip4/192.0.2.1/tcp/4001")});
  EXPECT_FALSE(info->observedAddr);
}

TEST(Identify, RefusesMessagesPastItsBounds) {
  auto withAddrs = [](std::size_t count) {
    pb::Identify m;
    // The same address is repeated, so the limit is shown to count entries and not distinct
    // addresses.
    for (std::size_t i = 0; i < count; ++i) m.add_listenaddrs(addrBytes("/ip4/10.0.0.1/tcp/4001"));
    return m;
  };
  auto withProtocols = [](std::size_t count, std::size_t size) {
    pb::Identify m;
    // Builds an id of exactly size bytes, a slash followed by filler. The size must be at least 1,
    // because the first character is overwritten.
    std::string id(size, 'p');
    id[0] = '/';
    for (std::size_t i = 0; i < count; ++i) m.add_protocols(id);
    return m;
  };
  auto with = [](std::function<void(pb::Identify&)> edit) {
    pb::Identify m;
    edit(m);
    return m;
  };
  // Each numeric limit appears twice, once exactly at the bound and once a single step above, so
  // an off-by-one in either direction fails a row. These messages carry no length prefix, because
  // DecodeIdentify takes the bare body.
  const struct {
    const char* name;
    Bytes message;
    bool accepted;
  } cases[] = {
      {"most listen addresses", serialize(withAddrs(kMaxIdentifyListenAddrs)), true},
      {"too many listen addresses", serialize(withAddrs(kMaxIdentifyListenAddrs + 1)), false},
      {"most protocols", serialize(withProtocols(kMaxIdentifyProtocols, 8)), true},
      {"too many protocols", serialize(withProtocols(kMaxIdentifyProtocols + 1, 8)), false},
      {"longest protocol", serialize(withProtocols(1, kMaxIdentifyProtocolBytes)), true},
      {"protocol too long", serialize(withProtocols(1, kMaxIdentifyProtocolBytes + 1)), false},
      {"empty protocol", serialize(with([](auto& m) { m.add_protocols(""); })), false},
      {"protocol with newline", serialize(with([](auto& m) { m.add_protocols("/a\n/b"); })), false},
      {"bad public key", serialize(with([](auto& m) { m.set_publickey("\x08\x01"); })), false},
      {"message too large", serialize(with([](auto& m) { m.set_agentversion(std::string(70000, 'a')); })), false},
      {"malformed protobuf", FromHex("0a05616263"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = DecodeIdentify(c.message);
    // The error may be read only when there is no value, hence the conditional: a row that is
    // wrongly accepted has no error to print.
    EXPECT_EQ(info.has_value(), c.accepted) << (info ? "" : info.error().message);
  }
}

// Each bad frame must fail promptly; the peer closes only when told to.
TEST(Identify, ReadRefusesBadFrames) {
  // The oversized length comes without a body and without a close, so it has to be refused from
  // the prefix alone; waiting for the body would hang.
  const struct {
    const char* name;
    Bytes input;
    bool closeAfter;
  } cases[] = {
      {"length above the limit", multiformats::EncodeVarint(kMaxIdentifyMessageBytes + 1), false},
      {"endless length prefix", FromHex("ffffffffff"), false},
      {"truncated body", FromHex("0a0a05"), true},
      {"nothing at all", {}, true},
      {"malformed body", framed(FromHex("0a05616263")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::optional<Result<IdentifyInfo>> read;
    rig.Spawn(send(*rig.dialer, c.input, c.closeAfter));
    rig.Spawn(read, ReadIdentify(*rig.listener));
    rig.Run();
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
  }
}

TEST(Identify, KeyMustBelongToThePeer) {
  IdentifyInfo info = sampleInfo();
  const PeerId owner = PeerId::FromPublicKey(*info.publicKey);
  const PeerId stranger = PeerId::FromPublicKey(crypto::PrivateKey::GenerateEd25519().Public());
  EXPECT_TRUE(IdentifyKeyMatches(info, owner));
  EXPECT_FALSE(IdentifyKeyMatches(info, stranger));
  // With no key in the message there is nothing to contradict the peer's identity, so even the
  // stranger matches.
  info.publicKey.reset();
  EXPECT_TRUE(IdentifyKeyMatches(info, stranger));
}

TEST(Ping, MeasuresRoundTripsUntilTheDialerCloses) {
  Rig rig;
  bool served = false;
  std::vector<Result<std::chrono::microseconds>> rtts;
  std::optional<std::pair<ErrorCode, Bytes>> afterClose;
  rig.Spawn(ServePing(*rig.listener), &served);
  rig.Spawn([&]() -> asio::awaitable<void> {
    // One coroutine sends all pings, so each starts only after the previous echo has arrived.
    for (int i = 0; i < 3; ++i) rtts.push_back(co_await PingOnce(*rig.dialer));
    co_await rig.dialer->CloseWrite();
    // After the dialer closes, the server ends its own side cleanly, which reads as end of file.
    // The limit tests below expect a reset instead.
    afterClose = co_await receive(*rig.dialer, 1);
  });
  rig.Run();
  ASSERT_EQ(rtts.size(), 3u);
  for (const auto& rtt : rtts) {
    ASSERT_TRUE(rtt) << rtt.error().message;
    // A round trip through memory can take less than a microsecond and count as zero.
    EXPECT_GE(rtt->count(), 0);
  }
  EXPECT_TRUE(served);
  ASSERT_TRUE(afterClose);
  EXPECT_EQ(afterClose->first, asio::error::eof);
}

// Servers that misbehave, each given the dialer's 32 bytes.
TEST(Ping, FailsWithoutTheRightEcho) {
  using Server = std::function<asio::awaitable<void>(ByteStream&)>;
  // The exact error text tells the three failures apart. The silent server asks for one byte more
  // than a ping sends, so it keeps waiting and never answers.
  const struct {
    const char* name;
    Server server;
    std::string error;
  } cases[] = {
      {"wrong bytes",
       [](ByteStream& s) -> asio::awaitable<void> {
         auto [ec, payload] = co_await receive(s, kPingPayloadBytes);
         // Flips a single bit and keeps the length, so only a comparison of the contents can
         // notice.
         payload[7] ^= 1;
         co_await send(s, payload);
       },
       "ping: echo does not match"},
      {"short echo then close",
       [](ByteStream& s) -> asio::awaitable<void> {
         auto [ec, payload] = co_await receive(s, kPingPayloadBytes);
         // One byte short, followed by a close, so the dialer meets end of file while still
         // waiting for the last byte.
         payload.resize(kPingPayloadBytes - 1);
         co_await send(s, payload, true);
       },
       "ping: End of file"},
      {"silence", [](ByteStream& s) -> asio::awaitable<void> { co_await receive(s, kPingPayloadBytes + 1); },
       "ping: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::optional<Result<std::chrono::microseconds>> rtt;
    rig.Spawn(c.server(*rig.listener));
    // The short limit matters for the silent server only; the other two fail as soon as their
    // answer or close arrives.
    rig.Spawn(rtt, PingOnce(*rig.dialer, std::chrono::milliseconds(100)));
    rig.Run();
    ASSERT_TRUE(rtt);
    ASSERT_FALSE(*rtt);
    EXPECT_EQ(rtt->error().message, c.error);
  }
}

TEST(Ping, ServerStopsAtItsLimits) {
  {
    SCOPED_TRACE("ping count");
    Rig rig;
    bool served = false;
    std::vector<Result<std::chrono::microseconds>> rtts;
    // The time limit is as long as the test's own, so the count of two is what ends the server
    // here.
    rig.Spawn(ServePing(*rig.listener, {.maxPings = 2, .maxDuration = kTestTimeout}), &served);
    rig.Spawn([&]() -> asio::awaitable<void> {
      // A failed ping also adds an entry, so there are three results although only two succeed.
      for (int i = 0; i < 3; ++i) rtts.push_back(co_await PingOnce(*rig.dialer));
    });
    rig.Run();
    ASSERT_EQ(rtts.size(), 3u);
    EXPECT_TRUE(rtts[0] && rtts[1]);
    EXPECT_FALSE(rtts[2]);
    EXPECT_TRUE(served);
  }
  {
    SCOPED_TRACE("time");
    Rig rig;
    bool served = false;
    std::optional<std::pair<ErrorCode, Bytes>> seen;
    // The dialer sends nothing, so the count of ten is out of reach and only the 50 ms can end the
    // server.
    rig.Spawn(ServePing(*rig.listener, {.maxPings = 10, .maxDuration = std::chrono::milliseconds(50)}), &served);
    rig.Spawn(seen, receive(*rig.dialer, 1));
    const auto start = std::chrono::steady_clock::now();
    rig.Run();
    // Finishing before the rig's timeout shows that the server stopped by its own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kTestTimeout);
    EXPECT_TRUE(served);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->first, asio::error::connection_reset);
  }
  {
    SCOPED_TRACE("partial payload");
    Rig rig;
    bool served = false;
    std::optional<std::pair<ErrorCode, Bytes>> seen;
    rig.Spawn(ServePing(*rig.listener), &served);
    // Ten bytes are less than one payload. Closing in the middle of a ping is an error, not a
    // clean goodbye, so the dialer sees a reset where a close between pings gives end of file.
    rig.Spawn(send(*rig.dialer, Bytes(10, 7), true));
    rig.Spawn(seen, receive(*rig.dialer, 1));
    rig.Run();
    EXPECT_TRUE(served);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->first, asio::error::connection_reset);
  }
}

}  // namespace
}  // namespace p2p::protocols
