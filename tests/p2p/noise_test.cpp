// The Noise secure channel: handshakes over in-memory pipes, identity checks,
// tampering with handshake messages and transport frames, and bulk transfer.
#include "p2p/crypto/noise.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>

#include "hex.hpp"
#include "p2p/net/memory_pipe.hpp"
#include "support/io_tasks.hpp"

namespace p2p::crypto {
namespace {

using test::ToBytes;
using namespace p2p::testing;

// A ceiling for each run_for call, not a delay: run_for returns as soon as the io_context has no
// work left. A stuck coroutine therefore shows up as an outcome that was not filled in, not as a
// hang.
constexpr auto kTestTimeout = std::chrono::seconds(60);
constexpr const char* kYamux = "/yamux/1.0.0";
constexpr const char* kMplex = "/mplex/6.7.0";
constexpr std::size_t kFrameOverheadBytes = 2 + kNoiseTagBytes;

// Repeats one byte over the whole key, so different arguments give different private keys and a
// test can name a key by a single number.
NoiseKey fixedKey(std::uint8_t byte) {
  NoiseKey key{};
  key.fill(byte);
  return key;
}

// Writes data in chunks of the given sizes (cycled), then half-closes.
asio::awaitable<ErrorCode> writeInChunks(ByteStream& stream, const Bytes& data, std::vector<std::size_t> chunks) {
  // chunks must not be empty, because its size is the divisor below, and data is held by reference
  // across suspensions, so it has to outlive the coroutine. Empty data skips the loop and goes
  // straight to the half-close.
  std::size_t offset = 0;
  for (std::size_t i = 0; offset < data.size(); ++i) {
    // The last chunk is cut to what is left. With 8388608 bytes and chunks of 70000, 3 and
    // 2000000, four full rounds send 8280012 bytes, the next two chunks 70003 more, and the
    // following one shrinks from 2000000 to 38593.
    const std::size_t n = std::min(chunks[i % chunks.size()], data.size() - offset);
    if (auto ec = co_await stream.Write(asio::buffer(data.data() + offset, n))) co_return ec;
    offset += n;
  }
  co_return co_await stream.CloseWrite();
}

// Adds up the sizes first so the output is allocated once. The parts are only views, but
// temporaries in the caller's braced list live until the full expression ends, and the result owns
// its own copy.
Bytes concat(std::initializer_list<ByteView> parts) {
  std::size_t size = 0;
  for (ByteView p : parts) size += p.size();
  Bytes out(size);
  auto at = out.begin();
  // std::copy returns the position after the last byte written, which is where the next part
  // starts; an empty part leaves it unchanged.
  for (ByteView p : parts) at = std::copy(p.begin(), p.end(), at);
  return out;
}

// ---- handshakes over a pipe -------------------------------------------------

struct Side {
  // What one end of a handshake brings along: the key that proves its identity and the muxers it
  // announces to the other end.
  PrivateKey identity;
  std::vector<std::string> muxers;
};

// Two layers of result per side. An empty optional means the coroutine had not finished when the
// io_context stopped running; the Result inside tells success from failure. Tests have to check
// the outer layer before they look at the inner one.
struct HandshakeOutcome {
  std::optional<Result<SecureConn>> initiator;
  std::optional<Result<SecureConn>> responder;
};

// Puts both halves on the same io_context, since each waits for messages from the other and
// neither can finish alone. The caller then runs io and inspects the outcome.
HandshakeOutcome runHandshake(asio::io_context& io, ByteStreamPtr initiatorEnd, ByteStreamPtr responderEnd,
                              const Side& initiator, const Side& responder, std::optional<PeerId> expected) {
  HandshakeOutcome outcome;
  // Only the initiator is given the expected peer; the responder learns who called from the
  // handshake itself.
  Start(io, SecureOutbound(std::move(initiatorEnd), initiator.identity, expected, {initiator.muxers}),
        outcome.initiator);
  Start(io, SecureInbound(std::move(responderEnd), responder.identity, {responder.muxers}), outcome.responder);
  return outcome;
}

// Answers exactly five bytes, the length of "hello". A failed read ends it without a reply, so the
// caller's own read has to notice the failure.
asio::awaitable<void> echoOnce(ByteStream& stream) {
  std::array<std::uint8_t, 5> buffer{};
  const auto ec = co_await p2p::ReadExactly(stream, asio::buffer(buffer));
  if (ec) co_return;
  co_await stream.Write(asio::buffer(buffer));
}

TEST(Noise, HandshakeAuthenticatesBothSidesAndExchangesMuxers) {
  // The muxer lists differ in the first case, so a side that reported its own list instead of the
  // remote's would be caught.
  const struct {
    const char* name;
    bool expectRemote;
    std::vector<std::string> initiatorMuxers;
    std::vector<std::string> responderMuxers;
  } cases[] = {
      {"expected peer and muxers", true, {kYamux}, {kYamux, kMplex}},
      {"no expectation, no muxers", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = net::MakeMemoryPipe(io.get_executor());
    const Side initiator{SeededKey(1), c.initiatorMuxers};
    const Side responder{SeededKey(2), c.responderMuxers};
    const PeerId initiatorId = PeerId::FromPublicKey(initiator.identity.Public());
    const PeerId responderId = PeerId::FromPublicKey(responder.identity.Public());
    auto outcome = runHandshake(io, std::move(a), std::move(b), initiator, responder,
                                c.expectRemote ? std::optional(responderId) : std::nullopt);
    // Once run_for has used up all work the io_context counts as stopped, so each later phase that
    // starts new coroutines calls restart before running it again.
    io.run_for(kTestTimeout);
    ASSERT_TRUE(outcome.initiator && outcome.responder);
    ASSERT_TRUE(*outcome.initiator) << outcome.initiator->error().message;
    ASSERT_TRUE(*outcome.responder) << outcome.responder->error().message;
    // The two dereferences go through the optional and then the Result. These are references into
    // outcome, which stays alive for the echo below.
    SecureConn& out = **outcome.initiator;
    SecureConn& in = **outcome.responder;
    EXPECT_EQ(out.remotePeer, responderId);
    EXPECT_EQ(out.remoteKey, responder.identity.Public());
    EXPECT_EQ(out.remoteMuxers, c.responderMuxers);
    EXPECT_EQ(in.remotePeer, initiatorId);
    EXPECT_EQ(in.remoteKey, initiator.identity.Public());
    EXPECT_EQ(in.remoteMuxers, c.initiatorMuxers);

    // The keys cross over: what one side seals the other opens.
    io.restart();
    bool echoed = false;
    std::optional<ReadOutcome> reply;
    Start(io, echoOnce(*in.stream), echoed);
    // The lambda takes the stream as a parameter instead of capturing it: the lambda object dies
    // at the end of this statement, while the coroutine it started goes on and would be left with
    // dangling captures.
    Start(
        io,
        [](ByteStream& s) -> asio::awaitable<ReadOutcome> {
          co_await s.Write(asio::buffer(std::string_view("hello")));
          // Closes only the sending direction, so the echo can still come back on the same stream.
          co_await s.CloseWrite();
          std::array<std::uint8_t, 5> buffer{};
          auto ec = co_await p2p::ReadExactly(s, asio::buffer(buffer));
          co_return ReadOutcome{Bytes(buffer.begin(), buffer.end()), ec};
        }(*out.stream),
        reply);
    io.run_for(kTestTimeout);
    ASSERT_TRUE(echoed && reply);
    EXPECT_FALSE(reply->error);
    EXPECT_EQ(reply->data, ToBytes("hello"));
  }
}

TEST(Noise, InitiatorRejectsAnUnexpectedPeer) {
  asio::io_context io;
  auto [a, b] = net::MakeMemoryPipe(io.get_executor());
  // Key 9 belongs to neither side, so the responder is honest but not the peer that was asked for.
  const PeerId wanted = PeerId::FromPublicKey(SeededKey(9).Public());
  const Side responder{SeededKey(2), {}};
  auto outcome = runHandshake(io, std::move(a), std::move(b), {SeededKey(1), {}}, responder, wanted);
  io.run_for(kTestTimeout);
  ASSERT_TRUE(outcome.initiator && outcome.responder);
  ASSERT_FALSE(*outcome.initiator);
  const std::string& message = outcome.initiator->error().message;
  // The error has to name both the wanted and the actual peer, so matching the word alone is not
  // enough.
  EXPECT_NE(message.find("mismatch"), std::string::npos) << message;
  EXPECT_NE(message.find(wanted.ToBase58()), std::string::npos) << message;
  EXPECT_NE(message.find(PeerId::FromPublicKey(responder.identity.Public()).ToBase58()), std::string::npos) << message;
  // The initiator hangs up instead of sending its identity.
  EXPECT_FALSE(*outcome.responder);
}

// Passes the three handshake messages along, flipping one bit of one of them.
// Either side failing tears down both links.
asio::awaitable<void> tamperingRelay(ByteStream& initiatorSide, ByteStream& responderSide, int tamperedMessage,
                                     std::size_t tamperedOffset) {
  // Messages 0 and 2 travel from initiator to responder and message 1 travels back, hence the
  // parity test on i.
  for (int i = 0; i < 3; ++i) {
    ByteStream& from = i % 2 == 0 ? initiatorSide : responderSide;
    ByteStream& to = i % 2 == 0 ? responderSide : initiatorSide;
    Bytes frame(2);
    const auto headerEc = co_await p2p::ReadExactly(from, asio::buffer(frame));
    if (headerEc) break;
    // The two header bytes are a big-endian length of the body alone: 0x00 0xc8 means 200 more
    // bytes, which makes a 202-byte frame.
    frame.resize(2 + (std::size_t{frame[0]} << 8 | frame[1]));
    const auto bodyEc = co_await p2p::ReadExactly(from, asio::buffer(frame.data() + 2, frame.size() - 2));
    if (bodyEc) break;
    // The offset counts from the start of the body, so the length header stays intact and the
    // failure must come from the content. Offsets past the end land on the last byte: for a
    // 32-byte message the frame has 34 bytes, SIZE_MAX is cut to 31, and index 33 is flipped.
    if (i == tamperedMessage) frame[2 + std::min(tamperedOffset, frame.size() - 3)] ^= 0x01;
    const auto writeEc = co_await to.Write(asio::buffer(frame));
    if (writeEc) break;
    // After the third message the relay leaves both links open; resetting them here would disturb
    // an initiator that has already finished.
    if (i == 2) co_return;
  }
  // Reached only when a read or write failed. Resetting both links wakes the side that is still
  // waiting, which would otherwise sit there until the timeout.
  initiatorSide.Reset();
  responderSide.Reset();
}

TEST(Noise, TamperedHandshakeMessagesFailCleanly) {
  for (int message = 0; message < 3; ++message) {
    // In the second message offsets 0 and 17 hit the ephemeral key, 40 the encrypted static key
    // and SIZE_MAX the payload's tag. In the third, 0 and 17 hit the encrypted static key and 40
    // its tag. In the first, 40 is cut to the last key byte.
    for (std::size_t offset : {std::size_t{0}, std::size_t{17}, std::size_t{40}, SIZE_MAX}) {
      SCOPED_TRACE(::testing::Message() << "message " << message + 1 << " offset " << offset);
      asio::io_context io;
      // Two separate pipes with the relay between them, so no byte gets from one side to the other
      // without passing through it.
      auto [initiatorEnd, relayInitiatorSide] = net::MakeMemoryPipe(io.get_executor());
      auto [relayResponderSide, responderEnd] = net::MakeMemoryPipe(io.get_executor());
      auto outcome = runHandshake(io, std::move(initiatorEnd), std::move(responderEnd), {SeededKey(1), {kYamux}},
                                  {SeededKey(2), {kYamux}}, std::nullopt);
      bool relayed = false;
      Start(io, tamperingRelay(*relayInitiatorSide, *relayResponderSide, message, offset), relayed);
      io.run_for(kTestTimeout);
      ASSERT_TRUE(outcome.initiator && outcome.responder && relayed);
      // A broken third message can only be seen by the responder.
      EXPECT_EQ(outcome.initiator->has_value(), message == 2);
      // A change to either of the first two messages makes the initiator fail while reading the
      // second, so the third never comes and the responder fails as well.
      EXPECT_FALSE(*outcome.responder);
    }
  }
}

// ---- the handshake as a state machine ---------------------------------------

struct Transcript {
  // The messages in the order they were written, without length headers, and what each side's
  // Finish gave. Both results start as failures, so an exchange that breaks off early cannot look
  // finished.
  std::vector<Bytes> messages;
  Result<NoiseSession> initiator = Fail("not run");
  Result<NoiseSession> responder = Fail("not run");
};

// Runs both state machines against each other without any I/O. The static and ephemeral keys are
// fixed, which makes messages and session keys the same on every call; other tests rely on that.
Transcript handshakeInMemory(const std::vector<std::string>& muxers = {}) {
  NoiseHandshake initiator(NoiseHandshake::Role::Initiator, SeededKey(1), {muxers}, std::nullopt,
                           NoiseFixedKeys{fixedKey(0x11), fixedKey(0x12)});
  NoiseHandshake responder(NoiseHandshake::Role::Responder, SeededKey(2), {muxers}, std::nullopt,
                           NoiseFixedKeys{fixedKey(0x21), fixedKey(0x22)});
  Transcript t;
  NoiseHandshake* sides[] = {&initiator, &responder};
  // The writer alternates: side 0 writes and side 1 reads, then the reverse, then side 0 writes
  // again.
  for (int i = 0; i < 3; ++i) {
    auto message = sides[i % 2]->WriteMessage();
    EXPECT_TRUE(message) << message.error().message;
    // A failed write has no message to pass on, so stop before it is dereferenced.
    if (!message) return t;
    t.messages.push_back(*message);
    auto read = sides[(i + 1) % 2]->ReadMessage(*message);
    EXPECT_TRUE(read) << read.error().message;
  }
  t.initiator = initiator.Finish();
  t.responder = responder.Finish();
  return t;
}

// Derives the public key with OpenSSL directly, so the expected values do not come from the
// handshake code under test.
Bytes x25519Public(const NoiseKey& privateKey) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()), EVP_PKEY_free);
  Bytes out(32);
  // In and out parameter: it holds the buffer's capacity before the call and the number of bytes
  // written after it.
  std::size_t size = out.size();
  EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size);
  return out;
}

TEST(Noise, HandshakeMessagesHaveTheXXShapeAndSessionsMatch) {
  const Transcript t = handshakeInMemory();
  ASSERT_EQ(t.messages.size(), 3u);
  ASSERT_TRUE(t.initiator) << t.initiator.error().message;
  ASSERT_TRUE(t.responder) << t.responder.error().message;

  // The payload: a 36-byte Ed25519 identity key and a 64-byte signature, each
  // with a 2-byte field header.
  constexpr std::size_t kPayloadBytes = 2 + 36 + 2 + 64;
  // -> e (no payload at all); <- e, encrypted s, encrypted payload; -> encrypted s, encrypted payload.
  EXPECT_EQ(t.messages[0], x25519Public(fixedKey(0x12)));
  // With a payload of 2 + 36 + 2 + 64 = 104 bytes this is 32 + 48 + 120 = 200. Each encrypted part
  // grows by a 16-byte tag, while the ephemeral key goes in the clear, as the next check shows.
  EXPECT_EQ(t.messages[1].size(), 32 + (32 + 16) + (kPayloadBytes + 16));
  EXPECT_EQ(Bytes(t.messages[1].begin(), t.messages[1].begin() + 32), x25519Public(fixedKey(0x22)));
  EXPECT_EQ(t.messages[2].size(), (32 + 16) + (kPayloadBytes + 16));

  // What one side sends with, the other must receive with, and the two directions must not share a
  // key: both count nonces from zero, so a shared key would repeat them.
  EXPECT_EQ(t.initiator->sendKey, t.responder->receiveKey);
  EXPECT_EQ(t.initiator->receiveKey, t.responder->sendKey);
  EXPECT_NE(t.initiator->sendKey, t.initiator->receiveKey);
  EXPECT_EQ(t.initiator->handshakeHash, t.responder->handshakeHash);
  EXPECT_EQ(t.initiator->remote.key, SeededKey(2).Public());
  EXPECT_EQ(t.responder->remote.key, SeededKey(1).Public());

  // Fixed keys make the whole exchange repeatable.
  EXPECT_EQ(handshakeInMemory().messages, t.messages);
}

TEST(Noise, TranscriptMatchesAnIndependentImplementation) {
  // Recorded against an independent implementation of this channel, its
  // responder and our initiator both on the fixed keys and identities of
  // handshakeInMemory, each announcing /yamux/1.0.0. Its second message is
  // what our responder must write; it accepted our third.
  constexpr const char* kFirst = "052a50773ac8d91773f2dc9662e12f0defe915e415b8a1c8e20a5a3d6ab2b843";
  constexpr const char* kSecond =
      "0faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f20a7ed3a6a454f03d7bb49831f99155a0f"
      "5b30d08f206300ad054574e2c183e32473fc04f9ec728bfb00430cf36aed63af19b2fb5876fa3fa7f11b3434f5ec1061"
      "d1bd502b6cb4e76b8e87f263e6be422adc454f0e5f5f661f03c47bc6927b0e483dca94f8b5662eeac6b8f2f991f85dbb"
      "b51c16c7bf7da0c7000f86272cac8f93450c408ccfe560c4ba679841d160cff78498b6a4325c840facbc8ab842a27ee2"
      "7931f9a33f4ebefcf941464f30ca32540011c9981894b185";
  constexpr const char* kThird =
      "e86c81a880398a8d9bc21b322d8f524134ef9c0456a63ec2de76574116541dca9f8adde75309298f98974b0326b78789"
      "27e4f597132223f511d2f4de776623fb3b3d8aaf51a49c0d4d1f6e23eed4651149fc5b9a6324d7aabc80e2ca20756876"
      "b77ac86253ef02b0eae304fa7cfc8078c239f2080babd496eb8f91d96113d3991ae9437a48622ac913e67c392c71efcc"
      "20e4e47fd72e0123db70f4225ebf73531d97a3e25c66277a57c7da84d4aa0fd0270dd580d1d6edab";
  constexpr const char* kHandshakeHash = "ab2d72ae9c75536aa76ec2a63be8c6c9344036ab7ee1930a7226db65c1ba4344";
  // The muxer must be announced here to get the recorded bytes. It adds a 16-byte field to each
  // payload, so the second and third messages are 216 and 184 bytes, against 200 and 168 without
  // it.
  const Transcript t = handshakeInMemory({kYamux});
  ASSERT_EQ(t.messages.size(), 3u);
  ASSERT_TRUE(t.initiator);
  EXPECT_EQ(test::ToHex(t.messages[0]), kFirst);
  EXPECT_EQ(test::ToHex(t.messages[1]), kSecond);
  EXPECT_EQ(test::ToHex(t.messages[2]), kThird);
  EXPECT_EQ(test::ToHex(t.initiator->handshakeHash), kHandshakeHash);
}

TEST(Noise, HandshakeStateRefusesMisuseAndStaysFailed) {
  NoiseHandshake initiator(NoiseHandshake::Role::Initiator, SeededKey(1), {});
  // A call out of turn is refused but does not end the handshake: the WriteMessage two lines down
  // must still succeed. Bad message content, tried further below, does end it.
  EXPECT_FALSE(initiator.ReadMessage(Bytes(200)));  // our turn to write
  EXPECT_FALSE(initiator.Finish());
  ASSERT_TRUE(initiator.WriteMessage());
  EXPECT_FALSE(initiator.WriteMessage());  // now the remote's turn
  // With an empty payload a second message needs at least 32 + 48 + 16 = 96 bytes, so 95 is one
  // short. The 300 bytes of garbage are long enough to get past a length check and have to fail on
  // their content.
  const struct {
    const char* name;
    Bytes message;
  } badSecondMessages[] = {
      {"empty", {}},
      {"too short for e, s and payload", Bytes(95, 7)},
      {"garbage", Bytes(300, 7)},
      {"too large", Bytes(kNoiseMaxMessageBytes + 1, 7)},
  };
  for (const auto& c : badSecondMessages) {
    SCOPED_TRACE(c.name);
    NoiseHandshake fresh(NoiseHandshake::Role::Initiator, SeededKey(1), {});
    ASSERT_TRUE(fresh.WriteMessage());
    EXPECT_FALSE(fresh.ReadMessage(c.message));
    // A failed handshake is over, whatever comes next.
    EXPECT_FALSE(fresh.WriteMessage());
    EXPECT_FALSE(fresh.ReadMessage(handshakeInMemory().messages[1]));
    EXPECT_FALSE(fresh.Finish());
  }
}

TEST(Noise, LowOrderEphemeralKeyIsRejected) {
  // A remote ephemeral key of low order makes every shared secret zero.
  for (const Bytes& weak :
       {Bytes(32, 0), test::FromHex("0100000000000000000000000000000000000000000000000000000000000000")}) {
    NoiseHandshake responder(NoiseHandshake::Role::Responder, SeededKey(2), {});
    // Reading the first message only takes in the remote's ephemeral key. The first shared secret
    // is computed for the reply, so that is where the rejection is expected.
    ASSERT_TRUE(responder.ReadMessage(weak));
    auto reply = responder.WriteMessage();
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().message.find("weak"), std::string::npos) << reply.error().message;
  }
}

TEST(Noise, PayloadEncodingAndSignatureCheck) {
  const PrivateKey identity = SeededKey(3);
  const Bytes staticKey = x25519Public(fixedKey(0x44));
  const Bytes identityBytes = identity.Public().Marshal();
  // The signature covers a fixed prefix followed by the static key. Ed25519 signatures are
  // deterministic, so signing here gives the same bytes the encoder must produce.
  const Bytes signature = identity.Sign(concat({ToBytes("noise-libp2p-static-key:"), staticKey}));

  // Field 1 (identity key), field 2 (signature), field 4 (extensions) holding
  // field 2 (stream muxers), written out by hand.
  const Bytes identityField = concat({Bytes{0x0a, static_cast<std::uint8_t>(identityBytes.size())}, identityBytes});
  // The inner length 12 is the text /yamux/1.0.0; its own tag and length byte bring the enclosing
  // extensions field to 14.
  const Bytes expected =
      concat({identityField, Bytes{0x12, 64}, signature, Bytes{0x22, 14, 0x12, 12}, ToBytes(kYamux)});
  const Bytes encoded = EncodeNoisePayload(identity, staticKey, {kYamux});
  EXPECT_EQ(test::ToHex(encoded), test::ToHex(expected));

  auto decoded = DecodeNoisePayload(encoded, staticKey);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->key, identity.Public());
  EXPECT_EQ(decoded->peer, PeerId::FromPublicKey(identity.Public()));
  EXPECT_EQ(decoded->muxers, std::vector<std::string>{kYamux});

  // The first row is a valid payload paired with the wrong static key, so only the signature check
  // can refuse it. In the third, each 0xff byte says another follows, so not even the first tag
  // can be read.
  const struct {
    const char* name;
    Bytes payload;
    Bytes staticKey;
  } rejected[] = {
      {"signature over another static key", encoded, x25519Public(fixedKey(0x45))},
      {"no signature", identityField, staticKey},
      {"not a protobuf", Bytes(20, 0xff), staticKey},
      {"empty", {}, staticKey},
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeNoisePayload(c.payload, c.staticKey));
  }
}

// ---- transport frames -------------------------------------------------------

// ChaCha20-Poly1305 with a fresh context per frame, as a second opinion on
// the stream's reused contexts and nonce layout.
Bytes sealFrame(const NoiseKey& key, std::uint64_t nonce, ByteView plain) {
  // The 12-byte nonce is four zero bytes and then the counter in little-endian order: counter 1
  // sets iv[4] to 1, counter 256 sets iv[5] to 1.
  std::array<std::uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The length header counts ciphertext and tag but not itself. Five bytes of text give 21,
  // written as 0x00 0x15. Two bytes hold at most 65535, so plain may be at most 65519 bytes.
  const std::size_t sealed = plain.size() + kNoiseTagBytes;
  Bytes frame(2 + sealed);
  frame[0] = static_cast<std::uint8_t>(sealed >> 8);
  frame[1] = static_cast<std::uint8_t>(sealed);
  int n = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx.get(), frame.data() + 2, &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), frame.data() + 2 + n, &n);
  // The cipher adds no padding, so the ciphertext is as long as the plaintext and the tag goes
  // right behind it.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kNoiseTagBytes, frame.data() + 2 + plain.size());
  return frame;
}

// Takes the frame without its length header, and needs at least the 16 tag bytes, which are
// subtracted from the size below.
std::optional<Bytes> openFrame(const NoiseKey& key, std::uint64_t nonce, ByteView sealed) {
  std::array<std::uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes plain(sealed.size() - kNoiseTagBytes);
  Bytes tag(sealed.end() - kNoiseTagBytes, sealed.end());
  int n = 0;
  // The tag must be set before the final call, which is the one that verifies it. A wrong key,
  // nonce, tag or ciphertext ends in nullopt, and the decrypted bytes are returned only after that
  // check.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kNoiseTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &n) != 1) {
    return std::nullopt;
  }
  return plain;
}

// Our stream on one end of a pipe; the test speaks raw frames on the other.
struct TransportFixture {
  // The stream gets the initiator's session and the test keeps the responder's two keys, so
  // rawSendKey seals what the stream reads and rawReceiveKey opens what it writes.
  TransportFixture() {
    Transcript t = handshakeInMemory();
    auto [a, b] = net::MakeMemoryPipe(io.get_executor());
    stream = MakeNoiseStream(std::move(a), t.initiator.value());
    raw = std::move(b);
    rawSendKey = t.responder->sendKey;
    rawReceiveKey = t.responder->receiveKey;
  }
  // Declared before the streams so that it is destroyed after them; they were made on its
  // executor.
  asio::io_context io;
  ByteStreamPtr stream;
  ByteStreamPtr raw;
  NoiseKey rawSendKey{};
  NoiseKey rawReceiveKey{};
};

TEST(Noise, StreamWritesFramesAnIndependentCipherOpens) {
  TransportFixture f;
  const Bytes big = RandomBytes(200000, 1);
  const Bytes tail = ToBytes("tail!");
  std::optional<ErrorCode> wrote;
  Start(
      f.io,
      [](ByteStream& s, const Bytes& big, const Bytes& tail) -> asio::awaitable<ErrorCode> {
        if (auto ec = co_await s.Write(asio::buffer(big))) co_return ec;
        if (auto ec = co_await s.Write(asio::const_buffer())) co_return ec;  // sends nothing
        if (auto ec = co_await s.Write(asio::buffer(tail))) co_return ec;
        co_return co_await s.CloseWrite();
      }(*f.stream, big, tail),
      wrote);
  std::optional<ReadOutcome> wire;
  Start(f.io, ReadUntilError(*f.raw, 4096), wire);
  f.io.run_for(kTestTimeout);
  ASSERT_TRUE(wrote && wire);
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(wire->error, asio::error::eof);

  // 200000 bytes make three full frames and a short one; the tail its own.
  const std::vector<std::size_t> expectedSizes = {65535, 65535, 65535, 200000 - 3 * 65519 + 16, 5 + 16};
  std::vector<std::size_t> sizes;
  Bytes plain;
  ByteView rest = wire->data;
  // Nonces start at 0 and go up by one per frame. The tail only opens with nonce 4 if the empty
  // write used up no nonce.
  for (std::uint64_t nonce = 0; rest.size() >= 2; ++nonce) {
    // A full frame of 65535 carries 65519 bytes of text. Three of them hold 196557 of the 200000
    // bytes, leaving 3443, which the tag brings to 3459; the five-byte tail becomes 21.
    const std::size_t size = std::size_t{rest[0]} << 8 | rest[1];
    ASSERT_GE(rest.size(), 2 + size);
    sizes.push_back(size);
    auto opened = openFrame(f.rawReceiveKey, nonce, rest.subspan(2, size));
    ASSERT_TRUE(opened) << "frame " << nonce;
    plain.insert(plain.end(), opened->begin(), opened->end());
    rest = rest.subspan(2 + size);
  }
  // Catches a stray single byte, which is too short for a header and would end the loop unnoticed.
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(sizes, expectedSizes);
  EXPECT_TRUE(plain == concat({big, tail}));
}

// Works on its own copy, so the same sealed frame can be reused in several cases. The index must
// lie inside the frame.
Bytes flipped(Bytes bytes, std::size_t index) {
  bytes[index] ^= 0x01;
  return bytes;
}

TEST(Noise, StreamReaderAcceptsOnlyWellFormedFrames) {
  // Frames the test seals with the key the stream reads with.
  const NoiseKey key = TransportFixture().rawSendKey;
  auto seal = [&key](std::uint64_t nonce, std::string_view text) { return sealFrame(key, nonce, ToBytes(text)); };
  // 23 bytes: header at 0 and 1, ciphertext at 2 to 6, tag at 7 to 22. Index 3 in the table below
  // is thus the second ciphertext byte.
  const Bytes hello = seal(0, "hello");
  const struct {
    const char* name;
    Bytes wire;        // sent before a half-close
    const char* text;  // what the stream reads before it stops
    bool fails;        // stops with an error (and resets the link) rather than at end of stream
  } cases[] = {
      {"frames then end", concat({hello, seal(1, " world")}), "hello world", false},
      {"empty frame is legal", concat({seal(0, ""), seal(1, "hello")}), "hello", false},
      {"nothing at all", {}, "", false},
      {"flipped ciphertext", flipped(hello, 3), "", true},
      {"flipped tag", flipped(hello, hello.size() - 1), "", true},
      {"replayed nonce", concat({hello, hello}), "hello", true},
      {"out-of-order nonce", seal(1, "hello"), "", true},
      {"zero-length frame", Bytes{0, 0}, "", true},
      {"frame shorter than a tag", concat({Bytes{0, 15}, Bytes(15, 0)}), "", true},
      {"truncated frame", Bytes(hello.begin(), hello.end() - 1), "", true},
      {"truncated header", concat({hello, Bytes{0}}), "hello", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new stream, whose expected nonce is back at 0. The handshake keys are
    // fixed, so frames sealed with the key taken above still fit.
    TransportFixture f;
    std::optional<ErrorCode> sent;
    Start(
        f.io,
        [](ByteStream& raw, const Bytes& wire) -> asio::awaitable<ErrorCode> {
          if (auto ec = co_await raw.Write(asio::buffer(wire))) co_return ec;
          co_return co_await raw.CloseWrite();
        }(*f.raw, c.wire),
        sent);
    std::optional<ReadOutcome> read;
    // Reading three bytes at a time is less than the text of one frame, so the stream must keep
    // the rest of an opened frame for the next read.
    Start(f.io, ReadUntilError(*f.stream, 3), read);
    f.io.run_for(kTestTimeout);
    ASSERT_TRUE(sent && read);
    // Text from good frames ahead of a bad one must still arrive: with a replayed frame the first
    // "hello" is delivered, and the second fails because the reader now expects nonce 1.
    EXPECT_EQ(read->data, ToBytes(c.text));
    if (!c.fails) {
      EXPECT_EQ(read->error, asio::error::eof);
      continue;
    }
    // A link that ends inside a frame must not pass for a normal end of stream, or a cut-off
    // transfer would look complete.
    EXPECT_TRUE(read->error && read->error != asio::error::eof) << read->error.message();
    // The failure sticks and the link under the stream is gone.
    f.io.restart();
    std::optional<ReadOutcome> again;
    std::optional<ErrorCode> rawWrite;
    Start(f.io, ReadUntilError(*f.stream, 3), again);
    Start(
        f.io,
        [](ByteStream& raw) -> asio::awaitable<ErrorCode> {
          co_return co_await raw.Write(asio::buffer(std::string_view("x")));
        }(*f.raw),
        rawWrite);
    f.io.run_for(kTestTimeout);
    ASSERT_TRUE(again && rawWrite);
    EXPECT_EQ(again->error, read->error);
    EXPECT_TRUE(*rawWrite);
  }
}

// An initiator may send its first transport frame in the same write as the
// last handshake message; the responder reads both at once and must keep
// the frame for the channel.
asio::awaitable<ErrorCode> initiateWithEarlyData(ByteStream& raw, std::string_view early) {
  // Drives the state machine by hand, because the plain SecureOutbound call would not let the test
  // choose what shares a write with the third message.
  NoiseHandshake handshake(NoiseHandshake::Role::Initiator, SeededKey(1), {});
  auto framed = [](const Bytes& message) {
    return concat(
        {Bytes{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())}, message});
  };
  const Bytes first = framed(handshake.WriteMessage().value());
  if (auto ec = co_await raw.Write(asio::buffer(first))) co_return ec;
  std::array<std::uint8_t, 2> header{};
  if (auto ec = co_await p2p::ReadExactly(raw, asio::buffer(header))) co_return ec;
  Bytes second(std::size_t{header[0]} << 8 | header[1]);
  if (auto ec = co_await p2p::ReadExactly(raw, asio::buffer(second))) co_return ec;
  if (!handshake.ReadMessage(second)) co_return make_error_code(boost::system::errc::bad_message);
  const Bytes third = framed(handshake.WriteMessage().value());
  // The session keys exist only once the third message has been written, so Finish has to come
  // after it and before the early frame is sealed.
  const NoiseSession session = handshake.Finish().value();
  // One buffer for both, so the two frames go out in a single write. The early frame is the first
  // in its direction and takes nonce 0.
  const Bytes both = concat({third, sealFrame(session.sendKey, 0, ToBytes(early))});
  if (auto ec = co_await raw.Write(asio::buffer(both))) co_return ec;
  co_return co_await raw.CloseWrite();
}

TEST(Noise, TransportDataThatCameWithTheLastMessageIsKept) {
  asio::io_context io;
  auto [a, b] = net::MakeMemoryPipe(io.get_executor());
  std::optional<ErrorCode> initiated;
  std::optional<Result<SecureConn>> responder;
  Start(io, initiateWithEarlyData(*a, "hola"), initiated);
  Start(io, SecureInbound(std::move(b), SeededKey(2), {}), responder);
  io.run_for(kTestTimeout);
  ASSERT_TRUE(initiated && responder);
  EXPECT_FALSE(*initiated);
  ASSERT_TRUE(*responder) << responder->error().message;

  io.restart();
  std::optional<ReadOutcome> read;
  // The read starts only after the handshake is over and the remote has half-closed, so the text
  // must come from what was kept or still lay in the pipe, followed by a clean end.
  Start(io, ReadUntilError(*(*responder)->stream, 64), read);
  io.run_for(kTestTimeout);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->data, ToBytes("hola"));
  EXPECT_EQ(read->error, asio::error::eof);
}

TEST(Noise, LargeTransferBothWaysAtOnce) {
  constexpr std::size_t kTransferBytes = 8 << 20;
  asio::io_context io;
  auto [a, b] = net::MakeMemoryPipe(io.get_executor());
  auto outcome = runHandshake(io, std::move(a), std::move(b), {SeededKey(1), {}}, {SeededKey(2), {}}, std::nullopt);
  io.run_for(kTestTimeout);
  ASSERT_TRUE(outcome.initiator && *outcome.initiator && outcome.responder && *outcome.responder);
  ByteStream& out = *(*outcome.initiator)->stream;
  ByteStream& in = *(*outcome.responder)->stream;

  // Different seeds for the two directions, so data that ended up in the wrong one would not
  // compare equal.
  const Bytes forward = RandomBytes(kTransferBytes, 2);
  const Bytes backward = RandomBytes(kTransferBytes, 3);
  // Chunk sizes around the frame and batch limits.
  const std::vector<std::size_t> chunks = {1, 65519, 65520, 100, 1500000, 7, 131038, 40000};
  io.restart();
  std::optional<ErrorCode> wroteForward, wroteBackward;
  std::optional<ReadOutcome> readForward, readBackward;
  // In the list above 65519 fills one frame exactly, 65520 spills a single byte into a second, and
  // 131038 is exactly two full frames.
  Start(io, writeInChunks(out, forward, chunks), wroteForward);
  Start(io, writeInChunks(in, backward, {70000, 3, 2000000}), wroteBackward);
  // Both readers run alongside both writers, and their buffer sizes lie above and below one frame,
  // so reads and writes do not line up with frame borders.
  Start(io, ReadUntilError(in, 100000), readForward);
  Start(io, ReadUntilError(out, 1000), readBackward);
  io.run_for(kTestTimeout);
  ASSERT_TRUE(wroteForward && wroteBackward && readForward && readBackward);
  EXPECT_FALSE(*wroteForward);
  EXPECT_FALSE(*wroteBackward);
  EXPECT_EQ(readForward->error, asio::error::eof);
  EXPECT_EQ(readBackward->error, asio::error::eof);
  EXPECT_EQ(readForward->data.size(), forward.size());
  EXPECT_TRUE(readForward->data == forward);
  EXPECT_EQ(readBackward->data.size(), backward.size());
  EXPECT_TRUE(readBackward->data == backward);
}

}  // namespace
}  // namespace p2p::crypto
