/*
 * Tests peer lookup code at four levels: protobuf messages and their length-prefixed framing, XOR
 * distance between keys, the bucketed routing table, and the stores for records and providers.
 * Peers are derived from small integers by hashing, so a seed names the same peer in every test.
 * Stream tests spawn coroutines on a pipe rig, run it, and then look at optionals, where an empty
 * one means the coroutine did not finish. Provider tests pass in their own time points, so expiry
 * needs no waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>

#include "hex.hpp"
#include "p2p/multiformats/multihash.hpp"
#include "p2p/multiformats/varint.hpp"
#include "p2p/proto/kad.pb.h"
#include "p2p/protocols/kad/message.hpp"
#include "p2p/protocols/kad/record_store.hpp"
#include "p2p/protocols/kad/routing_table.hpp"
#include "support/pipe_rig.hpp"

namespace p2p::kad {
namespace {

using p2p::ByteStream;
using p2p::ErrorCode;
using test::FromHex;
using Rig = testing::PipeRig;

// The parse result is unwrapped at once, so pass only well-formed address literals.
Multiaddr addr(std::string_view text) { return Multiaddr::Parse(text).value(); }

// The terminating NUL is not copied, and a literal with a NUL inside would be cut there, because
// string_view measures a C string up to its first NUL.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Skips EncodeMessage and the Message type, so a test can put values on the wire that the enums do
// not name, such as type 6 or connection 9.
Bytes serialize(const pb::KadMessage& message) { return bytesOf(message.SerializeAsString()); }

// Puts the body length in front as a varint; a body of 5 bytes becomes 05 followed by those 5
// bytes.
Bytes framed(const Bytes& body) {
  Bytes out = multiformats::EncodeVarint(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A SHA-256 peer ID made from seed, so tests get as many distinct peers as
// they need.
PeerId peerFrom(std::uint64_t seed) {
  Bytes input(8);
  // Shifting fixes the byte order as low byte first on every host: seed 258 (0x0102) gives 02 01
  // and then six zeros.
  for (std::size_t i = 0; i < 8; ++i) input[i] = static_cast<std::uint8_t>(seed >> (8 * i));
  return PeerId::FromBytes(multiformats::Sha256Multihash(input)).value();
}

// Messages carry the peer ID as bytes rather than as a PeerId, hence the ToBytes call.
PeerInfo peerInfo(std::uint64_t seed, std::vector<Multiaddr> addrs, ConnectionType connection) {
  return PeerInfo{peerFrom(seed).ToBytes(), std::move(addrs), connection};
}

// ---- messages ----

TEST(KadMessage, ProtocolIdFollowsThePrefix) {
  EXPECT_EQ(ProtocolId(), "/korvel/kad/1.0.0");
  EXPECT_EQ(ProtocolId("/other"), "/other/kad/1.0.0");
}

// Several cases sit exactly on a limit: the longest record value, the longest key and the fullest
// peer list. Together with the one-over cases in RefusesWhatIsOutOfBounds they pin each of these
// limits from both sides.
TEST(KadMessage, RoundTrips) {
  Message findNode;
  findNode.type = MessageType::FindNode;
  findNode.key = peerFrom(1).ToBytes();
  // One peer has an IPv4 and an IPv6 address and the other has none, so an empty address list has
  // to survive the trip too.
  findNode.closerPeers = {peerInfo(2, {addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip6/::1/tcp/4001")},
                                  ConnectionType::Connected),
                         peerInfo(3, {}, ConnectionType::CannotConnect)};
  Message putValue;
  putValue.type = MessageType::PutValue;
  putValue.key = bytesOf("/v/key");
  putValue.record = Record{bytesOf("/v/key"), Bytes(kMaxRecordValueBytes, 0xab), "2026-12-16T12:00:00Z"};
  Message providers;
  providers.type = MessageType::GetProviders;
  providers.key = Bytes(kMaxKeyBytes, 0x01);
  for (std::uint64_t i = 0; i < kMaxPeersPerMessage; ++i) {
    providers.providerPeers.push_back(peerInfo(i, {addr("/ip4/10.0.0.1/tcp/1")}, ConnectionType::CanConnect));
  }
  Message emptyRecord;
  emptyRecord.type = MessageType::GetValue;
  // Nothing is set inside this record, so the equality check also covers a record made only of
  // defaults.
  emptyRecord.record = Record{};

  const Message cases[] = {Message{}, findNode, putValue, providers, emptyRecord};
  for (const auto& message : cases) {
    const Bytes wire = EncodeMessage(message);
    EXPECT_LE(wire.size(), kMaxMessageBytes);
    EXPECT_EQ(DecodeMessage(wire).value(), message) << static_cast<int>(message.type);
  }
}

// Each table entry starts from a blank protobuf message and breaks one rule, so a failure names
// the check that went missing.
TEST(KadMessage, RefusesWhatIsOutOfBounds) {
  // An empty peer ID is refused on its own, so the count cases give every peer a short ID to make
  // sure that only the count can be at fault.
  const auto peer = [](pb::KadMessage::Peer* p) { p->set_id("id"); };
  struct Case {
    const char* name;
    std::function<void(pb::KadMessage&)> build;
  };
  const Case cases[] = {
      {"unknown type", [](pb::KadMessage& m) { m.set_type(6); }},
      {"negative type", [](pb::KadMessage& m) { m.set_type(-1); }},
      {"long key", [](pb::KadMessage& m) { m.set_key(std::string(kMaxKeyBytes + 1, 'k')); }},
      {"long record key",
       [](pb::KadMessage& m) { m.mutable_record()->set_key(std::string(kMaxKeyBytes + 1, 'k')); }},
      {"long record value",
       [](pb::KadMessage& m) { m.mutable_record()->set_value(std::string(kMaxRecordValueBytes + 1, 'v')); }},
      {"long record time",
       [](pb::KadMessage& m) { m.mutable_record()->set_timereceived(std::string(kMaxTimeReceivedBytes + 1, '1')); }},
      {"too many closer peers",
       [&](pb::KadMessage& m) {
         // The loop runs through i == kMaxPeersPerMessage, which adds one peer more than allowed.
         for (std::size_t i = 0; i <= kMaxPeersPerMessage; ++i) peer(m.add_closerpeers());
       }},
      {"too many provider peers",
       [&](pb::KadMessage& m) {
         for (std::size_t i = 0; i <= kMaxPeersPerMessage; ++i) peer(m.add_providerpeers());
       }},
      {"too many addresses",
       [&](pb::KadMessage& m) {
         auto* p = m.add_closerpeers();
         peer(p);
         // Addresses that cannot be parsed are normally dropped, as the next test shows. Using
         // such junk here proves that the limit counts addresses as received, not those left after
         // dropping.
         const Bytes junk(4, 0xff);
         for (std::size_t i = 0; i <= kMaxAddrsPerPeer; ++i) p->add_addrs(junk.data(), junk.size());
       }},
      {"empty peer id", [](pb::KadMessage& m) { m.add_closerpeers(); }},
      {"long peer id",
       [](pb::KadMessage& m) { m.add_providerpeers()->set_id(std::string(kMaxPeerIdBytes + 1, 'p')); }},
  };
  for (const auto& c : cases) {
    pb::KadMessage message;
    c.build(message);
    EXPECT_FALSE(DecodeMessage(serialize(message))) << c.name;
  }
  // Tag 0a opens field 1 and 05 promises five bytes, but only two follow. The literal is split
  // because a and b are hex digits and would otherwise be read as part of the \x05 escape.
  EXPECT_FALSE(DecodeMessage(bytesOf("\x0a\x05" "ab")));  // truncated field
  pb::KadMessage big;
  // The key alone is as long as a whole message may be, so its tag and length bytes push the total
  // over the limit.
  big.set_key(std::string(kMaxMessageBytes, 'k'));
  EXPECT_FALSE(DecodeMessage(serialize(big)));
}

// The counterpart of the refusals above: a bad address or an unknown connection value costs only
// that detail, and the message still decodes.
TEST(KadMessage, DropsWhatItCannotUseButKeepsThePeer) {
  pb::KadMessage message;
  message.set_type(static_cast<int>(MessageType::FindNode));
  message.set_clusterlevelraw(3);
  auto* peer = message.add_closerpeers();
  // This ID is plain text, not a hash made by peerFrom, and decoding must hand it back byte for
  // byte.
  peer->set_id("some-id");
  const Bytes good = addr("/ip4/192.0.2.1/tcp/4001").Bytes();
  peer->add_addrs(std::string(good.begin(), good.end()));
  peer->add_addrs("garbage");
  // No ConnectionType matches 9, so decoding falls back to NotConnected.
  peer->set_connection(9);

  const Message decoded = DecodeMessage(serialize(message)).value();
  // ASSERT stops the test here, since the lines below index element 0.
  ASSERT_EQ(decoded.closerPeers.size(), 1u);
  EXPECT_EQ(decoded.closerPeers[0].id, bytesOf("some-id"));
  EXPECT_EQ(decoded.closerPeers[0].addrs, std::vector<Multiaddr>{addr("/ip4/192.0.2.1/tcp/4001")});
  EXPECT_EQ(decoded.closerPeers[0].connection, ConnectionType::NotConnected);
}

// The bytes are taken by value because the coroutine starts running only later, when a reference
// to the caller's temporary would be dangling. The stream is a reference and must outlive the run.
// Closing the write side gives the reader an end of stream instead of an endless wait for more.
asio::awaitable<void> send(ByteStream& stream, Bytes bytes) {
  const ErrorCode ec = co_await stream.Write(asio::buffer(bytes));
  // EXPECT is needed here: ASSERT expands to a plain return, which a coroutine may not contain.
  EXPECT_FALSE(ec);
  co_await stream.CloseWrite();
}

// On an error the buffer still has its full size, with zeros where nothing was read, so the error
// code has to be checked to tell a short read from real data.
asio::awaitable<std::pair<ErrorCode, Bytes>> receive(ByteStream& stream, std::size_t size) {
  Bytes out(size);
  const ErrorCode ec = co_await p2p::ReadExactly(stream, asio::buffer(out));
  co_return std::pair{ec, out};
}

TEST(KadMessage, TravelsLengthPrefixedAndLeavesTheRest) {
  Message message;
  message.type = MessageType::GetValue;
  message.key = bytesOf("/v/x");
  const Bytes expected = framed(EncodeMessage(message));
  Bytes withTail = expected;
  // One byte past the frame shows whether ReadMessage takes more than the prefix and body it was
  // promised.
  withTail.push_back('!');

  Rig rig;
  std::optional<Result<Message>> read;
  std::optional<ErrorCode> written;
  std::optional<std::pair<ErrorCode, Bytes>> wire;
  // Both directions run at once. The dialer closes only its write side after sending, so it can
  // still receive what the listener writes back.
  rig.Spawn(send(*rig.dialer, withTail));
  rig.Spawn(read, ReadMessage(*rig.listener));
  rig.Spawn(written, WriteMessage(*rig.listener, message));
  rig.Spawn(wire, receive(*rig.dialer, expected.size()));
  rig.Run();
  ASSERT_TRUE(read && written && wire);
  EXPECT_EQ(read->value(), message);
  EXPECT_FALSE(*written);
  EXPECT_EQ(wire->second, expected);

  std::optional<std::pair<ErrorCode, Bytes>> tail;
  // An io context that has run out of work stays stopped, and without the restart the second run
  // would return at once and leave tail empty.
  rig.io.restart();
  rig.Spawn(tail, receive(*rig.listener, 1));
  rig.Run();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->second, Bytes{'!'});
}

TEST(KadMessage, ReaderRefusesBadFraming) {
  struct Case {
    const char* name;
    Bytes input;
  };
  // Every 0xff byte has its continuation bit set, so sixteen of them never finish a varint, while
  // a 64-bit value needs ten bytes at most. In 0508 the prefix promises five bytes and one arrives
  // before the stream closes.
  const Case cases[] = {
      {"length above the limit", multiformats::EncodeVarint(kMaxMessageBytes + 1)},
      {"endless prefix", Bytes(16, 0xff)},
      {"body cut short", FromHex("0508")},
      {"empty stream", {}},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case, since send closes its side of the pipe.
    Rig rig;
    std::optional<Result<Message>> read;
    rig.Spawn(send(*rig.dialer, c.input));
    rig.Spawn(read, ReadMessage(*rig.listener));
    rig.Run();
    // The outer optional says that the read finished, and the inner result says that it failed. A
    // hang is thus told apart from a refusal.
    ASSERT_TRUE(read) << c.name;
    EXPECT_FALSE(*read) << c.name;
  }
}

TEST(KadMessage, WriterRefusesAnOversizedMessage) {
  Message message;
  message.key = Bytes(kMaxMessageBytes, 'k');
  Rig rig;
  std::optional<ErrorCode> written;
  // Nobody reads from the other end, so the refusal must come without any help from the peer.
  rig.Spawn(written, WriteMessage(*rig.dialer, message));
  rig.Run();
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, asio::error::message_size);
}

// ---- keys and distance ----

TEST(KadKey, XorDistanceAndCommonPrefix) {
  Key zero{};
  Key a = zero;
  // Byte 0 is equal and adds 8 bits, and 0x01 has 7 leading zeros: 8 + 7 = 15.
  a[1] = 0x01;  // first difference at bit 15
  Key b = zero;
  b[0] = 0x80;  // at bit 0
  Key c = zero;
  // The 31 equal bytes give 248 bits and 0x03 has 6 leading zeros, hence 254 below.
  c[31] = 0x03;
  EXPECT_EQ(CommonPrefixLength(zero, zero), kKeyBits);
  EXPECT_EQ(CommonPrefixLength(zero, a), 15u);
  EXPECT_EQ(CommonPrefixLength(zero, b), 0u);
  EXPECT_EQ(CommonPrefixLength(zero, c), 254u);
  EXPECT_EQ(CommonPrefixLength(a, c), 15u);

  Key ab = zero;
  ab[0] = 0x80;
  ab[1] = 0x01;
  EXPECT_EQ(Distance(a, b), ab);
  EXPECT_EQ(Distance(a, a), zero);
  // Closeness is the distance read as a big-endian number.
  EXPECT_LT(Distance(zero, c), Distance(zero, a));
  // The lowest bit of byte 1 is still less than the top bit of byte 0, because earlier bytes weigh
  // more.
  EXPECT_LT(Distance(zero, a), Distance(zero, b));

  const Key empty = KeyFor(ByteView{});
  EXPECT_EQ(Bytes(empty.begin(), empty.end()),
            FromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  const PeerId peer = peerFrom(7);
  // A peer ID and its raw bytes must map to one key, or a lookup by bytes would search another
  // place than the one where the peer is filed.
  EXPECT_EQ(KeyFor(peer), KeyFor(peer.ToBytes()));
}

// ---- routing table ----

TEST(KadRoutingTable, NearestPeersMatchesABruteForceSort) {
  RoutingTable table(peerFrom(0), 1000);  // room for all, so none is refused
  std::vector<PeerId> peers;
  for (std::uint64_t i = 1; i <= 200; ++i) {
    peers.push_back(peerFrom(i));
    ASSERT_EQ(table.Add(peers.back()), AddResult::Added);
  }
  EXPECT_EQ(table.Size(), 200u);
  // The fixed seed repeats the same targets on every run, so a failure can be reproduced.
  std::mt19937_64 random(42);
  for (int round = 0; round < 20; ++round) {
    Key target{};
    for (auto& byte : target) byte = static_cast<std::uint8_t>(random());
    auto expected = peers;
    // Distinct peers have distinct distances to a target, so the order has no ties and the vectors
    // can be compared exactly.
    std::sort(expected.begin(), expected.end(), [&](const PeerId& x, const PeerId& y) {
      return Distance(target, KeyFor(x)) < Distance(target, KeyFor(y));
    });
    expected.erase(expected.begin() + kBucketSize, expected.end());
    EXPECT_EQ(table.NearestPeers(target, kBucketSize), expected);
  }
  // Asking for more peers than the table holds returns them all rather than failing.
  EXPECT_EQ(table.NearestPeers(Key{}, 500).size(), 200u);
  EXPECT_TRUE(table.NearestPeers(Key{}, 0).empty());
}

TEST(KadRoutingTable, AFullBucketTakesNewcomersOnlyInPlaceOfFailedPeers) {
  const PeerId self = peerFrom(0);
  RoutingTable table(self);
  EXPECT_EQ(table.Add(self), AddResult::Self);

  // Half of all keys fall in bucket 0; gather one more than fits.
  std::vector<PeerId> bucket0;
  // The <= collects kBucketSize + 1 peers. BucketIndex only computes a position, so peers can be
  // sorted out before any is added.
  for (std::uint64_t seed = 1; bucket0.size() <= kBucketSize; ++seed) {
    PeerId peer = peerFrom(seed);
    if (table.BucketIndex(peer) == 0) bucket0.push_back(std::move(peer));
  }
  for (std::size_t i = 0; i < kBucketSize; ++i) ASSERT_EQ(table.Add(bucket0[i]), AddResult::Added);
  const PeerId& newcomer = bucket0.back();
  EXPECT_EQ(table.Add(newcomer), AddResult::BucketFull);
  EXPECT_FALSE(table.Contains(newcomer));
  EXPECT_EQ(table.Size(), kBucketSize);

  // Seeing a failed peer again clears its failure.
  ASSERT_TRUE(table.MarkFailed(bucket0[3]));
  EXPECT_EQ(table.Add(bucket0[3]), AddResult::Refreshed);
  // Still full, which proves that the refresh really cleared the failure mark and did not just
  // report it.
  EXPECT_EQ(table.Add(newcomer), AddResult::BucketFull);

  ASSERT_TRUE(table.MarkFailed(bucket0[5]));
  EXPECT_EQ(table.Add(newcomer), AddResult::Replaced);
  EXPECT_TRUE(table.Contains(newcomer));
  EXPECT_FALSE(table.Contains(bucket0[5]));
  EXPECT_EQ(table.Size(), kBucketSize);

  EXPECT_TRUE(table.Remove(bucket0[0]));
  // Removing or marking a peer that is no longer there returns false and changes nothing.
  EXPECT_FALSE(table.Remove(bucket0[0]));
  EXPECT_FALSE(table.MarkFailed(bucket0[0]));
  EXPECT_EQ(table.Size(), kBucketSize - 1);
  // The replaced peer comes back as Added, not Refreshed, so the table kept no memory of it. It
  // takes the slot freed by the removal.
  EXPECT_EQ(table.Add(bucket0[5]), AddResult::Added);
}

// ---- records ----

// Accepts values starting with 'v' and picks the highest.
class HighestValidator : public Validator {
 public:
  Result<void> Validate(ByteView, ByteView value) const override {
    // The empty check must come first, because value[0] on an empty view is undefined.
    if (value.empty() || value[0] != 'v') return Fail("not a v-value");
    return {};
  }
  // Values compare byte by byte, so "v3" beats "v2" but "v10" would lose to "v2". Among equal
  // values max_element returns the first. An empty span would yield 0, which is no valid index, so
  // callers need at least one value.
  Result<std::size_t> Select(ByteView, std::span<const Bytes> values) const override {
    return static_cast<std::size_t>(std::max_element(values.begin(), values.end()) - values.begin());
  }
};

Record record(std::string_view key, std::string_view value) { return Record{bytesOf(key), bytesOf(value), ""}; }

// The namespace is the text between a leading slash and the next one. It may not be empty and the
// second slash is required, but nothing has to follow it.
TEST(KadRecordStore, KeyNamespace) {
  EXPECT_EQ(KeyNamespace(bytesOf("/pk/abc")), "pk");
  EXPECT_EQ(KeyNamespace(bytesOf("/ipns/")), "ipns");
  EXPECT_EQ(KeyNamespace(bytesOf("pk/abc")), std::nullopt);
  EXPECT_EQ(KeyNamespace(bytesOf("//abc")), std::nullopt);
  EXPECT_EQ(KeyNamespace(bytesOf("/pk")), std::nullopt);
  EXPECT_EQ(KeyNamespace({}), std::nullopt);
}

TEST(KadRecordStore, ValidatesAndKeepsTheSelectedRecord) {
  RecordStore store(RecordLimits{.maxRecords = 2, .maxValueBytes = 8});
  store.SetValidator("v", std::make_shared<HighestValidator>());

  EXPECT_EQ(store.Put(record("/v/a", "v2")).value(), PutResult::Stored);
  EXPECT_EQ(store.Put(record("/v/a", "v1")).value(), PutResult::KeptOld);
  EXPECT_EQ(store.Get(bytesOf("/v/a"))->value, bytesOf("v2"));
  EXPECT_EQ(store.Put(record("/v/a", "v3")).value(), PutResult::Stored);
  EXPECT_EQ(store.Get(bytesOf("/v/a"))->value, bytesOf("v3"));
  // An equal value keeps the stored one.
  EXPECT_EQ(store.Put(record("/v/a", "v3")).value(), PutResult::KeptOld);

  EXPECT_FALSE(store.Put(record("/v/a", "x9")));         // validator refuses
  EXPECT_FALSE(store.Put(record("/w/a", "v1")));         // no validator
  EXPECT_FALSE(store.Put(record("nonamespace", "v1")));  // no namespace
  // Ten bytes against a limit of 8; the leading v would satisfy the validator, so only the size
  // can refuse it.
  EXPECT_FALSE(store.Put(record("/v/b", "v123456789")));  // above maxValueBytes
  // None of the refused puts may disturb the record already stored.
  EXPECT_EQ(store.Get(bytesOf("/v/a"))->value, bytesOf("v3"));

  EXPECT_TRUE(store.Put(record("/v/b", "v1")));
  EXPECT_FALSE(store.Put(record("/v/c", "v1")));  // full
  // This checks only that Put succeeded; KeptOld would pass as well as Stored.
  EXPECT_TRUE(store.Put(record("/v/b", "v2")));   // an existing key still updates
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_TRUE(store.Remove(bytesOf("/v/b")));
  EXPECT_FALSE(store.Get(bytesOf("/v/b")));
  EXPECT_TRUE(store.Put(record("/v/c", "v1")));
}

// ---- providers ----

TEST(KadProviderStore, ProvidersExpireAfterTheirTtl) {
  using namespace std::chrono_literals;
  ProviderStore store;
  const auto t0 = ProviderStore::Clock::time_point{} + 1000h;
  const Bytes key = bytesOf("cid");
  ASSERT_TRUE(store.Add(key, peerFrom(1), t0));
  ASSERT_TRUE(store.Add(key, peerFrom(2), t0 + 1h));
  // Size counts pairs of key and provider, so peer 1 under a second key counts again and the total
  // is 3.
  ASSERT_TRUE(store.Add(bytesOf("other"), peerFrom(1), t0));
  EXPECT_EQ(store.Size(), 3u);
  // The most recently added provider comes first.
  EXPECT_EQ(store.Providers(key, t0 + 2h), (std::vector<PeerId>{peerFrom(2), peerFrom(1)}));

  // 48 hours by default; the end of the TTL is already expired.
  EXPECT_EQ(store.Providers(key, t0 + 48h), std::vector<PeerId>{peerFrom(2)});
  // Adding again extends the entry.
  ASSERT_TRUE(store.Add(bytesOf("other"), peerFrom(1), t0 + 10h));
  // Peer 2 under "cid" lasts until t0 + 49h and the renewed "other" entry until t0 + 58h, so only
  // peer 1 under "cid" goes now, and both of the others are gone at 58h.
  EXPECT_EQ(store.Expire(t0 + 48h), 1u);
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_EQ(store.Expire(t0 + 58h), 2u);
  EXPECT_EQ(store.Size(), 0u);
  // Asking about an earlier time does not bring entries back, since Expire deletes them.
  EXPECT_TRUE(store.Providers(key, t0).empty());
}

TEST(KadProviderStore, EnforcesPerKeyAndTotalLimits) {
  using namespace std::chrono_literals;
  ProviderStore store(ProviderLimits{.ttl = 1h, .maxPerKey = 2, .maxTotal = 3});
  const auto t0 = ProviderStore::Clock::time_point{} + 1000h;
  ASSERT_TRUE(store.Add(bytesOf("a"), peerFrom(1), t0));
  ASSERT_TRUE(store.Add(bytesOf("a"), peerFrom(2), t0));
  EXPECT_FALSE(store.Add(bytesOf("a"), peerFrom(3), t0));
  EXPECT_TRUE(store.Add(bytesOf("a"), peerFrom(2), t0));  // a known provider refreshes
  ASSERT_TRUE(store.Add(bytesOf("b"), peerFrom(1), t0));
  // Key "c" has no provider yet, but the three entries under "a" and "b" already fill maxTotal.
  EXPECT_FALSE(store.Add(bytesOf("c"), peerFrom(1), t0));
  EXPECT_EQ(store.Size(), 3u);

  // Expired providers of the key make room without an Expire pass.
  EXPECT_TRUE(store.Add(bytesOf("a"), peerFrom(3), t0 + 1h));
  EXPECT_EQ(store.Providers(bytesOf("a"), t0 + 1h), std::vector<PeerId>{peerFrom(3)});
  // Adding to "a" cleared out its two expired entries. The one under "b" is just as old but still
  // counts, because only the key being added to is cleaned.
  EXPECT_EQ(store.Size(), 2u);
}

}  // namespace
}  // namespace p2p::kad
