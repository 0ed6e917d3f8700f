// Nodes started in one process on loopback: seeds, presence, the peer list,
// the stream protocols and what a hostile peer can do to them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "node/node.hpp"
#include "p2p/protocols/gossipsub/router.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace korvel::node {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using korvel::testing::TempDir;
using p2p::testing::Eventually;

struct Running {
  TempDir dir;
  std::unique_ptr<Node> node;
};

std::unique_ptr<Running> startNode(const std::string& alias, bool seed, std::vector<std::string> seeds,
                                   bool forceRelay = false) {
  auto r = std::make_unique<Running>();
  Config cfg;
  cfg.DataDir = r->dir.path().string();
  cfg.Port = 0;
  cfg.ListenIP = "127.0.0.1";
  cfg.NoMDNS = true;
  cfg.Alias = alias;
  cfg.Seed = seed;
  cfg.ForceRelay = forceRelay;
  cfg.Bootstrap = std::move(seeds);
  auto n = Node::New(cfg);
  if (!n) {
    ADD_FAILURE() << n.error().message;
    return nullptr;
  }
  r->node = std::move(*n);
  if (auto s = r->node->Start(); !s) {
    ADD_FAILURE() << s.error().message;
    return nullptr;
  }
  return r;
}

std::string dialAddr(Node& n) {
  return n.Host()->ListenAddrs().front().ToString() + "/p2p/" + n.ID().ToBase58();
}

const PeerView* rowOf(const std::vector<PeerView>& rows, const Node& n) {
  for (const auto& r : rows)
    if (r.P.Peer == n.ID().ToBase58()) return &r;
  return nullptr;
}

// Runs an awaitable on a node's threads and waits for it.
template <class T>
T await(Node& n, asio::awaitable<T> op) {
  return asio::co_spawn(n.IO(), std::move(op), asio::use_future).get();
}

class Mesh : public ::testing::Test {
 protected:
  void SetUp() override {
    seed = startNode("semilla", true, {});
    ASSERT_TRUE(seed);
    a = startNode("bea", false, {dialAddr(*seed->node)});
    b = startNode("ana", false, {dialAddr(*seed->node)});
    ASSERT_TRUE(a && b);
  }
  std::unique_ptr<Running> seed, a, b;
};

TEST_F(Mesh, PresenceReachesEveryNodeAndFillsThePeerList) {
  Node& s = *seed->node;
  Node& na = *a->node;
  Node& nb = *b->node;
  // a and b know only the seed, yet hear each other through it.
  ASSERT_TRUE(Eventually([&] { return na.AliasOf(nb.ID().ToBase58()) == "ana"; }, 15s));
  ASSERT_TRUE(Eventually([&] { return nb.AliasOf(na.ID().ToBase58()) == "bea"; }, 15s));
  ASSERT_TRUE(Eventually([&] { return s.AliasOf(na.ID().ToBase58()) == "bea"; }, 15s));
  EXPECT_EQ(na.AliasOf("no-es-un-id"), "");

  auto rows = s.Peers();
  ASSERT_EQ(rows.size(), 2u);
  // Both connected: sorted by alias.
  EXPECT_EQ(rows[0].P.Alias, "ana");
  EXPECT_EQ(rows[1].P.Alias, "bea");
  EXPECT_TRUE(rows[0].Connected);
  EXPECT_FALSE(rows[0].Relayed);
  EXPECT_EQ(rows[0].P.Version, "0.1.0");
  EXPECT_EQ(rows[0].Addrs.size(), 1u);
  EXPECT_GT(rows[0].P.TS, 0);

  auto rowsA = na.Peers();
  const PeerView* seedRow = rowOf(rowsA, s);
  ASSERT_NE(seedRow, nullptr);
  EXPECT_TRUE(seedRow->P.Seed);
  const PeerView* bRow = rowOf(rowsA, nb);
  ASSERT_NE(bRow, nullptr);
  // Connected rows come before the others, whatever their alias.
  if (!bRow->Connected) {
    EXPECT_EQ(rowsA.back().P.Peer, nb.ID().ToBase58());
  }

  auto info = s.Info();
  EXPECT_EQ(info.at("peers").to_number<std::uint64_t>(), 2u);
  EXPECT_EQ(info.at("reachability").as_string(), kReachSeed);
  EXPECT_TRUE(info.at("relay_addrs").as_array().empty());
  ASSERT_FALSE(info.at("addrs").as_array().empty());
  EXPECT_TRUE(std::string(info.at("addrs").as_array()[0].as_string()).ends_with("/p2p/" + s.ID().ToBase58()));
  EXPECT_EQ(na.Info().at("reachability").as_string(), kReachUnknown);

  // A new alias is announced at once.
  ASSERT_TRUE(na.SetProfile("beatriz", ""));
  EXPECT_TRUE(Eventually([&] { return nb.AliasOf(na.ID().ToBase58()) == "beatriz"; }, 10s));
}

TEST_F(Mesh, RequestsAreFramedLimitedAndAnswered) {
  Node& na = *a->node;
  const p2p::PeerId target = seed->node->ID();
  auto ask = [&](json::value question, std::string protocol) {
    return await(na, na.request(target, protocol, std::move(question), 4096));
  };
  json::object q;
  q["body"] = json::object();
  auto reply = ask(q, protocol::kAI);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(util::WriteCompact(*reply),
            R"({"code":403,"body":{"error":{"message":"este nodo no comparte modelos de IA con la red","code":403}}})");

  // The request limit is 4 MiB of frame text: exactly that passes, one more byte does not.
  const std::size_t limit = protocol::kAIRequestLimit;
  json::object big;
  big["body"] = std::string(limit - std::string(R"({"body":""})").size(), 'x');
  ASSERT_EQ(util::WriteCompact(big).size(), limit);
  EXPECT_TRUE(ask(big, protocol::kAI));
  big["body"] = std::string(limit + 1 - std::string(R"({"body":""})").size(), 'x');
  auto refused = ask(big, protocol::kAI);
  EXPECT_FALSE(refused);

  // Nobody serves this id.
  EXPECT_FALSE(ask(q, protocol::kChat));
  // A reply larger than the caller's limit fails the request.
  EXPECT_FALSE(await(na, na.request(target, protocol::kAI, q, 10)));
}

TEST_F(Mesh, ForgedAndGarbagePresenceIsDropped) {
  Node& s = *seed->node;
  Node& nb = *b->node;
  // A raw pubsub peer that signs its own messages but lies in them.
  struct IoThread {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread t{[this] { io.run(); }};
    ~IoThread() {
      work.reset();
      io.stop();
      t.join();
    }
  } rig;
  asio::io_context& io = rig.io;
  p2p::HostOptions ho;
  ho.listenAddrs = {*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto host = p2p::Host::Create(io, ho);
  ASSERT_TRUE(host);
  auto ps = p2p::gossipsub::GossipSub::Create(*host);
  ASSERT_TRUE(ps);
  auto topic = (*ps)->Join(kPresenceTopic);
  ASSERT_TRUE(topic);
  auto sub = (*topic)->Subscribe();
  ASSERT_TRUE(sub);
  p2p::PeerAddrs seedAddrs{s.ID(), s.Host()->ListenAddrs()};
  auto connected = asio::co_spawn(io, (*host)->Connect(seedAddrs, 5s), asio::use_future).get();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(Eventually([&] { return (*ps)->MeshPeers(kPresenceTopic).size() == 1; }, 10s));

  auto publish = [&](std::string text) {
    auto r = asio::co_spawn(io, (*topic)->Publish(p2p::Bytes(text.begin(), text.end())), asio::use_future).get();
    EXPECT_TRUE(r) << r.error().message;
  };
  Presence honest;
  honest.Peer = (*host)->ID().ToBase58();
  honest.Alias = "js";
  publish(util::WriteCompact(PresenceToJSON(honest)));
  ASSERT_TRUE(Eventually([&] { return s.AliasOf((*host)->ID().ToBase58()) == "js"; }, 10s));

  Presence lie;
  lie.Peer = nb.ID().ToBase58();
  lie.Alias = "impostor";
  publish(util::WriteCompact(PresenceToJSON(lie)));
  publish("{esto no es json");
  publish(R"({"peer":")" + (*host)->ID().ToBase58() + R"(","alias":")" + std::string(100, 'z') + "\"}");
  // The seed judges them invalid and holds it against their sender.
  ASSERT_TRUE(Eventually([&] { return s.PS()->PeerScore((*host)->ID()) < 0; }, 10s));
  // The lie neither replaced b's record nor reached b through the seed.
  EXPECT_NE(s.AliasOf(nb.ID().ToBase58()), "impostor");
  std::this_thread::sleep_for(500ms);
  for (auto* n : {&s, &nb})
    for (const auto& row : n->Peers()) EXPECT_NE(row.P.Alias, "impostor");

  EXPECT_EQ(s.AliasOf((*host)->ID().ToBase58()), "js");
  (*ps)->Close();
  (*host)->Close();
}

}  // namespace
}  // namespace korvel::node

namespace korvel::node {
namespace {

// Offline at start: the seeds cannot be reached, yet the node comes up.
TEST(OfflineNode, StartsWithUnreachableSeeds) {
  auto nobody = p2p::PeerId::FromPublicKey(p2p::crypto::PrivateKey::GenerateEd25519().Public());
  auto n = startNode("sola", false, {"/ip4/127.0.0.1/tcp/1/p2p/" + nobody.ToBase58()});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->node->ConnectedCount(), 0u);
  EXPECT_EQ(n->node->Info().at("reachability").as_string(), kReachUnknown);
}

// Behind NAT by choice: reserves on the seed from the first pass, and is
// reached, limited, through the seed's relay.
TEST(RelayedNode, ReservesAtOnceAndAnswersThroughTheCircuit) {
  auto seed = startNode("semilla", true, {});
  ASSERT_TRUE(seed);
  Node& s = *seed->node;
  auto hidden = startNode("oculto", false, {dialAddr(s)}, true);
  ASSERT_TRUE(hidden);
  Node& h = *hidden->node;
  EXPECT_TRUE(Eventually([&] { return h.Reachability() == kReachPrivateForced; }, 2s));
  ASSERT_TRUE(Eventually([&] { return !h.RelayAddrs().empty(); }, 10s));
  const std::string circuit = h.RelayAddrs().front();
  EXPECT_EQ(circuit, dialAddr(s) + "/p2p-circuit/p2p/" + h.ID().ToBase58());
  // Connected peers hear of the new address at once (identify push).
  const std::string circuitOnly = dialAddr(s) + "/p2p-circuit";
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& a : s.Host()->Peerstore().Addrs(h.ID()))
          if (a.ToString() == circuitOnly) return true;
        return false;
      },
      5s));
  auto info = h.Info();
  EXPECT_EQ(info.at("relay_addrs").as_array().size(), 1u);
  bool advertised = false;
  for (const auto& a : info.at("addrs").as_array()) advertised |= a.as_string() == circuit;
  EXPECT_TRUE(advertised);

  // Another node that knows only the circuit address.
  auto other = startNode("otro", false, {});
  ASSERT_TRUE(other);
  Node& o = *other->node;
  // PeerId has no empty state, so the future carries its text.
  auto connected = await(o, [](Node& o, std::string circuit) -> asio::awaitable<Result<std::string>> {
    auto r = co_await o.ConnectAddr(*p2p::Multiaddr::Parse(circuit), 10s);
    if (!r) co_return std::unexpected(r.error());
    co_return r->ToBase58();
  }(o, circuit));
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_EQ(*connected, h.ID().ToBase58());
  json::object q;
  q["body"] = json::object();
  auto reply = await(o, o.request(h.ID(), protocol::kAI, q, 4096));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->at("code").as_int64(), 403);
  auto rows = o.Peers();
  const PeerView* row = rowOf(rows, h);
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->Connected);
  EXPECT_TRUE(row->Relayed);
}

}  // namespace
}  // namespace korvel::node
