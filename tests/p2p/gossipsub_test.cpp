/*
 * Exercises the gossipsub building blocks without a running router: the RPC codec and its limits,
 * the length-prefixed framing, message signing, and the two caches. Codec cases build an Rpc in
 * memory and pass it through EncodeRpc and DecodeRpc, so comparing the result with the input
 * covers both directions at once. Framing cases spawn coroutines on a PipeRig and look at their
 * results after Run. Signing cases start from a correctly signed message and alter it. Cache cases
 * pass in time points or call Shift, so no test has to sleep.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "p2p/multiformats/peer_id.hpp"
#include "p2p/multiformats/varint.hpp"
#include "p2p/proto/pubsub.pb.h"
#include "p2p/protocols/gossipsub/caches.hpp"
#include "p2p/protocols/gossipsub/rpc.hpp"
#include "p2p/protocols/gossipsub/signing.hpp"
#include "support/pipe_rig.hpp"

namespace p2p::gossipsub {
namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The seed is one byte repeated 32 times: the same fill gives the same key on each run, and
// different fills stand for different peers.
crypto::PrivateKey keyFromSeed(std::uint8_t fill) { return crypto::PrivateKey::Ed25519FromSeed(Bytes(32, fill)).value(); }

// Fills the parts of an RPC with distinct values for the round trip. A field left at its default
// here would compare equal even if the codec dropped it, so new fields should be set here too.
Rpc fullRpc() {
  Rpc rpc;
  rpc.subscriptions = {SubOpts{true, "blocks"}, SubOpts{false, "chat"}};
  Message first;
  first.from = bytesOf("author");
  first.data = bytesOf("hello");
  // Eight bytes, big-endian: seven zero bytes and then 7.
  first.seqno = EncodeSeqno(7);
  first.topic = "blocks";
  first.signature = Bytes(64, 0xaa);
  first.key = bytesOf("key");
  Message bare;  // absent fields stay absent; an empty data field stays present
  bare.topic = "chat";
  bare.data = Bytes{};
  rpc.publish = {first, bare};
  ControlMessage control;
  control.ihave = {IHave{"blocks", {bytesOf("id1"), bytesOf("id2")}}};
  control.iwant = {IWant{{bytesOf("id3")}}};
  control.graft = {Graft{"chat"}};
  // One prune ends in 60 and the other in nullopt, and one peer has an empty record, so the round
  // trip shows whether a missing value stays missing.
  control.prune = {Prune{"blocks", {PeerInfo{bytesOf("peer"), bytesOf("record")}, PeerInfo{bytesOf("p2"), {}}}, 60},
                   Prune{"chat", {}, std::nullopt}};
  rpc.control = control;
  return rpc;
}

TEST(GossipsubRpc, RoundTripsEveryField) {
  const Rpc rpc = fullRpc();
  auto decoded = DecodeRpc(EncodeRpc(rpc));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, rpc);
  // Index 1 is the bare message. These checks would also catch an equality operator that treats
  // absent and empty as the same.
  EXPECT_FALSE(decoded->publish[1].from.has_value());
  EXPECT_TRUE(decoded->publish[1].data.has_value());

  // Zero bytes are a valid protobuf message with no fields set, so this is an empty Rpc and not an
  // error.
  auto empty = DecodeRpc(Bytes{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Rpc{});
}

// One way to break one limit: mutate gets an empty Rpc and takes it past the bound, and name
// labels the failure.
struct BoundCase {
  const char* name;
  std::function<void(Rpc&)> mutate;
};

// The decoder refuses a message without a topic, so the bound cases start from one that has it.
// Otherwise that refusal would hide the limit under test.
Message topicMessage(std::string topic) {
  Message message;
  message.topic = std::move(topic);
  return message;
}

// Creates the control part on first use and returns a reference into rpc, so repeated calls within
// a case add to the same ControlMessage.
ControlMessage& control(Rpc& rpc) {
  if (!rpc.control) rpc.control.emplace();
  return *rpc.control;
}

// The oversized Rpc is encoded first and the check is on DecodeRpc, because the limits have to
// hold on the receiving side, whatever the sender's encoder allows.
TEST(GossipsubRpc, RefusesWhatPassesTheBounds) {
  // Some lambdas below hold this by reference, so it has to outlive the case list.
  const std::string longTopic(kMaxTopicBytes + 1, 't');
  const std::vector<BoundCase> cases = {
      {"subscriptions", [](Rpc& r) { r.subscriptions.assign(kMaxSubscriptionsPerRpc + 1, SubOpts{true, "t"}); }},
      {"subscription topic", [&](Rpc& r) { r.subscriptions.push_back(SubOpts{true, longTopic}); }},
      {"messages", [](Rpc& r) { r.publish.assign(kMaxMessagesPerRpc + 1, topicMessage("t")); }},
      {"message topic", [&](Rpc& r) { r.publish.push_back(topicMessage(longTopic)); }},
      {"message data",
       [](Rpc& r) {
         r.publish.push_back(topicMessage("t"));
         r.publish.back().data = Bytes(kMaxMessageDataBytes + 1, 1);
       }},
      {"seqno",
       [](Rpc& r) {
         r.publish.push_back(topicMessage("t"));
         r.publish.back().seqno = Bytes(kMaxSeqnoBytes + 1, 1);
       }},
      {"from",
       [](Rpc& r) {
         r.publish.push_back(topicMessage("t"));
         r.publish.back().from = Bytes(kMaxPeerIdBytes + 1, 1);
       }},
      {"signature",
       [](Rpc& r) {
         r.publish.push_back(topicMessage("t"));
         r.publish.back().signature = Bytes(kMaxSignatureBytes + 1, 1);
       }},
      {"key",
       [](Rpc& r) {
         r.publish.push_back(topicMessage("t"));
         r.publish.back().key = Bytes(kMaxKeyBytes + 1, 1);
       }},
      // The IHAVE bound counts ids over all entries of the RPC.
      {"ihave ids",
       [](Rpc& r) {
         // Neither entry passes the bound alone. With a limit of 10 they hold 6 and 5 ids, 11
         // together. The split needs an even limit: with 11 it would give 6 and 5 again, which is
         // allowed.
         control(r).ihave.push_back(IHave{"a", std::vector<Bytes>(kMaxIHaveIdsPerRpc / 2 + 1, Bytes{1})});
         control(r).ihave.push_back(IHave{"b", std::vector<Bytes>(kMaxIHaveIdsPerRpc / 2, Bytes{1})});
       }},
      {"ihave topic", [&](Rpc& r) { control(r).ihave.push_back(IHave{longTopic, {}}); }},
      {"message id", [](Rpc& r) { control(r).ihave.push_back(IHave{"a", {Bytes(kMaxMessageIdBytes + 1, 1)}}); }},
      {"iwant ids",
       [](Rpc& r) {
         // The first entry fills the limit exactly and the second adds the one id too many, so
         // this count also has to run over all entries.
         control(r).iwant.push_back(IWant{std::vector<Bytes>(kMaxIWantIdsPerRpc, Bytes{1})});
         control(r).iwant.push_back(IWant{{Bytes{2}}});
       }},
      {"graft topic", [&](Rpc& r) { control(r).graft.push_back(Graft{longTopic}); }},
      {"control entries", [](Rpc& r) { control(r).graft.assign(kMaxControlEntriesPerRpc + 1, Graft{"t"}); }},
      {"prune peers",
       [](Rpc& r) {
         control(r).prune.push_back(Prune{"t", std::vector<PeerInfo>(kMaxPrunePeersPerRpc + 1, PeerInfo{}), 1});
       }},
      {"prune peer record",
       [](Rpc& r) {
         control(r).prune.push_back(Prune{"t", {PeerInfo{{}, Bytes(kMaxSignedPeerRecordBytes + 1, 1)}}, 1});
       }},
      {"rpc bytes",
       [](Rpc& r) {
         // Each data field is exactly at its own limit, so only the size of the whole RPC can
         // cause the refusal. The case holds as long as two full messages exceed kMaxRpcBytes.
         for (int i = 0; i < 2; ++i) {
           r.publish.push_back(topicMessage("t"));
           r.publish.back().data = Bytes(kMaxMessageDataBytes, 1);
         }
       }},
  };
  // Each case gets a fresh Rpc, so an excess from one cannot cause the refusal of the next.
  for (const auto& testCase : cases) {
    Rpc rpc;
    testCase.mutate(rpc);
    EXPECT_FALSE(DecodeRpc(EncodeRpc(rpc)).has_value()) << testCase.name;
  }
}

// The counterpart of the test above: values equal to a limit must pass, which catches a comparison
// that is off by one.
TEST(GossipsubRpc, AcceptsExactlyTheBounds) {
  Rpc rpc;
  control(rpc).ihave.push_back(IHave{std::string(kMaxTopicBytes, 't'), std::vector<Bytes>(kMaxIHaveIdsPerRpc, Bytes(40, 1))});
  // Only the last id has the maximum length. Giving it to all of them would multiply the size of
  // an RPC that has a byte limit of its own.
  control(rpc).ihave.back().messageIds.back() = Bytes(kMaxMessageIdBytes, 1);
  rpc.publish.push_back(topicMessage("t"));
  rpc.publish.back().seqno = Bytes(kMaxSeqnoBytes, 1);
  rpc.subscriptions.assign(kMaxSubscriptionsPerRpc, SubOpts{true, "t"});
  auto decoded = DecodeRpc(EncodeRpc(rpc));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, rpc);
}

TEST(GossipsubRpc, RefusesMalformedProtobufAndMessagesWithoutTopic) {
  // 0x0a opens field 1 as length-delimited and 0x05 promises five bytes, but only one follows.
  EXPECT_FALSE(DecodeRpc(Bytes{0x0a, 0x05, 0x01}).has_value());  // truncated field

  // The generated class writes a message whose topic is really unset. The error text is checked
  // too, to tell this refusal from a parse failure.
  pb::PubsubRPC raw;
  raw.add_publish()->set_data("no topic");
  const std::string wire = raw.SerializeAsString();
  auto decoded = DecodeRpc(bytesOf(wire));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().message.find("topic"), std::string::npos);
}

TEST(GossipsubRpc, FramingKeepsRpcsApartAndRefusesOversize) {
  testing::PipeRig rig;
  const Rpc first = fullRpc();
  Rpc second;
  second.subscriptions = {SubOpts{true, "next"}};
  Rpc oversize;
  oversize.publish.assign(2, topicMessage("t"));
  for (auto& message : oversize.publish) message.data = Bytes(kMaxMessageDataBytes, 1);

  std::optional<p2p::ErrorCode> oversizeWrite;
  rig.Spawn(oversizeWrite, [&]() -> asio::awaitable<p2p::ErrorCode> {
    // The refused write goes first on purpose. If it left even a length prefix in the pipe, the
    // first read would start there and not at the RPC called first.
    const p2p::ErrorCode refused = co_await WriteRpc(*rig.dialer, oversize);
    const p2p::ErrorCode a = co_await WriteRpc(*rig.dialer, first);
    EXPECT_FALSE(a);
    const p2p::ErrorCode b = co_await WriteRpc(*rig.dialer, second);
    EXPECT_FALSE(b);
    co_return refused;
  });
  // The outer optional tells whether the coroutine got that far, the inner Result whether the read
  // succeeded, hence the double dereference below.
  std::optional<Result<Rpc>> readFirst;
  std::optional<Result<Rpc>> readSecond;
  rig.Spawn([&]() -> asio::awaitable<void> {
    readFirst = co_await ReadRpc(*rig.listener);
    readSecond = co_await ReadRpc(*rig.listener);
  });
  rig.Run();
  ASSERT_TRUE(oversizeWrite.has_value());
  EXPECT_EQ(*oversizeWrite, asio::error::message_size);
  ASSERT_TRUE(readFirst && readFirst->has_value());
  EXPECT_EQ(**readFirst, first);
  ASSERT_TRUE(readSecond && readSecond->has_value());
  EXPECT_EQ(**readSecond, second);
}

TEST(GossipsubRpc, ReadRefusesALengthAboveTheLimitAndEarlyEof) {
  // The first input is a bare length one above the limit. The second promises five bytes and
  // delivers one.
  for (const Bytes& input : {multiformats::EncodeVarint(kMaxRpcBytes + 1), Bytes{0x05, 0x0a}}) {
    testing::PipeRig rig;
    rig.Spawn([&]() -> asio::awaitable<void> {
      const p2p::ErrorCode ec = co_await rig.dialer->Write(asio::buffer(input));
      EXPECT_FALSE(ec);
      // Without the end of the stream, the reader of the second input would keep waiting for the
      // four bytes that never come.
      co_await rig.dialer->CloseWrite();
    });
    std::optional<Result<Rpc>> read;
    rig.Spawn([&]() -> asio::awaitable<void> { read = co_await ReadRpc(*rig.listener); });
    rig.Run();
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->has_value());
  }
}

// Sign fills in from, seqno and signature, so the result carries more fields than are set here.
Message signedMessage(const crypto::PrivateKey& key) {
  Message message;
  message.data = bytesOf("payload");
  message.topic = "blocks";
  Sign(message, key);
  return message;
}

TEST(GossipsubSigning, SignedMessageVerifiesAndCarriesNoKeyForEd25519) {
  const auto key = keyFromSeed(1);
  const Message message = signedMessage(key);
  ASSERT_TRUE(Verify(message).has_value()) << Verify(message).error().message;
  EXPECT_EQ(*message.from, PeerId::FromPublicKey(key.Public()).ToBytes());
  EXPECT_EQ(message.seqno->size(), 8u);
  // An Ed25519 peer ID contains the public key itself, so a verifier can take the key from the
  // from field.
  EXPECT_FALSE(message.key.has_value());

  // Survives the wire, and a key field holding the right key is accepted.
  Rpc rpc;
  rpc.publish = {message};
  rpc.publish[0].key = key.Public().Marshal();
  auto decoded = DecodeRpc(EncodeRpc(rpc));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(Verify(decoded->publish[0]).has_value());

  // Fresh seqnos differ; a given one is kept.
  EXPECT_NE(*signedMessage(key).seqno, *signedMessage(key).seqno);
  // This message has no data either, so it also shows that an absent field can be signed and
  // verified.
  Message withSeqno;
  withSeqno.topic = "t";
  withSeqno.seqno = EncodeSeqno(42);
  Sign(withSeqno, key);
  EXPECT_EQ(*withSeqno.seqno, EncodeSeqno(42));
  EXPECT_TRUE(Verify(withSeqno).has_value());
}

TEST(GossipsubSigning, RefusesTamperedAndUnsignedMessages) {
  const auto key = keyFromSeed(1);
  const auto other = keyFromSeed(2);
  const Message good = signedMessage(key);
  const Message fromOther = signedMessage(other);
  const std::vector<std::pair<const char*, std::function<void(Message&)>>> cases = {
      {"data", [](Message& m) { m.data->back() ^= 1; }},
      {"data removed", [](Message& m) { m.data.reset(); }},
      {"topic", [](Message& m) { m.topic = "blockz"; }},
      {"seqno", [](Message& m) { m.seqno = EncodeSeqno(1); }},
      {"from", [&](Message& m) { m.from = fromOther.from; }},
      {"from garbage", [](Message& m) { m.from = bytesOf("not a peer id"); }},
      {"no from", [](Message& m) { m.from.reset(); }},
      {"no seqno", [](Message& m) { m.seqno.reset(); }},
      {"no signature", [](Message& m) { m.signature.reset(); }},
      {"signature of another message", [&](Message& m) { m.signature = fromOther.signature; }},
      {"key of another peer", [&](Message& m) { m.key = other.Public().Marshal(); }},
      {"key garbage", [](Message& m) { m.key = bytesOf("junk"); }},
      // Another author re-signing under our name with its own key.
      {"other key, our from",
       [&](Message& m) {
         // The signature does match the key in the message, so the refusal has to come from
         // comparing that key with the peer ID in from.
         m.key = other.Public().Marshal();
         m.signature = other.Sign(SignedBytes(m));
       }},
  };
  for (const auto& [name, mutate] : cases) {
    // Works on a copy, so each case differs from the good message by its own change alone.
    Message message = good;
    mutate(message);
    EXPECT_FALSE(Verify(message).has_value()) << name;
  }
}

TEST(GossipsubSigning, SignsPrefixAndFieldsInOrder) {
  const auto key = keyFromSeed(3);
  Message message;
  message.data = bytesOf("hi");
  // Eight different bytes, so a wrong byte order would show in the expected bytes below.
  message.seqno = EncodeSeqno(0x0102030405060708);
  message.topic = "tp";
  Sign(message, key);
  const Bytes& from = *message.from;
  // Below 128 the length fits in one varint byte, which the single push_back for it relies on.
  ASSERT_LT(from.size(), 128u);

  Bytes expected = bytesOf("libp2p-pubsub:");
  expected.push_back(0x0a);
  expected.push_back(static_cast<std::uint8_t>(from.size()));
  expected.insert(expected.end(), from.begin(), from.end());
  // Each field is tag, length, bytes: 0x12 is field 2 (data, 2 bytes), 0x1a field 3 (seqno, 8
  // bytes) and 0x22 field 4 (topic, 2 bytes).
  const Bytes rest = {0x12, 0x02, 'h', 'i', 0x1a, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x22, 0x02, 't', 'p'};
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(SignedBytes(message), expected);
  // Checks the signature against the bytes built by hand, so SignedBytes and Sign cannot be wrong
  // in the same way unnoticed.
  EXPECT_TRUE(key.Public().Verify(expected, *message.signature));
  message.key = key.Public().Marshal();  // the key field is not signed either
  EXPECT_EQ(SignedBytes(message), expected);
}

// The id is a plain concatenation with no separator or length, and the fields need not be a real
// peer ID or an eight-byte seqno.
TEST(GossipsubSigning, MessageIdIsFromThenSeqno) {
  Message message;
  message.from = bytesOf("ab");
  message.seqno = bytesOf("cd");
  EXPECT_EQ(MessageId(message), bytesOf("abcd"));
}

TEST(GossipsubSeenCache, ForgetsAfterTtlAndBeyondItsBound) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  SeenCache seen(std::chrono::seconds(10), 3);
  EXPECT_TRUE(seen.Add(bytesOf("a"), t0));
  // A repeated Add returns false and does not renew the entry: it still expires 10 seconds after
  // the first Add, and at exactly 10 it is already gone.
  EXPECT_FALSE(seen.Add(bytesOf("a"), t0 + std::chrono::seconds(9)));
  EXPECT_TRUE(seen.Contains(bytesOf("a"), t0 + std::chrono::seconds(9)));
  EXPECT_FALSE(seen.Contains(bytesOf("a"), t0 + std::chrono::seconds(10)));
  EXPECT_TRUE(seen.Add(bytesOf("a"), t0 + std::chrono::seconds(10)));
  EXPECT_EQ(seen.Size(), 1u);

  // "a" was added again at 10 seconds, so at 11 it is far from expiring and only the bound of 3
  // can push it out.
  const auto t1 = t0 + std::chrono::seconds(11);
  EXPECT_TRUE(seen.Add(bytesOf("b"), t1));
  EXPECT_TRUE(seen.Add(bytesOf("c"), t1));
  EXPECT_TRUE(seen.Add(bytesOf("d"), t1));  // full: "a" goes first
  EXPECT_EQ(seen.Size(), 3u);
  EXPECT_FALSE(seen.Contains(bytesOf("a"), t1));
  EXPECT_TRUE(seen.Contains(bytesOf("b"), t1));
  EXPECT_TRUE(seen.Contains(bytesOf("d"), t1));
}

TEST(GossipsubMessageCache, GossipsRecentWindowsAndForgetsOldOnes) {
  // Three windows of history, the newest two of them offered as gossip, and room for 100 messages.
  MessageCache cache(3, 2, 100);
  EXPECT_TRUE(cache.Put(bytesOf("m1"), topicMessage("a")));
  EXPECT_TRUE(cache.Put(bytesOf("x1"), topicMessage("b")));
  EXPECT_FALSE(cache.Put(bytesOf("m1"), topicMessage("a")));
  cache.Shift();
  EXPECT_TRUE(cache.Put(bytesOf("m2"), topicMessage("a")));
  // The order counts: the newest window comes first, so m2 precedes m1.
  EXPECT_EQ(cache.GossipIds("a"), (std::vector<Bytes>{bytesOf("m2"), bytesOf("m1")}));
  EXPECT_EQ(cache.GossipIds("b"), (std::vector<Bytes>{bytesOf("x1")}));

  cache.Shift();  // m1 leaves the gossip windows but can still be fetched
  EXPECT_EQ(cache.GossipIds("a"), (std::vector<Bytes>{bytesOf("m2")}));
  ASSERT_NE(cache.Get(bytesOf("m1")), nullptr);
  EXPECT_EQ(cache.Get(bytesOf("m1"))->topic, "a");

  cache.Shift();  // and now leaves the history
  EXPECT_EQ(cache.Get(bytesOf("m1")), nullptr);
  EXPECT_EQ(cache.Get(bytesOf("x1")), nullptr);
  EXPECT_NE(cache.Get(bytesOf("m2")), nullptr);
  // m2 was put one Shift later than m1 and x1, so it is now in the last of the three windows.
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(GossipsubMessageCache, RefusesMessagesWhenFull) {
  MessageCache cache(2, 1, 2);
  EXPECT_TRUE(cache.Put(bytesOf("1"), topicMessage("a")));
  EXPECT_TRUE(cache.Put(bytesOf("2"), topicMessage("a")));
  // A full cache refuses the newcomer and keeps what it has, unlike SeenCache, which drops its
  // oldest entry.
  EXPECT_FALSE(cache.Put(bytesOf("3"), topicMessage("a")));
  // With two windows of history, the first Shift only ages the messages and the second drops them,
  // which makes room again.
  cache.Shift();
  cache.Shift();
  EXPECT_TRUE(cache.Put(bytesOf("3"), topicMessage("a")));
}

}  // namespace
}  // namespace p2p::gossipsub
