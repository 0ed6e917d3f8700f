// The DHT over loopback: many of our hosts in one process, each with a Dht.
#include "support/eventually.hpp"
#include "p2p/protocols/kad/dht.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <set>

#include "p2p/multiformats/multihash.hpp"
#include "p2p/multiformats/varint.hpp"
#include "p2p/protocols/kad/rendezvous.hpp"
#include "support/io_fixture.hpp"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using testing::IoThreads;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
// Provider records are looked up by a multihash, so a readable name is hashed into one; the same
// name always gives the same key.
Bytes contentKey(std::string_view name) { return multiformats::Sha256Multihash(bytesOf(name)); }

// Values are "<version>:<text>"; the highest version wins and "bad" never
// passes.
class VersionValidator final : public Validator {
 public:
  // Looks at the value alone. The key is ignored, so any key that is routed to this validator
  // passes or fails by its value.
  Result<void> Validate(ByteView, ByteView value) const override {
    if (!version(value)) return Fail("no version");
    return {};
  }
  // Returns an index into values. The strict comparison keeps the earliest of equal versions:
  // "1:a", "3:b", "3:c" gives 1. A value without a version counts as 0. An empty list also gives
  // 0, which is then not a valid index, so callers must pass at least one value.
  Result<std::size_t> Select(ByteView, std::span<const Bytes> values) const override {
    std::size_t best = 0;
    for (std::size_t i = 1; i < values.size(); ++i)
      if (version(values[i]).value_or(0) > version(values[best]).value_or(0)) best = i;
    return best;
  }

 private:
  static std::optional<unsigned> version(ByteView value) {
    const char* begin = reinterpret_cast<const char*>(value.data());
    const char* end = begin + value.size();
    unsigned out = 0;
    // from_chars works within explicit bounds, which matters because the bytes need not end in a
    // zero.
    auto [rest, ec] = std::from_chars(begin, end, out);
    // The end check must come before the dereference. "12:ab" gives 12; "bad" has no digits, "7"
    // has no colon, and a number too large for unsigned sets ec, so all three give nothing.
    if (ec != std::errc() || rest == end || *rest != ':') return std::nullopt;
    return out;
  }
};

// Requests built outside coroutines: GCC 12 cannot compile braced lists
// inside them.
Message request(MessageType type, Bytes key) {
  Message m;
  m.type = type;
  m.key = std::move(key);
  return m;
}
// Writes the key twice, in the message and in the record inside it. The two must agree for the put
// to be accepted, and a test below makes them differ on purpose.
Message putRequest(std::string_view key, std::string_view value) {
  Message m = request(MessageType::PutValue, bytesOf(key));
  m.record = Record{bytesOf(key), bytesOf(value), ""};
  return m;
}

// One request on a fresh stream of the kad protocol, as any peer could send.
asio::awaitable<Result<Message>> rawRequest(std::shared_ptr<Host> from, PeerId to, Message message) {
  std::vector<std::string> protocols(1, ProtocolId());
  // The host is held by a shared_ptr in the coroutine frame, so it stays alive across every
  // suspension. Opening and replying each have their own five seconds.
  auto opened = co_await from->NewStream(to, protocols, 5s);
  if (!opened) co_return std::unexpected(opened.error());
  const auto ec = co_await WriteMessage(*opened->stream, message);
  if (ec) co_return Fail("write: " + ec.message());
  auto reply = co_await net::WithTimeout(ReadMessage(*opened->stream), 5s, "reply");
  // The stream serves one request and is reset whether or not a reply came, so it does not go on
  // using up the remote's per-peer stream allowance.
  opened->stream->Reset();
  co_return reply;
}

// Gives true when the read ends in an error, end of file included, and false when a byte arrives.
// The outcome is wrapped in a Result so that WithTimeout can report its own expiry as an error
// beside it.
asio::awaitable<Result<bool>> readFails(p2p::ByteStream& stream) {
  char byte = 0;
  auto [ec, n] = co_await stream.ReadSome(asio::buffer(&byte, 1));
  co_return ec.failed();
}

// True when the remote ends the stream within limit.
asio::awaitable<bool> endsWithin(p2p::ByteStream& stream, std::chrono::milliseconds limit) {
  // Only a read that failed in time counts as ended. An expired wait leaves no value and an
  // arriving byte gives false, so both mean the stream is still open.
  auto ended = co_await net::WithTimeout(readFails(stream), limit, "idle");
  co_return ended.has_value() && *ended;
}

using p2p::testing::Eventually;

// Gives each test real hosts on loopback. Every host and Dht made through the helpers is also kept
// in the fixture's vectors, so TearDown can close them even when an assertion left the test early.
// The test body runs on its own thread and blocks in io.Run while the pool threads do the work.
class KadDhtTest : public ::testing::Test {
 protected:
  struct Node {
    std::shared_ptr<Host> host;
    std::shared_ptr<Dht> dht;
    // Reads the addresses from the host and not from its options, because the port is known only
    // once the host is listening.
    PeerAddrs Addrs() const { return PeerAddrs{host->ID(), host->Addrs()}; }
  };

  std::shared_ptr<Host> makeHost() {
    HostOptions o;
    // Port 0 lets the system pick a free port, so many hosts fit in one process without clashing.
    o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    auto h = Host::Create(io.ioc(), std::move(o));
    EXPECT_TRUE(h) << (h ? "" : h.error().message);
    hosts.push_back(*h);
    return *h;
  }

  static DhtConfig baseConfig() {
    DhtConfig c;
    c.requestTimeout = 5s;
    return c;
  }

  Node makeNode(DhtConfig config = baseConfig()) {
    Node n;
    n.host = makeHost();
    n.dht = Dht::Create(n.host, std::move(config));
    // The validator is registered before Start, so the node knows the "v" namespace by the time it
    // begins to serve.
    n.dht->SetValidator("v", std::make_shared<VersionValidator>());
    n.dht->Start();
    dhts.push_back(n.dht);
    return n;
  }

  // count servers, each bootstrapped from the one before and one further back.
  std::vector<Node> makeMesh(std::size_t count, DhtConfig config = baseConfig()) {
    std::vector<Node> mesh;
    // Node 5 gets nodes 4 and 2 as bootstrap peers. The second peer starts at node 3, because for
    // node 2 the index i / 2 is 1, the same node as i - 1. Node 0 has no peers, and its Bootstrap
    // must still succeed.
    for (std::size_t i = 0; i < count; ++i) {
      DhtConfig c = config;
      if (i > 0) c.bootstrapPeers.push_back(mesh[i - 1].Addrs());
      if (i > 2) c.bootstrapPeers.push_back(mesh[i / 2].Addrs());
      mesh.push_back(makeNode(c));
      // Waits for each node before making the next, so a newcomer always joins a network whose
      // earlier members have finished their own bootstrap.
      auto booted = io.Run(mesh.back().dht->Bootstrap());
      EXPECT_TRUE(booted) << booted.error().message;
    }
    return mesh;
  }

  // Runs op(i) for every i in [0, count) at once, each on its own strand.
  template <class Op>
  void runAll(std::size_t count, Op op) {
    std::vector<std::future<void>> done;
    // Each coroutine is serial on its own strand, but different ones run in parallel on the pool
    // threads, so whatever op shares between indexes needs an atomic or a lock.
    for (std::size_t i = 0; i < count; ++i)
      done.push_back(asio::co_spawn(asio::make_strand(io.ioc()), op(i), asio::use_future));
    // Waiting here also keeps op alive while its coroutines run; a lambda coroutine refers to its
    // closure and does not copy the captures.
    for (auto& d : done) ASSERT_EQ(d.wait_for(60s), std::future_status::ready);
  }

  void TearDown() override {
    // The Dhts go first because they work through the hosts. Some tests have already closed a Dht
    // by now, so this relies on Close being harmless when repeated.
    for (auto& d : dhts) d->Close();
    for (auto& h : hosts) h->Close();
    // Leaves the closed coroutines a moment to unwind on the pool threads before those are
    // stopped.
    std::this_thread::sleep_for(50ms);
    io.Stop();
  }

  // Declared before the hosts and Dhts so that it is destroyed after them, since members are
  // destroyed in reverse order.
  IoThreads io{2};
  std::vector<std::shared_ptr<Host>> hosts;
  std::vector<std::shared_ptr<Dht>> dhts;
};

TEST_F(KadDhtTest, ThirtyNodesFindEveryValueProviderAndPeer) {
  constexpr std::size_t kNodes = 30;
  auto mesh = makeMesh(kNodes);
  for (const auto& n : mesh) EXPECT_GT(n.dht->RoutingTableSize(), 0u);

  constexpr std::size_t kKeys = 3;
  for (std::size_t j = 0; j < kKeys; ++j) {
    // Spreads the work over different nodes: values are put by nodes 0, 7 and 14, and content is
    // provided by nodes 3, 10 and 17.
    auto put = io.Run(mesh[j * 7].dht->PutValue(bytesOf("/v/key" + std::to_string(j)),
                                                bytesOf("1:value" + std::to_string(j))));
    ASSERT_TRUE(put) << put.error().message;
    auto provided = io.Run(mesh[j * 7 + 3].dht->Provide(contentKey("content" + std::to_string(j))));
    ASSERT_TRUE(provided) << provided.error().message;
  }

  // The lookups of all nodes update these from several threads, hence atomics for the counts and a
  // mutex for the list of messages.
  std::atomic<int> valuesFound = 0, providersFound = 0, peersFound = 0;
  std::mutex failuresMu;
  std::vector<std::string> failures;
  runAll(kNodes, [&](std::size_t i) -> asio::awaitable<void> {
    for (std::size_t j = 0; j < kKeys; ++j) {
      auto value = co_await mesh[i].dht->GetValue(bytesOf("/v/key" + std::to_string(j)));
      if (value && textOf(*value) == "1:value" + std::to_string(j)) {
        ++valuesFound;
      } else {
        std::lock_guard lock(failuresMu);
        failures.push_back(fmt::format("node {} key {}: {}", i, j, value ? textOf(*value) : value.error().message));
      }
      const PeerId provider = mesh[j * 7 + 3].host->ID();
      bool sawProvider = false;
      std::function<void(const PeerAddrs&)> check = [&](const PeerAddrs& p) {
        // The provider counts only if it comes with an address, since an id alone would not let
        // anyone connect. Each content key has one provider, so a limit of one is enough for the
        // search.
        if (p.id == provider && !p.addrs.empty()) sawProvider = true;
      };
      auto searched =
          co_await mesh[i].dht->FindProviders(contentKey("content" + std::to_string(j)), 1, std::move(check));
      // The total expected below includes the providing nodes themselves, so a node must also find
      // its own entry.
      if (searched && sawProvider) ++providersFound;
    }
    // Pairs each node with the one half the mesh away, for example 20 with (20 + 15) % 30 = 5, so
    // no node looks for itself.
    const auto& target = mesh[(i + kNodes / 2) % kNodes];
    auto found = co_await mesh[i].dht->FindPeer(target.host->ID());
    if (found && !found->addrs.empty()) ++peersFound;
  });
  // Reported only after runAll has returned, on the test's own thread, when nobody writes to the
  // list any more.
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(valuesFound, static_cast<int>(kNodes * kKeys));
  EXPECT_EQ(providersFound, static_cast<int>(kNodes * kKeys));
  EXPECT_EQ(peersFound, static_cast<int>(kNodes));

  auto closest = io.Run(mesh[0].dht->GetClosestPeers(bytesOf("anything")));
  ASSERT_TRUE(closest);
  // The key was never stored; a closest-peers lookup only measures distance to it and still fills
  // a whole bucket.
  EXPECT_EQ(closest->size(), kBucketSize);
  auto missing = io.Run(mesh[1].dht->GetValue(bytesOf("/v/never-put")));
  EXPECT_FALSE(missing);
}

TEST_F(KadDhtTest, BestValueWinsAndOutdatedHoldersAreCorrected) {
  DhtConfig config = baseConfig();
  config.valueQuorum = 100;  // ask everyone, so every holder is seen
  auto mesh = makeMesh(8, config);
  const std::string key = "/v/name";
  // Spreads version 1 over the mesh first, so that there are outdated holders to correct later.
  ASSERT_TRUE(io.Run(mesh[0].dht->PutValue(bytesOf(key), bytesOf("1:old"))));
  // A newer value reaches one node only, straight over the wire.
  auto put = io.Run(rawRequest(mesh[5].host, mesh[3].host->ID(), putRequest(key, "2:new")));
  ASSERT_TRUE(put) << put.error().message;
  ASSERT_TRUE(put->record);
  EXPECT_EQ(textOf(put->record->value), "2:new");  // echoed back

  // The quorum of 100 cannot be met by eight nodes, so the lookup goes on past the first "1:old"
  // answers until it has met the one node with version 2.
  auto got = io.Run(mesh[7].dht->GetValue(bytesOf(key)));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(textOf(*got), "2:new");
  // Corrections go out in the background once the value is returned.
  for (std::size_t i = 0; i < mesh.size(); ++i) {
    // Node 7 is the one asking, so it is left out.
    if (i == 7) continue;
    std::string value;
    // Correction happens at no fixed moment, so the question is repeated until the new value
    // shows. The last answer stays in value, outside the lambda, so that a failure prints what the
    // node really held.
    Eventually([&] {
      auto held = io.Run(rawRequest(mesh[7].host, mesh[i].host->ID(), request(MessageType::GetValue, bytesOf(key))));
      value = held && held->record ? textOf(held->record->value) : "";
      return value == "2:new";
    });
    EXPECT_EQ(value, "2:new") << "node " << i;
  }
  // An older value sent later does not replace the newer one.
  ASSERT_TRUE(io.Run(rawRequest(mesh[5].host, mesh[3].host->ID(), putRequest(key, "1:older"))));
  // The put above was answered, so success of the request says nothing about what was stored; only
  // reading the value back from the same node does.
  auto held = io.Run(rawRequest(mesh[5].host, mesh[3].host->ID(), request(MessageType::GetValue, bytesOf(key))));
  ASSERT_TRUE(held && held->record);
  EXPECT_EQ(textOf(held->record->value), "2:new");
}

TEST_F(KadDhtTest, InvalidRecordsAreRefused) {
  auto mesh = makeMesh(4);
  struct Case {
    std::string key, value;
  };
  // Three different reasons to refuse: the validator rejects the value, the namespace has no
  // validator, and the key has no namespace at all.
  const Case cases[] = {{"/v/x", "bad"}, {"/unknown/x", "1:a"}, {"no-namespace", "1:a"}};
  for (const auto& c : cases) {
    EXPECT_FALSE(io.Run(mesh[0].dht->PutValue(bytesOf(c.key), bytesOf(c.value)))) << c.key;
    // Over the wire the stream is reset and nothing is stored.
    EXPECT_FALSE(io.Run(rawRequest(mesh[0].host, mesh[1].host->ID(), putRequest(c.key, c.value)))) << c.key;
    auto held = io.Run(rawRequest(mesh[0].host, mesh[1].host->ID(), request(MessageType::GetValue, bytesOf(c.key))));
    // A reply must arrive, and it must carry no record. A failed request would also lack a record
    // but would prove nothing about storage.
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_FALSE(held->record) << c.key;
  }
  // A record whose key differs from the message's key.
  Message mismatched = putRequest("/v/a", "1:a");
  // Both keys and the value would be acceptable alone, so only the comparison between message and
  // record can refuse this.
  mismatched.key = bytesOf("/v/b");
  EXPECT_FALSE(io.Run(rawRequest(mesh[0].host, mesh[1].host->ID(), mismatched)));
  // Someone else's provider entry is ignored; our own is kept.
  Message provider = request(MessageType::AddProvider, contentKey("c"));
  // Node 0 sends an entry that names node 2, so the id in the entry differs from the peer at the
  // other end of the stream.
  PeerInfo other;
  other.id = mesh[2].host->ID().ToBytes();
  other.addrs = mesh[2].host->Addrs();
  provider.providerPeers.push_back(other);
  // Written out because rawRequest waits for a reply and this exchange ends after the write. The
  // closure is a temporary that lives until the full expression ends, and io.Run blocks until the
  // coroutine is done, so the captured references stay valid.
  auto added = io.Run([&]() -> asio::awaitable<bool> {
    std::vector<std::string> protocols(1, ProtocolId());
    auto opened = co_await mesh[0].host->NewStream(mesh[1].host->ID(), protocols, 5s);
    if (!opened) co_return false;
    const auto ec = co_await WriteMessage(*opened->stream, provider);
    co_await opened->stream->CloseWrite();
    co_return !ec;
  }());
  ASSERT_TRUE(added);
  // Asks the same node that received the foreign entry, so an entry it had kept would show up
  // here.
  auto providers = io.Run(rawRequest(mesh[0].host, mesh[1].host->ID(), request(MessageType::GetProviders, contentKey("c"))));
  ASSERT_TRUE(providers);
  EXPECT_TRUE(providers->providerPeers.empty());
}

TEST_F(KadDhtTest, ClientQueriesButNeverEntersRoutingTables) {
  auto mesh = makeMesh(6);
  DhtConfig config = baseConfig();
  config.mode = Mode::Client;
  config.bootstrapPeers.push_back(mesh[0].Addrs());
  config.bootstrapPeers.push_back(mesh[3].Addrs());
  auto client = makeNode(config);
  ASSERT_TRUE(io.Run(client.dht->Bootstrap()));
  EXPECT_EQ(client.dht->GetMode(), Mode::Client);

  // Being a client limits only what it serves: it can still store a value, and a server that took
  // no part in the put finds it.
  ASSERT_TRUE(io.Run(client.dht->PutValue(bytesOf("/v/c"), bytesOf("1:from-client"))));
  auto got = io.Run(mesh[4].dht->GetValue(bytesOf("/v/c")));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(textOf(*got), "1:from-client");
  ASSERT_TRUE(io.Run(mesh[2].dht->Provide(contentKey("x"))));
  std::vector<PeerId> providers;
  // The limit of three is above the single provider, so the search is not cut short, and a
  // provider reported twice would make the list too long. The list is read only after io.Run has
  // returned.
  ASSERT_TRUE(io.Run(client.dht->FindProviders(contentKey("x"), 3, [&](const PeerAddrs& p) { providers.push_back(p.id); })));
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0], mesh[2].host->ID());

  EXPECT_GT(client.dht->RoutingTableSize(), 0u);
  // Everyone has identified the client by now (it talked to all of them).
  for (const auto& n : mesh) {
    // This wait gives the next check its meaning: before a node has identified the client, its
    // absence from the routing table would prove nothing.
    EXPECT_TRUE(Eventually([&] { return !n.host->Peerstore().AgentVersion(client.host->ID()).empty(); }));
    EXPECT_FALSE(n.dht->RoutingTableContains(client.host->ID()));
  }
  // It does not speak the protocol to others.
  EXPECT_FALSE(io.Run(rawRequest(mesh[0].host, client.host->ID(), request(MessageType::Ping, Bytes()))));
}

TEST_F(KadDhtTest, RendezvousAdvertiseAndFind) {
  auto mesh = makeMesh(6);
  // Three of the six nodes advertise. The searches below start from node 5, which did not, and
  // from node 1, which did.
  for (std::size_t i : {1u, 2u, 4u}) ASSERT_TRUE(io.Run(Advertise(*mesh[i].dht, "chat")));

  // The limit of 10 is well above the three members, so it cannot hide a duplicate or an extra
  // peer.
  auto found = io.Run(FindPeers(*mesh[5].dht, "chat", 10));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->size(), 3u);  // each once
  std::set<PeerId> ids;
  for (const auto& p : *found) {
    ids.insert(p.id);
    EXPECT_FALSE(p.addrs.empty());
  }
  // Compared as sets, because the order in which providers are found is not fixed.
  EXPECT_EQ(ids, (std::set<PeerId>{mesh[1].host->ID(), mesh[2].host->ID(), mesh[4].host->ID()}));

  auto fromMember = io.Run(FindPeers(*mesh[1].dht, "chat", 10));
  ASSERT_TRUE(fromMember);
  EXPECT_EQ(fromMember->size(), 2u);  // itself left out
  for (const auto& p : *fromMember) EXPECT_NE(p.id, mesh[1].host->ID());

  auto one = io.Run(FindPeers(*mesh[0].dht, "chat", 1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto none = io.Run(FindPeers(*mesh[0].dht, "other", 10));
  // Finding nobody is a success with an empty list, not an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_NE(RendezvousKey("chat"), RendezvousKey("other"));
}

TEST_F(KadDhtTest, FloodingPeerIsCutOffWhileOthersAreServed) {
  // The limits are small enough to reach quickly: 20 requests at once, then one more per second,
  // and four open streams for each peer.
  DhtConfig config = baseConfig();
  config.peerRequestBurst = 20;
  config.peerRequestsPerSecond = 1;
  config.maxInboundStreamsPerPeer = 4;
  auto mesh = makeMesh(4, config);
  ASSERT_TRUE(io.Run(mesh[1].dht->PutValue(bytesOf("/v/k"), bytesOf("1:v"))));
  // A bare host without a Dht, so it sends just what the test writes and does not answer kad
  // requests itself.
  auto attacker = makeHost();
  const PeerId target = mesh[0].host->ID();
  ASSERT_TRUE(io.Run(attacker->Connect(mesh[0].Addrs(), 5s)));
  const Message findNode = request(MessageType::FindNode, attacker->ID().ToBytes());
  std::vector<std::string> protocols(1, ProtocolId());

  // Many requests on one stream, without waiting for answers.
  const int answered = io.Run([&]() -> asio::awaitable<int> {
    auto opened = co_await attacker->NewStream(target, protocols, 5s);
    if (!opened) co_return -1;
    // The remote may end the stream while requests are still being written, so a failed write only
    // ends the sending; replies already on their way are still counted.
    for (int i = 0; i < 200; ++i) {
      const auto ec = co_await WriteMessage(*opened->stream, findNode);
      if (ec) break;
    }
    int replies = 0;
    for (int i = 0; i < 200; ++i) {
      auto reply = co_await net::WithTimeout(ReadMessage(*opened->stream), 5s, "reply");
      if (!reply) break;
      ++replies;
    }
    co_return replies;
  }());
  // 20 from the burst, plus up to five for tokens that come back, one per second, while the
  // exchange runs.
  EXPECT_LE(answered, 25);
  // Its next request is refused too; the bucket is empty.
  EXPECT_FALSE(io.Run(rawRequest(attacker, target, findNode)));

  // An oversized message ends the stream without an answer.
  const bool oversizedAnswered = io.Run([&]() -> asio::awaitable<bool> {
    auto opened = co_await attacker->NewStream(target, protocols, 5s);
    // A stream that could not be opened counts as answered, so the expectation of false below
    // cannot be met without having sent the message.
    if (!opened) co_return true;
    // The prefix announces one byte more than is allowed, and 1024 filler bytes follow it.
    Bytes huge = multiformats::EncodeVarint(kMaxMessageBytes + 1);
    huge.resize(huge.size() + 1024, 0x08);
    co_await opened->stream->Write(asio::buffer(huge));
    auto reply = co_await net::WithTimeout(ReadMessage(*opened->stream), 5s, "reply");
    co_return reply.has_value();
  }());
  EXPECT_FALSE(oversizedAnswered);

  // Idle streams beyond the per-peer cap are reset at once (sometimes
  // before the opening side has finished negotiating).
  std::vector<p2p::ByteStreamPtr> idle;
  int refused = 0;
  for (int i = 0; i < 6; ++i) {
    auto opened = io.Run(attacker->NewStream(target, protocols, 5s));
    if (opened) {
      // The streams are kept in the vector so that they stay open and go on occupying their slots
      // while later ones are tried.
      idle.push_back(std::move(opened->stream));
    } else {
      ++refused;
    }
  }
  // A refusal shows in two ways, as a failed NewStream above or as an opened stream that ends
  // within 300 ms here. Both add to the same count.
  for (auto& s : idle)
    if (io.Run(endsWithin(*s, 300ms))) ++refused;
  // Six streams against a cap of four leaves two refused, whichever way each refusal showed.
  EXPECT_EQ(refused, 2);
  for (auto& s : idle) s->Reset();

  // Everyone else still gets answers from the same node.
  auto got = io.Run(mesh[2].dht->GetValue(bytesOf("/v/k")));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(textOf(*got), "1:v");
  // GetValue may take its answer from any holder, so this request goes to the flooded node itself.
  auto direct = io.Run(rawRequest(mesh[3].host, target, request(MessageType::GetValue, bytesOf("/v/k"))));
  ASSERT_TRUE(direct) << direct.error().message;
}

TEST_F(KadDhtTest, ProvidersAreRepublishedUntilClose) {
  DhtConfig config = baseConfig();
  // Renewing every 250 ms gives about four renewals within each one-second lifetime, so a single
  // late one does not lose the entry.
  config.providers.ttl = 1s;
  config.providerRepublish = 250ms;
  auto mesh = makeMesh(5, config);
  ASSERT_TRUE(io.Run(mesh[1].dht->Provide(contentKey("kept"))));
  // The limit of five is above the one real provider, so a duplicate or a stale extra entry would
  // appear in the result.
  auto providersOf = [&](const Node& from) {
    std::vector<PeerId> found;
    auto searched = io.Run(from.dht->FindProviders(contentKey("kept"), 5, [&](const PeerAddrs& p) { found.push_back(p.id); }));
    EXPECT_TRUE(searched);
    return found;
  };
  // Past the entries' lifetime they are still there: renewed in the background.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(providersOf(mesh[4]), std::vector<PeerId>{mesh[1].host->ID()});
  // Once closed, the provider stops renewing and its entries run out.
  mesh[1].dht->Close();
  // Longer than the one-second lifetime, so even an entry renewed just before Close has run out.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(providersOf(mesh[3]).empty());
}

TEST_F(KadDhtTest, CloseEndsPendingLookupsAndIsIdempotent) {
  // A peer that accepts the protocol and never answers.
  auto silent = makeHost();
  // Accepts the stream and holds it for 20 seconds, so requests stay unanswered for longer than
  // the whole test should take.
  silent->SetStreamHandler(ProtocolId(), [&](net::IncomingStream in) -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor, 20s);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    in.stream->Reset();
  });
  DhtConfig config = baseConfig();
  // As long as the silent peer's wait and far above the three seconds allowed below, so only Close
  // can end the lookups in time.
  config.requestTimeout = 20s;
  config.bootstrapPeers.push_back(PeerAddrs{silent->ID(), silent->Addrs()});
  auto node = makeNode(config);
  ASSERT_TRUE(io.Run(node.host->Connect(config.bootstrapPeers[0], 5s)));
  // Without the silent peer in the routing table GetValue would have nobody to ask and could fail
  // at once, with nothing left pending.
  ASSERT_TRUE(Eventually([&] { return node.dht->RoutingTableContains(silent->ID()); }));
  auto pending = asio::co_spawn(asio::make_strand(io.ioc()), node.dht->GetValue(bytesOf("/v/k")), asio::use_future);
  // Makes sure a request is really under way before Close, and not merely scheduled.
  ASSERT_TRUE(Eventually([&] { return node.dht->Stats().requests > 0; }));
  // Bootstrap is still waiting too.
  auto booting = asio::co_spawn(asio::make_strand(io.ioc()), node.dht->Bootstrap(), asio::use_future);
  // Gives Bootstrap time to begin waiting.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  node.dht->Close();
  node.dht->Close();
  // The bounded waits come before get, so a lookup that never ends fails the test instead of
  // blocking it.
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(booting.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Pending work ends with an error in its Result, and the call after Close is refused in the same
  // way.
  EXPECT_FALSE(pending.get());
  EXPECT_FALSE(booting.get());
  EXPECT_FALSE(io.Run(node.dht->GetValue(bytesOf("/v/k"))));
}

}  // namespace
}  // namespace p2p::kad
