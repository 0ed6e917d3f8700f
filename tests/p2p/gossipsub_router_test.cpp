// The pubsub router between many hosts of our own stack on loopback, and
// against a raw peer that speaks the wire protocol by hand to misbehave.
#include "p2p/protocols/gossipsub/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <cstdio>
#include <future>
#include <map>
#include <random>
#include <set>

#include "p2p/multiformats/varint.hpp"
#include "p2p/net/async_util.hpp"
#include "p2p/protocols/gossipsub/signing.hpp"
#include "support/io_fixture.hpp"

namespace p2p::gossipsub {
namespace {

using namespace std::chrono_literals;
using testing::IoThreads;
using Clock = std::chrono::steady_clock;

const std::string kTopic = "bloques";
const std::vector<std::string> kV11Only = {std::string(kProtocolV11)};
const std::vector<std::string> kV10Only = {std::string(kProtocolV10)};

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Short heartbeats keep the tests quick; everything else stays as shipped.
GossipSubConfig fastConfig() {
  GossipSubConfig config;
  config.heartbeat = 150ms;
  return config;
}

template <class Pred>
bool waitUntil(Pred pred, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Runs probe on a thread of its own. A router stuck on its own lock never
// answers, and the test process ends with the reason rather than hanging.
void expectAnswers(const std::function<void()>& probe, const char* what) {
  auto done = std::make_shared<std::promise<void>>();
  auto answered = done->get_future();
  std::thread([probe, done] {
    probe();
    done->set_value();
  }).detach();
  if (answered.wait_for(10s) == std::future_status::ready) return;
  std::fprintf(stderr, "%s: no answer within 10 s, a lock is held for good\n", what);
  std::_Exit(1);
}

// Reads a subscription in the background and keeps what arrives.
class Collector {
 public:
  Collector(asio::io_context& ioc, std::shared_ptr<Subscription> sub) : sub_(std::move(sub)) {
    asio::co_spawn(
        asio::make_strand(ioc),
        [sub = sub_, state = state_]() -> asio::awaitable<void> {
          while (true) {
            auto message = co_await sub->Next();
            if (!message) break;
            std::lock_guard lock(state->mu);
            state->messages.push_back(std::move(*message));
          }
          std::lock_guard lock(state->mu);
          state->ended = true;
        },
        asio::detached);
  }
  std::vector<ReceivedMessage> Messages() const {
    std::lock_guard lock(state_->mu);
    return state_->messages;
  }
  std::map<std::string, int> CountByData() const {
    std::map<std::string, int> out;
    for (const auto& m : Messages()) ++out[textOf(m.data)];
    return out;
  }
  bool Has(const std::string& data) const { return CountByData().contains(data); }
  bool Ended() const {
    std::lock_guard lock(state_->mu);
    return state_->ended;
  }
  Subscription& Sub() { return *sub_; }

 private:
  struct State {
    std::mutex mu;
    std::vector<ReceivedMessage> messages;
    bool ended = false;
  };
  std::shared_ptr<Subscription> sub_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Node {
  std::shared_ptr<Host> host;
  std::shared_ptr<GossipSub> router;
  std::shared_ptr<Topic> topic;
  std::unique_ptr<Collector> collector;
  bool closed = false;
};

// A peer that speaks pubsub by hand: it records every RPC the router sends
// it and writes whatever RPC (or raw bytes) a test gives it.
class RawPeer {
 public:
  RawPeer(IoThreads& io, const std::string& protocol) : io_(io), protocol_(protocol) {
    HostOptions o;
    o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    host = *Host::Create(io.ioc(), std::move(o));
    host->SetStreamHandler(protocol, [state = state_](net::IncomingStream in) -> asio::awaitable<void> {
      while (true) {
        auto rpc = co_await ReadRpc(*in.stream);
        if (!rpc) break;
        std::lock_guard lock(state->mu);
        state->received.push_back(std::move(*rpc));
      }
    });
  }
  ~RawPeer() { host->Close(); }

  bool OpenTo(const std::shared_ptr<Host>& target) {
    auto connected = io_.Run(host->Connect(PeerAddrs{target->ID(), target->Addrs()}, 10s));
    if (!connected) return false;
    const auto& protocols = protocol_ == kProtocolV10 ? kV10Only : kV11Only;
    auto opened = io_.Run(host->NewStream(target->ID(), protocols, 10s));
    if (!opened) return false;
    stream_ = std::move(opened->stream);
    return true;
  }
  bool Send(const Rpc& rpc) {
    return !io_.Run([&]() -> asio::awaitable<p2p::ErrorCode> { co_return co_await WriteRpc(*stream_, rpc); }());
  }
  bool SendRaw(const Bytes& bytes) {
    return !io_.Run([&]() -> asio::awaitable<p2p::ErrorCode> { co_return co_await stream_->Write(asio::buffer(bytes)); }());
  }
  // A message signed by this peer.
  Message Signed(const std::string& topic, std::string_view data) const {
    Message m;
    m.topic = topic;
    m.data = bytesOf(data);
    Sign(m, host->Identity());
    return m;
  }
  std::vector<Rpc> Received() const {
    std::lock_guard lock(state_->mu);
    return state_->received;
  }

  std::shared_ptr<Host> host;

 private:
  struct State {
    std::mutex mu;
    std::vector<Rpc> received;
  };
  IoThreads& io_;
  std::string protocol_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  p2p::ByteStreamPtr stream_;
};

Rpc subscribeRpc(const std::string& topic) {
  Rpc rpc;
  rpc.subscriptions.push_back(SubOpts{true, topic});
  return rpc;
}

Rpc publishRpc(Message message) {
  Rpc rpc;
  rpc.publish.push_back(std::move(message));
  return rpc;
}

class GossipSubRouterTest : public ::testing::Test {
 protected:
  Node& makeNode(GossipSubConfig config = fastConfig()) {
    HostOptions o;
    o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    auto host = Host::Create(io.ioc(), std::move(o));
    EXPECT_TRUE(host) << (host ? "" : host.error().message);
    auto router = GossipSub::Create(*host, config);
    EXPECT_TRUE(router) << (router ? "" : router.error().message);
    auto node = std::make_unique<Node>();
    node->host = *host;
    node->router = *router;
    nodes.push_back(std::move(node));
    return *nodes.back();
  }
  // Joins and subscribes the node to kTopic, collecting what it receives.
  void subscribe(Node& node) {
    auto topic = node.router->Join(kTopic);
    ASSERT_TRUE(topic) << topic.error().message;
    node.topic = *topic;
    auto sub = node.topic->Subscribe();
    ASSERT_TRUE(sub) << sub.error().message;
    node.collector = std::make_unique<Collector>(io.ioc(), *sub);
  }
  // The raw peer opens a stream to node, subscribes and grafts, and is the
  // only peer in node's mesh.
  bool joinMesh(RawPeer& raw, Node& node) {
    if (!raw.OpenTo(node.host)) return false;
    Rpc hello = subscribeRpc(kTopic);
    hello.control.emplace().graft.push_back(Graft{kTopic});
    return raw.Send(hello) && waitUntil([&] { return node.router->MeshPeers(kTopic).size() == 1; }, 10s);
  }
  bool connect(Node& a, Node& b) {
    auto r = io.Run(a.host->Connect(PeerAddrs{b.host->ID(), b.host->Addrs()}, 10s));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r.has_value();
  }
  void closeNode(Node& node) {
    node.router->Close();
    node.host->Close();
    node.closed = true;
  }
  // Every node knows the subscription of every pubsub peer it is connected
  // to, and has a mesh.
  bool settled(const std::vector<Node*>& group) {
    return waitUntil(
        [&] {
          for (Node* n : group) {
            if (n->router->ListPeers(kTopic).size() < n->host->ConnectedPeers().size()) return false;
            if (n->router->MeshPeers(kTopic).empty()) return false;
          }
          return true;
        },
        20s);
  }
  bool publish(Node& node, const std::string& data) {
    auto r = io.Run(node.topic->Publish(bytesOf(data)));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r.has_value();
  }
  bool nextSucceeds(Subscription& sub) {
    return io.Run([&]() -> asio::awaitable<bool> {
      auto message = co_await sub.Next();
      co_return message.has_value();
    }());
  }
  void TearDown() override {
    for (auto& n : nodes) {
      if (!n->closed) closeNode(*n);
    }
    std::this_thread::sleep_for(50ms);
    io.Stop();
  }

  IoThreads io{2};
  std::vector<std::unique_ptr<Node>> nodes;
};

// Every live subscriber got each of `data` exactly once.
void expectEachOnce(const std::vector<Node*>& group, const std::vector<std::string>& data) {
  for (Node* n : group) {
    const auto counts = n->collector->CountByData();
    for (const auto& d : data) {
      const auto found = counts.find(d);
      EXPECT_TRUE(found != counts.end() && found->second == 1)
          << n->host->ID().ToBase58() << " got " << d << " " << (found == counts.end() ? 0 : found->second) << " times";
    }
  }
}

TEST_F(GossipSubRouterTest, SparseMeshDeliversOnceAndSurvivesChurn) {
  constexpr int kNodes = 32;
  constexpr int kMessages = 12;
  std::mt19937 rng(7);
  for (int i = 0; i < kNodes; ++i) subscribe(makeNode());
  // A ring with skips stays connected when every fifth node leaves; a few
  // random links on top make it irregular.
  for (int i = 0; i < kNodes; ++i) {
    ASSERT_TRUE(connect(*nodes[i], *nodes[(i + 1) % kNodes]));
    ASSERT_TRUE(connect(*nodes[i], *nodes[(i + 2) % kNodes]));
  }
  for (int i = 0; i < kNodes / 2; ++i) {
    const auto a = rng() % kNodes, b = rng() % kNodes;
    if (a != b) {
      ASSERT_TRUE(connect(*nodes[a], *nodes[b]));
    }
  }
  std::vector<Node*> live;
  for (auto& n : nodes) live.push_back(n.get());
  ASSERT_TRUE(settled(live));

  std::vector<std::string> sent;
  for (int i = 0; i < kMessages; ++i) {
    sent.push_back("antes-" + std::to_string(i));
    ASSERT_TRUE(publish(*live[(i * 7) % live.size()], sent.back()));
  }
  const auto allArrived = [&](const std::vector<Node*>& group, const std::vector<std::string>& data) {
    return waitUntil(
        [&] {
          for (Node* n : group)
            for (const auto& d : data)
              if (!n->collector->Has(d)) return false;
          return true;
        },
        15s);
  };
  EXPECT_TRUE(allArrived(live, sent));
  expectEachOnce(live, sent);
  // Own publications come back to the publisher's subscription, from itself.
  ASSERT_EQ(live[0]->collector->Messages().size(), sent.size());
  for (const auto& m : live[0]->collector->Messages()) {
    if (textOf(m.data) == sent[0]) {
      EXPECT_EQ(m.from, live[0]->host->ID());
      EXPECT_EQ(m.receivedFrom, live[0]->host->ID());
    } else {
      EXPECT_NE(m.receivedFrom, live[0]->host->ID());
    }
  }

  // Churn: every fifth node leaves, new ones arrive with three links each.
  for (int i = 0; i < kNodes; i += 5) closeNode(*nodes[i]);
  live.clear();
  for (auto& n : nodes)
    if (!n->closed) live.push_back(n.get());
  const std::vector<Node*> stayers = live;
  for (int i = 0; i < 4; ++i) {
    Node& fresh = makeNode();
    subscribe(fresh);
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(connect(fresh, *stayers[rng() % stayers.size()]));
    live.push_back(&fresh);
  }
  ASSERT_TRUE(settled(live));
  std::vector<std::string> after;
  for (int i = 0; i < kMessages; ++i) {
    after.push_back("despues-" + std::to_string(i));
    ASSERT_TRUE(publish(*live[rng() % live.size()], after.back()));
  }
  EXPECT_TRUE(allArrived(live, after));
  expectEachOnce(live, after);
  for (auto& n : nodes) {
    if (n->closed) continue;
    const auto stats = n->router->Stats();
    EXPECT_EQ(stats.badSignature + stats.rejected + stats.outboundDropped, 0u);
  }
}

TEST_F(GossipSubRouterTest, ValidatorRejectAndIgnoreStopDeliveryAndForwarding) {
  // A line a - b - c: c hears only what b lets through.
  Node& a = makeNode();
  Node& b = makeNode();
  Node& c = makeNode();
  for (Node* n : {&a, &b, &c}) subscribe(*n);
  b.router->RegisterTopicValidator(kTopic, [](const ReceivedMessage& m) {
    const std::string text = textOf(m.data);
    if (text.starts_with("malo")) return ValidationResult::Reject;
    if (text.starts_with("ignorar")) return ValidationResult::Ignore;
    return ValidationResult::Accept;
  });
  ASSERT_TRUE(connect(a, b));
  ASSERT_TRUE(connect(b, c));
  ASSERT_TRUE(settled({&a, &b, &c}));

  ASSERT_TRUE(publish(a, "ignorar-1"));
  ASSERT_TRUE(publish(a, "malo-1"));
  ASSERT_TRUE(publish(a, "bueno-1"));
  ASSERT_TRUE(waitUntil([&] { return c.collector->Has("bueno-1") && b.collector->Has("bueno-1"); }, 10s));
  std::this_thread::sleep_for(300ms);
  for (Node* n : {&b, &c}) {
    EXPECT_FALSE(n->collector->Has("malo-1"));
    EXPECT_FALSE(n->collector->Has("ignorar-1"));
  }
  EXPECT_TRUE(a.collector->Has("malo-1"));  // a has no validator
  const auto stats = b.router->Stats();
  EXPECT_EQ(stats.rejected, 1u);
  EXPECT_EQ(stats.ignored, 1u);
  // Only Reject counts against the peer that sent it.
  EXPECT_LT(b.router->PeerScore(a.host->ID()), 0);
  EXPECT_EQ(b.router->PeerScore(c.host->ID()), 0);
  // The validator judges our own messages too.
  EXPECT_FALSE(io.Run(b.topic->Publish(bytesOf("malo-propio"))));
  b.router->UnregisterTopicValidator(kTopic);
  EXPECT_TRUE(publish(b, "malo-2"));
  EXPECT_TRUE(waitUntil([&] { return c.collector->Has("malo-2"); }, 10s));
}

TEST_F(GossipSubRouterTest, ForgedAndUnsignedMessagesAreNeitherDeliveredNorForwarded) {
  Node& a = makeNode();
  Node& b = makeNode();
  subscribe(a);
  subscribe(b);
  ASSERT_TRUE(connect(a, b));
  RawPeer raw(io, std::string(kProtocolV11));
  ASSERT_TRUE(raw.OpenTo(a.host));
  ASSERT_TRUE(raw.Send(subscribeRpc(kTopic)));
  ASSERT_TRUE(settled({&a, &b}));

  Message tampered = raw.Signed(kTopic, "forjado");
  tampered.data = bytesOf("cambiado");
  Message unsigned_;
  unsigned_.topic = kTopic;
  unsigned_.data = bytesOf("sin-firma");
  unsigned_.from = raw.host->ID().ToBytes();
  unsigned_.seqno = EncodeSeqno(1);
  Message stolen = raw.Signed(kTopic, "ajeno");  // signed by raw, claims b as author
  stolen.from = b.host->ID().ToBytes();
  // Two bad messages and a good one in one RPC: the good one is judged on its own.
  Rpc mixed = publishRpc(tampered);
  mixed.publish.push_back(unsigned_);
  mixed.publish.push_back(raw.Signed(kTopic, "legitimo"));
  ASSERT_TRUE(raw.Send(mixed));

  ASSERT_TRUE(waitUntil([&] { return a.collector->Has("legitimo") && b.collector->Has("legitimo"); }, 10s));
  std::this_thread::sleep_for(300ms);
  for (Node* n : {&a, &b}) {
    const auto counts = n->collector->CountByData();
    EXPECT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts.begin()->first, "legitimo");
    EXPECT_EQ(counts.begin()->second, 1);
  }
  EXPECT_EQ(a.router->Stats().badSignature, 2u);
  EXPECT_LT(a.router->PeerScore(raw.host->ID()), 0);

  // A stolen author is refused; the real message under the forged one's ID
  // still gets through, since forgeries are not remembered as seen.
  Message real;
  real.topic = kTopic;
  real.data = bytesOf("cambiado");
  real.seqno = tampered.seqno;
  Sign(real, raw.host->Identity());
  Rpc second = publishRpc(stolen);
  second.publish.push_back(real);
  ASSERT_TRUE(raw.Send(second));
  EXPECT_TRUE(waitUntil([&] { return b.collector->Has("cambiado"); }, 10s));
  EXPECT_FALSE(a.collector->Has("ajeno"));
  EXPECT_FALSE(b.collector->Has("ajeno"));
  EXPECT_EQ(a.router->Stats().badSignature, 3u);
  EXPECT_EQ(b.router->Stats().badSignature, 0u);  // nothing bad ever reached b
}

TEST_F(GossipSubRouterTest, FloodingRawPeerIsBoundedAndGraylisted) {
  GossipSubConfig config = fastConfig();
  config.maxMessageBytes = 64 * 1024;
  Node& a = makeNode(config);
  Node& b = makeNode(config);
  subscribe(a);
  subscribe(b);
  ASSERT_TRUE(connect(a, b));
  RawPeer raw(io, std::string(kProtocolV11));
  ASSERT_TRUE(raw.OpenTo(a.host));
  ASSERT_TRUE(raw.Send(subscribeRpc(kTopic)));
  ASSERT_TRUE(settled({&a, &b}));

  // An oversized message is refused and never delivered.
  ASSERT_TRUE(raw.Send(publishRpc(raw.Signed(kTopic, std::string(100 * 1024, 'x')))));
  // IHAVE floods: a burst of gossip RPCs with bogus IDs, far past the
  // per-heartbeat caps, written at once.
  std::mt19937_64 rng(3);
  constexpr int kFloodRpcs = 100;
  Bytes burst;
  for (int r = 0; r < kFloodRpcs; ++r) {
    Rpc rpc;
    auto& control = rpc.control.emplace();
    for (int e = 0; e < 10; ++e) {
      IHave ihave{kTopic, {}};
      for (int i = 0; i < 100; ++i) ihave.messageIds.push_back(EncodeSeqno(rng()));
      control.ihave.push_back(std::move(ihave));
    }
    const Bytes encoded = EncodeRpc(rpc);
    multiformats::AppendVarint(burst, encoded.size());
    burst.insert(burst.end(), encoded.begin(), encoded.end());
  }
  ASSERT_TRUE(raw.SendRaw(burst));
  ASSERT_TRUE(waitUntil([&] { return a.router->Stats().graylistedRpcs > 0; }, 10s));
  EXPECT_LT(a.router->PeerScore(raw.host->ID()), config.graylistThreshold);
  EXPECT_EQ(a.router->Stats().oversized, 1u);

  // What the flood got out of a stays within the caps.
  std::size_t iwantIds = 0;
  for (const auto& rpc : raw.Received()) {
    if (!rpc.control) continue;
    for (const auto& iwant : rpc.control->iwant) iwantIds += iwant.messageIds.size();
  }
  EXPECT_LE(iwantIds, config.maxIHaveLength * 3);

  // A frame announcing more than an RPC may hold ends that stream.
  Bytes huge = multiformats::EncodeVarint(4 * kMaxRpcBytes);
  huge.resize(huge.size() + 1024, 0);
  raw.SendRaw(huge);
  ASSERT_TRUE(waitUntil([&] { return a.router->Stats().malformedRpcs > 0; }, 10s));

  // Normal traffic between the honest nodes goes on.
  ASSERT_TRUE(publish(b, "sigue"));
  EXPECT_TRUE(waitUntil([&] { return a.collector->Has("sigue"); }, 10s));
  for (const auto& m : a.collector->Messages()) EXPECT_LT(m.data.size(), 1024u);
}

TEST_F(GossipSubRouterTest, SubscriptionsAreAnnouncedAndHandlesFollowTheirRules) {
  Node& a = makeNode();
  Node& b = makeNode();
  ASSERT_TRUE(connect(a, b));
  auto topicA = a.router->Join(kTopic);
  ASSERT_TRUE(topicA);
  EXPECT_FALSE(a.router->Join(kTopic));  // one handle per topic
  auto subA = (*topicA)->Subscribe();
  ASSERT_TRUE(subA);
  EXPECT_EQ(a.router->Topics(), std::vector<std::string>{kTopic});
  const auto bSeesA = [&](bool present) {
    return waitUntil(
        [&] {
          const auto peers = b.router->ListPeers(kTopic);
          return (std::find(peers.begin(), peers.end(), a.host->ID()) != peers.end()) == present;
        },
        10s);
  };
  EXPECT_TRUE(bSeesA(true));
  EXPECT_FALSE((*topicA)->Close());  // a subscription is still active
  (*subA)->Cancel();
  EXPECT_FALSE(nextSucceeds(**subA));
  EXPECT_TRUE(bSeesA(false));
  EXPECT_TRUE(a.router->Topics().empty());
  EXPECT_TRUE((*topicA)->Close());
  EXPECT_TRUE(a.router->Join(kTopic));  // the name is free again

  // A subscriber that does not read loses messages beyond its buffer; the
  // router goes on.
  GossipSubConfig small = fastConfig();
  small.subscriptionBuffer = 4;
  Node& slow = makeNode(small);
  auto slowTopic = slow.router->Join(kTopic);
  ASSERT_TRUE(slowTopic);
  auto slowSub = (*slowTopic)->Subscribe();
  ASSERT_TRUE(slowSub);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(io.Run((*slowTopic)->Publish(bytesOf("lento"))));
  EXPECT_EQ((*slowSub)->Dropped(), 6u);
  EXPECT_EQ(slow.router->Stats().subscriptionDropped, 6u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(nextSucceeds(**slowSub));

  // Closing the router ends every subscription.
  subscribe(b);
  b.router->Close();
  EXPECT_TRUE(waitUntil([&] { return b.collector->Ended(); }, 5s));
  EXPECT_FALSE(nextSucceeds(b.collector->Sub()));
}

TEST_F(GossipSubRouterTest, SpeaksTheFirstProtocolVersionWithoutBackoffOrPx) {
  Node& a = makeNode();
  subscribe(a);
  RawPeer old(io, std::string(kProtocolV10));
  ASSERT_TRUE(joinMesh(old, a));

  ASSERT_TRUE(old.Send(publishRpc(old.Signed(kTopic, "de-v10"))));
  EXPECT_TRUE(waitUntil([&] { return a.collector->Has("de-v10"); }, 10s));
  ASSERT_TRUE(publish(a, "a-v10"));
  const auto got = [&](const std::function<bool(const Rpc&)>& match) {
    return waitUntil(
        [&] {
          const auto rpcs = old.Received();
          return std::any_of(rpcs.begin(), rpcs.end(), match);
        },
        10s);
  };
  const auto isOurs = [](const Message& m) { return m.data && textOf(*m.data) == "a-v10"; };
  EXPECT_TRUE(got([&](const Rpc& rpc) { return std::any_of(rpc.publish.begin(), rpc.publish.end(), isOurs); }));
  const auto copies = [&] {
    std::size_t n = 0;
    for (const auto& rpc : old.Received()) n += std::count_if(rpc.publish.begin(), rpc.publish.end(), isOurs);
    return n;
  };
  // Asking again and again gets a bounded number of answers.
  std::optional<Bytes> id;
  for (const auto& rpc : old.Received())
    for (const auto& m : rpc.publish)
      if (isOurs(m)) id = MessageId(m);
  ASSERT_TRUE(id);
  Rpc iwant;
  iwant.control.emplace().iwant.push_back(IWant{std::vector<Bytes>(8, *id)});
  ASSERT_TRUE(old.Send(iwant));
  EXPECT_TRUE(waitUntil([&] { return copies() >= 4; }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(copies(), 4u);  // the first delivery and three answers

  // Leaving the topic prunes the old peer without the newer fields.
  a.collector->Sub().Cancel();
  ASSERT_TRUE(got([](const Rpc& rpc) { return rpc.control && !rpc.control->prune.empty(); }));
  for (const auto& rpc : old.Received()) {
    if (!rpc.control) continue;
    for (const auto& prune : rpc.control->prune) {
      EXPECT_FALSE(prune.backoffSeconds.has_value());
      EXPECT_TRUE(prune.peers.empty());
    }
  }
}

TEST_F(GossipSubRouterTest, PruneBackoffAndPeerExchange) {
  Node& a = makeNode();
  Node& c = makeNode();
  Node& d = makeNode();
  for (Node* n : {&a, &c, &d}) subscribe(*n);
  // a knows where c and d are but is not connected to them.
  a.host->Peerstore().AddAddrs(c.host->ID(), c.host->Addrs(), net::kTempAddrTTL);
  a.host->Peerstore().AddAddrs(d.host->ID(), d.host->Addrs(), net::kTempAddrTTL);
  RawPeer raw(io, std::string(kProtocolV11));
  ASSERT_TRUE(joinMesh(raw, a));

  const auto pruneOffering = [&](const Node& offered) {
    Rpc rpc;
    rpc.control.emplace().prune.push_back(Prune{kTopic, {PeerInfo{offered.host->ID().ToBytes(), std::nullopt}}, 60});
    return rpc;
  };
  const auto aKnows = [&](const Node& n) {
    const auto peers = a.router->ListPeers(kTopic);
    return std::find(peers.begin(), peers.end(), n.host->ID()) != peers.end();
  };
  // A peer in good standing: its PX is followed.
  ASSERT_TRUE(raw.Send(pruneOffering(c)));
  EXPECT_TRUE(waitUntil([&] { return aKnows(c); }, 10s));
  const auto mesh = a.router->MeshPeers(kTopic);
  EXPECT_EQ(std::find(mesh.begin(), mesh.end(), raw.host->ID()), mesh.end());

  // GRAFTs during the backoff are refused with a PRUNE and count against the peer.
  Rpc graft;
  graft.control.emplace().graft.push_back(Graft{kTopic});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(raw.Send(graft));
  ASSERT_TRUE(waitUntil([&] { return a.router->PeerScore(raw.host->ID()) < 0; }, 10s));
  EXPECT_TRUE(waitUntil(
      [&] {
        for (const auto& rpc : raw.Received())
          if (rpc.control && !rpc.control->prune.empty() && rpc.control->prune[0].backoffSeconds) return true;
        return false;
      },
      10s));
  const auto meshNow = a.router->MeshPeers(kTopic);
  EXPECT_EQ(std::find(meshNow.begin(), meshNow.end(), raw.host->ID()), meshNow.end());

  // A peer with a negative score: its PX is ignored.
  ASSERT_TRUE(raw.Send(pruneOffering(d)));
  EXPECT_FALSE(waitUntil([&] { return a.host->ConnectednessOf(d.host->ID()) != Connectedness::NotConnected; }, 1s));
}

// The peer offered is already connected but speaks no pubsub, so the dial
// completes at once, on the thread that handles the PRUNE.
TEST_F(GossipSubRouterTest, PeerExchangeOfAConnectedPeerLeavesTheRouterAnswering) {
  Node& a = makeNode();
  Node& b = makeNode();
  for (Node* n : {&a, &b}) subscribe(*n);
  HostOptions o;
  o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto plain = *Host::Create(io.ioc(), std::move(o));
  ASSERT_TRUE(io.Run(a.host->Connect(PeerAddrs{plain->ID(), plain->Addrs()}, 10s)));
  RawPeer raw(io, std::string(kProtocolV11));
  ASSERT_TRUE(joinMesh(raw, a));

  for (int i = 0; i < 3; ++i) {
    Rpc prune;
    prune.control.emplace().prune.push_back(Prune{kTopic, {PeerInfo{plain->ID().ToBytes(), std::nullopt}}, 1});
    ASSERT_TRUE(raw.Send(prune));
  }
  expectAnswers([&] { (void)a.router->MeshPeers(kTopic); }, "the router after a PRUNE with peer exchange");
  // Still routing: a message from a reaches b once they meet.
  ASSERT_TRUE(connect(a, b));
  const auto inMesh = [](Node& of, Node& peer) {
    const auto mesh = of.router->MeshPeers(kTopic);
    return std::find(mesh.begin(), mesh.end(), peer.host->ID()) != mesh.end();
  };
  ASSERT_TRUE(waitUntil([&] { return inMesh(a, b) && inMesh(b, a); }, 10s));
  ASSERT_TRUE(publish(a, "sigue vivo"));
  EXPECT_TRUE(waitUntil([&] { return b.collector->Has("sigue vivo"); }, 10s));
  plain->Close();
}

TEST_F(GossipSubRouterTest, PublishesWithoutSubscribingThroughFanout) {
  GossipSubConfig config = fastConfig();
  config.floodPublish = false;
  Node& publisher = makeNode(config);
  Node& b = makeNode();
  Node& c = makeNode();
  subscribe(b);
  subscribe(c);
  ASSERT_TRUE(connect(publisher, b));
  ASSERT_TRUE(connect(publisher, c));
  auto topic = publisher.router->Join(kTopic);
  ASSERT_TRUE(topic);
  publisher.topic = *topic;
  ASSERT_TRUE(waitUntil([&] { return publisher.router->ListPeers(kTopic).size() == 2; }, 10s));
  ASSERT_TRUE(publish(publisher, "desde-fuera"));
  EXPECT_TRUE(waitUntil([&] { return b.collector->Has("desde-fuera") && c.collector->Has("desde-fuera"); }, 10s));
  EXPECT_TRUE(publisher.router->MeshPeers(kTopic).empty());
  EXPECT_TRUE(publisher.router->Topics().empty());
}

}  // namespace
}  // namespace p2p::gossipsub
