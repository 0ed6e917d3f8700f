// ReadLastIdentify: the reader that drops the stream after the message takes
// whatever has arrived at once, and must still put a message together from
// pieces and refuse what ReadIdentify refuses.
#include <gtest/gtest.h>

#include <optional>

#include "hex.hpp"
#include "p2p/multiformats/varint.hpp"
#include "p2p/protocols/identify.hpp"
#include "support/pipe_rig.hpp"

namespace p2p::protocols {
namespace {

using Rig = testing::PipeRig;
using test::FromHex;

// Puts the length before the body as a varint: a 5-byte message becomes 05 and then its five
// bytes.
Bytes framed(const Bytes& message) {
  Bytes out = multiformats::EncodeVarint(message.size());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// Writes each piece separately, then closes when asked.
asio::awaitable<void> sendPieces(ByteStream& stream, std::vector<Bytes> pieces, bool closeAfter) {
  // The pieces are a by-value parameter, so they live in the coroutine frame and each buffer stays
  // valid while its Write is suspended.
  for (const auto& piece : pieces) {
    const ErrorCode ec = co_await stream.Write(asio::buffer(piece));
    EXPECT_FALSE(ec);
  }
  if (closeAfter) co_await stream.CloseWrite();
}

// The fixed seed gives the same key on every call, so two results differ only in how many
// protocols they list.
IdentifyInfo infoOfSize(std::size_t protocols) {
  IdentifyInfo info;
  info.agentVersion = "korvel/0.1.0";
  info.publicKey = crypto::PrivateKey::Ed25519FromSeed(Bytes(32, 7)).value().Public();
  info.listenAddrs = {Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001").value()};
  for (std::size_t i = 0; i < protocols; ++i) info.protocols.push_back("/korvel/protocol-number/" + std::to_string(i));
  return info;
}

// Copies the half-open range [from, to). Nothing checks the bounds, so callers must keep from <=
// to <= bytes.size().
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(IdentifyLastRead, PutsTheMessageTogetherHoweverItArrives) {
  const IdentifyInfo small = infoOfSize(3);
  const IdentifyInfo large = infoOfSize(200);  // several kilobytes: more than one read's worth
  const Bytes smallWire = framed(EncodeIdentify(small));
  const Bytes largeWire = framed(EncodeIdentify(large));
  // Guards the premise of the split cases. Each id has 24 characters plus its digits, so 200 of
  // them come to 5290 bytes before any framing.
  ASSERT_GT(largeWire.size(), 4096u);
  Bytes withTail = smallWire;
  withTail.push_back('!');
  // The large message is longer than 127 bytes, so its varint needs more than one byte and the cut
  // after byte 1 falls inside the prefix itself.
  const struct {
    const char* name;
    std::vector<Bytes> pieces;
    const IdentifyInfo& expected;
  } cases[] = {
      {"in one piece, with more after it", {withTail}, small},
      {"prefix split from the body", {slice(largeWire, 0, 1), slice(largeWire, 1, largeWire.size())}, large},
      {"body in pieces", {slice(largeWire, 0, 100), slice(largeWire, 100, 3000), slice(largeWire, 3000, largeWire.size())},
       large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::optional<Result<IdentifyInfo>> read;
    // The stream is left open, so the reader has to stop at the announced length and cannot lean
    // on end of stream.
    rig.Spawn(sendPieces(*rig.dialer, c.pieces, false));
    rig.Spawn(read, ReadLastIdentify(*rig.listener));
    rig.Run();
    ASSERT_TRUE(read);
    ASSERT_TRUE(*read) << read->error().message;
    EXPECT_EQ(**read, c.expected);
  }
}

// Each bad frame must fail promptly; the peer closes only when told to.
TEST(IdentifyLastRead, RefusesBadFrames) {
  // The truncated and empty inputs are valid beginnings, so only a close can show that they are
  // incomplete. The others are wrong as they stand: 8000 spells zero in two bytes, and the
  // malformed body is framed correctly but holds a field that claims five bytes and has three.
  const struct {
    const char* name;
    Bytes input;
    bool closeAfter;
  } cases[] = {
      {"length above the limit", multiformats::EncodeVarint(kMaxIdentifyMessageBytes + 1), false},
      {"endless length prefix", FromHex("ffffffffff"), false},
      {"non-minimal length prefix", FromHex("8000"), false},
      {"truncated body", FromHex("0a0a05"), true},
      {"nothing at all", {}, true},
      {"malformed body", framed(FromHex("0a05616263")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::optional<Result<IdentifyInfo>> read;
    rig.Spawn(sendPieces(*rig.dialer, {c.input}, c.closeAfter));
    rig.Spawn(read, ReadLastIdentify(*rig.listener));
    rig.Run();
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
  }
}

}  // namespace
}  // namespace p2p::protocols
