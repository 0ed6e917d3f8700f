/*
 * Exercises multistream-select at two levels: the message codec on plain byte buffers, then
 * negotiation between a dialer and a listener running as coroutines over an in-memory pair of
 * streams. A negotiation test spawns its coroutines on a Rig, calls Run and then inspects
 * optionals that are filled when a coroutine finishes, so an empty one means that side was still
 * waiting. Where one side is played by hand, raw messages built with msg and cat are written to
 * its end of the pipe. Data the coroutines refer to has to outlive the call to Run.
 */
#include "p2p/net/multistream.hpp"

#include <gtest/gtest.h>

#include "support/pipe_rig.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "hex.hpp"
#include "p2p/multiformats/varint.hpp"
#include "p2p/net/memory_pipe.hpp"

namespace p2p::net {
namespace {

using test::FromHex;
using test::ToHex;


using Rig = testing::PipeRig;

Bytes msg(std::string_view text) {
  Bytes out;
  AppendMultistreamMessage(out, text);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Bytes kHeader = msg(kMultistreamProtocol);

// The bytes are taken by value so that the coroutine frame owns them while the write is suspended;
// callers can pass a temporary from cat. The stream is held by reference and must outlive the
// coroutine.
asio::awaitable<void> send(ByteStream& stream, Bytes bytes) {
  const ErrorCode ec = co_await stream.Write(asio::buffer(bytes));
  EXPECT_FALSE(ec);
}

asio::awaitable<std::string> receive(ByteStream& stream, std::size_t size) {
  std::string out(size, '\0');
  const ErrorCode ec = co_await ReadExactly(stream, asio::buffer(out));
  EXPECT_FALSE(ec);
  co_return out;
}

// A raw peer's view of one message, read with the public decoder.
asio::awaitable<std::string> receiveMessage(ByteStream& stream, std::size_t maxBytes = kMaxMultistreamMessageBytes) {
  // Starting empty makes the decoder ask for the length first. Reading no more than it asks for
  // leaves the next message in the stream for the next call.
  Bytes buffer;
  for (;;) {
    auto decoded = DecodeMultistreamMessage(buffer, maxBytes);
    if (!decoded) {
      ADD_FAILURE() << decoded.error().message;
      co_return std::string{};
    }
    if (decoded->moreBytes == 0) co_return decoded->body;
    // For "na" the length byte 03 is already held and three bytes are missing: the buffer grows to
    // 4, and the read below lands at offset 1, behind what was kept.
    buffer.resize(buffer.size() + decoded->moreBytes);
    const ErrorCode ec = co_await ReadExactly(stream, asio::buffer(buffer) + (buffer.size() - decoded->moreBytes));
    if (ec) {
      ADD_FAILURE() << ec.message();
      co_return std::string{};
    }
  }
}

// The list is moved into the returned predicate, which therefore owns it and can be kept by a
// coroutine after the caller's argument is gone. Names match exactly, with no prefix or version
// rules.
std::function<bool(std::string_view)> supporting(std::vector<std::string> protocols) {
  return [protocols = std::move(protocols)](std::string_view p) {
    return std::ranges::find(protocols, p) != protocols.end();
  };
}

TEST(MultistreamCodec, MessagesAreLengthPrefixedLines) {
  // The length counts the final newline: two letters and 0a make 3. The header has 18 characters,
  // so its length is 19, or 13 in hex.
  EXPECT_EQ(ToHex(msg("na")), "036e610a");
  EXPECT_EQ(ToHex(msg("ls")), "036c730a");
  EXPECT_EQ(ToHex(kHeader), "132f6d756c746973747265616d2f312e302e300a");
}

TEST(MultistreamCodec, DecoderAsksForExactlyTheMissingBytes) {
  // 199 characters and the newline make 200, which no longer fits the seven bits of a one-byte
  // varint.
  const std::string longId = "/" + std::string(198, 'x');
  const Bytes longMessage = msg(longId);  // a length of 200 takes two bytes
  ASSERT_EQ(ToHex(ByteView(longMessage).first(2)), "c801");
  // A second message follows the first, so a decoder that asked for too much would be fed part of
  // it and miss the expected sizes instead of running out of input.
  const Bytes trailing = cat({longMessage, msg("/next")});

  // Feeding exactly what the decoder asks for must land on the message end.
  Bytes fed;
  std::vector<std::size_t> asked;
  for (;;) {
    auto decoded = DecodeMultistreamMessage(fed);
    ASSERT_TRUE(decoded) << decoded.error().message;
    if (decoded->moreBytes == 0) {
      EXPECT_EQ(decoded->body, longId);
      EXPECT_EQ(decoded->size, longMessage.size());
      break;
    }
    asked.push_back(decoded->moreBytes);
    fed.insert(fed.end(), trailing.begin() + static_cast<std::ptrdiff_t>(fed.size()),
               trailing.begin() + static_cast<std::ptrdiff_t>(fed.size() + decoded->moreBytes));
  }
  // The first byte, c8, has its continuation bit set, so one more is asked for; 01 completes the
  // length 200, and then the whole body is asked for at once.
  EXPECT_EQ(asked, (std::vector<std::size_t>{1, 1, 200}));
  EXPECT_EQ(fed.size(), longMessage.size());
}

TEST(MultistreamCodec, DecoderRefusesMalformedMessages) {
  // These must end in an error, not in a request for more bytes. 036e6178 has the right length but
  // 78 in place of the newline, 8300 spells 3 in two bytes where one would do, and ffff still
  // announces another length byte after two.
  const struct {
    const char* name;
    Bytes input;
  } cases[] = {
      {"zero length", FromHex("00")},
      {"no final newline", FromHex("036e6178")},
      {"non-minimal length", FromHex("830000")},
      {"length above the limit", multiformats::EncodeVarint(kMaxMultistreamMessageBytes + 1)},
      {"length prefix too long", FromHex("ffff")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeMultistreamMessage(c.input));
  }
  // The list bound is separate and larger.
  auto large = DecodeMultistreamMessage(multiformats::EncodeVarint(5000), kMaxMultistreamListBytes);
  // Just the length has been given, so success here means the decoder accepts 5000 under the list
  // bound and now wants the whole body.
  ASSERT_TRUE(large);
  EXPECT_EQ(large->moreBytes, 5000u);
}

TEST(MultistreamCodec, ListRoundTripsAndStaysBounded) {
  // An id with a newline inside cannot be sent as a line. The encoder is expected to leave it out
  // and keep its neighbours, not to give up on the list.
  const std::vector<std::string> protocols = {"/ipfs/kad/1.0.0", "/ipfs/ping/1.0.0", "bad\nid", "/ipfs/id/1.0.0"};
  const Bytes encoded = EncodeMultistreamList(protocols);
  auto outer = DecodeMultistreamMessage(encoded, kMaxMultistreamListBytes);
  ASSERT_TRUE(outer && outer->moreBytes == 0);
  EXPECT_EQ(encoded.back(), '\n');
  EXPECT_EQ(DecodeMultistreamList(outer->body).value(),
            (std::vector<std::string>{"/ipfs/kad/1.0.0", "/ipfs/ping/1.0.0", "/ipfs/id/1.0.0"}));

  // An empty list is still a message: a length of 1 and the newline that closes it.
  const Bytes empty = EncodeMultistreamList({});
  EXPECT_EQ(ToHex(empty), "010a");

  // Each entry takes 504 bytes: 501 characters, a newline and a two-byte length. All 500 would
  // need 252000, so the encoder has to drop some to stay within the bound the decoder is given
  // below.
  const std::vector<std::string> many(500, "/" + std::string(500, 'p'));
  const Bytes capped = EncodeMultistreamList(many);
  auto cappedOuter = DecodeMultistreamMessage(capped, kMaxMultistreamListBytes);
  ASSERT_TRUE(cappedOuter && cappedOuter->moreBytes == 0);
  auto kept = DecodeMultistreamList(cappedOuter->body);
  ASSERT_TRUE(kept);
  // The lower limit catches an encoder that cuts far too early, the upper one an encoder that does
  // not cut.
  EXPECT_GT(kept->size(), 100u);
  EXPECT_LT(kept->size(), many.size());

  // The first entry announces five bytes and has four. The second has the four it announces, so
  // its length is right and the byte ff is what must be refused.
  EXPECT_FALSE(DecodeMultistreamList("\x05/abc"));      // truncated entry
  EXPECT_FALSE(DecodeMultistreamList("\x04/a\xff\n"));  // not UTF-8
}

TEST(MultistreamNegotiation, AgreesOnTheFirstProtocolBothSupport) {
  // The dialer's order decides. In the first case both sides know both protocols and the listener
  // names /b/1 first, yet /a/1 is agreed because it was proposed first.
  const struct {
    const char* name;
    std::vector<std::string> proposed;
    std::vector<std::string> supported;
    std::optional<std::string> agreed;
  } cases[] = {
      {"first proposal taken", {"/a/1", "/b/1"}, {"/b/1", "/a/1"}, "/a/1"},
      {"na then success", {"/a/1", "/b/1", "/c/1"}, {"/c/1", "/b/1"}, "/b/1"},
      {"nothing in common", {"/a/1", "/b/1"}, {"/c/1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::optional<Result<std::string>> dialed;
    std::optional<Result<std::string>> listened;
    rig.Spawn(dialed, [&]() -> asio::awaitable<Result<std::string>> {
      auto result = co_await SelectOneOf(*rig.dialer, c.proposed);
      // Without the reset the listener would go on waiting for another proposal, its result would
      // stay empty, and the assertion after Run would fail in the case with nothing in common.
      if (!result) rig.dialer->Reset();  // a failed dialer abandons the stream
      co_return result;
    });
    rig.Spawn(listened, Negotiate(*rig.listener, supporting(c.supported)));
    rig.Run();
    ASSERT_TRUE(dialed && listened);
    if (c.agreed) {
      ASSERT_TRUE(*dialed) << dialed->error().message;
      ASSERT_TRUE(*listened) << listened->error().message;
      EXPECT_EQ(**dialed, *c.agreed);
      EXPECT_EQ(**listened, *c.agreed);
    } else {
      ASSERT_FALSE(*dialed);
      EXPECT_EQ(dialed->error().message, "multistream: no protocol in common");
      EXPECT_FALSE(*listened);
    }
  }
}

TEST(MultistreamNegotiation, ListenerAnswersLs) {
  Rig rig;
  const std::vector<std::string> offered = {"/a/1", "/b/1"};
  const Bytes request = cat({kHeader, msg("ls")});
  std::optional<Result<std::string>> listened;
  rig.Spawn(listened, Negotiate(*rig.listener, supporting({"/b/1"}), [&] { return offered; }));
  rig.Spawn([&]() -> asio::awaitable<void> {
    co_await send(*rig.dialer, request);
    const std::string header = co_await receiveMessage(*rig.dialer);
    EXPECT_EQ(header, kMultistreamProtocol);
    // The list is read under its own, larger bound, unlike the header and the echo.
    const std::string list = co_await receiveMessage(*rig.dialer, kMaxMultistreamListBytes);
    EXPECT_EQ(DecodeMultistreamList(list).value(), offered);
    // Asking for the list does not end the negotiation: the listener must still take a proposal on
    // the same stream and echo it.
    co_await send(*rig.dialer, msg(offered[1]));
    const std::string echo = co_await receiveMessage(*rig.dialer);
    EXPECT_EQ(echo, offered[1]);
  });
  rig.Run();
  ASSERT_TRUE(listened);
  EXPECT_EQ(listened->value(), "/b/1");
}

TEST(MultistreamNegotiation, LsWithoutAListGetsNa) {
  Rig rig;
  std::optional<Result<std::string>> listened;
  rig.Spawn(listened, Negotiate(*rig.listener, supporting({"/b/1"})));
  // The three messages go out in one write, and the answers are compared byte for byte, lengths
  // and newlines included. An unanswerable "ls" gets "na" like an unsupported protocol, and the
  // proposal behind it is still handled.
  const Bytes request = cat({kHeader, msg("ls"), msg("/b/1")});
  const Bytes expected = cat({kHeader, msg("na"), msg("/b/1")});
  rig.Spawn([&]() -> asio::awaitable<void> {
    co_await send(*rig.dialer, request);
    const std::string answers = co_await receive(*rig.dialer, expected.size());
    EXPECT_EQ(answers, std::string(expected.begin(), expected.end()));
  });
  rig.Run();
  ASSERT_TRUE(listened);
  EXPECT_EQ(listened->value(), "/b/1");
}

// The listener's header must not wait for a proposal: a dialer that reads
// it before proposing would otherwise deadlock. Header and proposal then
// arrive in separate writes.
TEST(MultistreamNegotiation, ListenerSendsItsHeaderFirst) {
  Rig rig;
  std::optional<Result<std::string>> listened;
  rig.Spawn(listened, Negotiate(*rig.listener, supporting({"/a/1"})));
  const std::string proposal = "/a/1";
  rig.Spawn([&]() -> asio::awaitable<void> {
    const std::string header = co_await receiveMessage(*rig.dialer);
    EXPECT_EQ(header, kMultistreamProtocol);
    co_await send(*rig.dialer, kHeader);
    co_await send(*rig.dialer, msg(proposal));
    const std::string echo = co_await receiveMessage(*rig.dialer);
    EXPECT_EQ(echo, proposal);
  });
  rig.Run();
  ASSERT_TRUE(listened);
  EXPECT_EQ(listened->value(), "/a/1");
}

// Whatever follows the last negotiation message belongs to the protocol
// after it, even when it arrives in the same write.
TEST(MultistreamNegotiation, LeavesTheBytesThatFollowInTheStream) {
  Rig rig;
  std::optional<Result<std::string>> listened;
  std::optional<std::string> listenerData;
  rig.Spawn(listened, Negotiate(*rig.listener, supporting({"/a/1"})));
  rig.Spawn(send(*rig.dialer, cat({kHeader, msg("/a/1"), test::ToBytes("dialer data")})));
  rig.Run();
  ASSERT_TRUE(listened);
  EXPECT_EQ(listened->value(), "/a/1");
  // The first Run ended because the io_context ran out of work, which leaves it stopped. Without
  // restart() the next Run would return at once and the read would never start.
  rig.io.restart();
  // The size is the exact length of "dialer data". Had Negotiate taken even one byte too many,
  // this read could not be filled.
  rig.Spawn(listenerData, receive(*rig.listener, 11));
  rig.Run();
  EXPECT_EQ(listenerData, "dialer data");

  // The dialer side, against a listener that answers before reading.
  Rig other;
  const std::vector<std::string> proposals = {"/a/1"};
  std::optional<Result<std::string>> dialed;
  std::optional<std::string> dialerData;
  other.Spawn(send(*other.listener, cat({kHeader, msg("/a/1"), test::ToBytes("listener data")})));
  other.Spawn(dialed, SelectOneOf(*other.dialer, proposals));
  other.Run();
  ASSERT_TRUE(dialed);
  EXPECT_EQ(dialed->value(), "/a/1");
  other.io.restart();
  other.Spawn(dialerData, receive(*other.dialer, 13));
  other.Run();
  EXPECT_EQ(dialerData, "listener data");
}

// Each case must fail promptly: the raw peer never closes unless told to, so
// a listener that waited for more would leave its result empty.
TEST(MultistreamNegotiation, ListenerRefusesBadInput) {
  // Reaching the limit is enough to be refused. This case does not close the stream, so a listener
  // that allowed one proposal more would wait for it and leave its result empty.
  Bytes tooMany = kHeader;
  for (std::size_t i = 0; i < kMaxMultistreamProposals; ++i) tooMany = cat({tooMany, msg("/nope")});
  // 052f612f3178 holds the five bytes it announces, "/a/1x", but the last is no newline. 052f61
  // announces five and brings two, so it can fail only once the stream closes. The bytes c0 af are
  // an overlong spelling of "/", which UTF-8 forbids.
  const struct {
    const char* name;
    Bytes input;
    bool closeAfter;
  } cases[] = {
      {"wrong header", msg("/multistream/2.0.0"), false},
      {"proposal before header", msg("/a/1"), false},
      {"oversized length", cat({kHeader, multiformats::EncodeVarint(5000)}), false},
      {"endless length prefix", cat({kHeader, FromHex("ffffffff")}), false},
      {"zero length", cat({kHeader, FromHex("00")}), false},
      {"missing newline", cat({kHeader, FromHex("052f612f3178")}), false},
      {"newline inside", cat({kHeader, msg("/a/1\n/b/1")}), false},
      {"not UTF-8", cat({kHeader, msg("/a/\xc0\xaf")}), false},
      {"too many proposals", tooMany, false},
      {"truncated then closed", cat({kHeader, FromHex("052f61")}), true},
      {"closed after header", kHeader, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::optional<Result<std::string>> listened;
    rig.Spawn(listened, Negotiate(*rig.listener, supporting({"/a/1"})));
    rig.Spawn([&]() -> asio::awaitable<void> {
      co_await send(*rig.dialer, c.input);
      // Closing the write side turns a wait for more bytes into an end of stream, which the last
      // two cases need in order to fail.
      if (c.closeAfter) co_await rig.dialer->CloseWrite();
    });
    rig.Run();
    ASSERT_TRUE(listened);
    EXPECT_FALSE(*listened);
  }
}

TEST(MultistreamNegotiation, DialerRefusesBadAnswers) {
  // The last answer, 0461620a0a, ends with a newline as it should, but its body "ab" is followed
  // by another one inside the message.
  const struct {
    const char* name;
    Bytes answer;
  } cases[] = {
      {"wrong header", msg("/multistream/2.0.0")},
      {"echo of another protocol", cat({kHeader, msg("/b/1")})},
      {"oversized answer", cat({kHeader, multiformats::EncodeVarint(5000)})},
      {"not a line", cat({kHeader, FromHex("0461620a0a")})},
  };
  const std::vector<std::string> proposals = {"/a/1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::optional<Result<std::string>> dialed;
    rig.Spawn(send(*rig.listener, c.answer));
    rig.Spawn(dialed, SelectOneOf(*rig.dialer, proposals));
    rig.Run();
    ASSERT_TRUE(dialed);
    EXPECT_FALSE(*dialed);
  }

  // Proposals that could not be sent are refused.
  for (const auto& bad : {std::vector<std::string>{}, std::vector<std::string>{"/a/1", "na"},
                          std::vector<std::string>{"/a\n"}, std::vector<std::string>{""}}) {
    // No listener is spawned, so the error has to come from the proposals themselves: a dialer
    // that waited for an answer would leave its result empty. In the list with "na" the first
    // entry is valid, so the list has to be checked before waiting on any entry.
    Rig rig;
    std::optional<Result<std::string>> dialed;
    rig.Spawn(dialed, SelectOneOf(*rig.dialer, bad));
    rig.Run();
    ASSERT_TRUE(dialed);
    EXPECT_FALSE(*dialed);
  }
}

}  // namespace
}  // namespace p2p::net
