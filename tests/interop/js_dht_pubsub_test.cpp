// Our DHT and GossipSub router against js-libp2p peers (kad-dht in server
// mode on the korvel protocol, gossipsub with strict signing).
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "js_peer.hpp"
#include "p2p/multiformats/cid.hpp"
#include "p2p/multiformats/multihash.hpp"
#include "p2p/protocols/gossipsub/router.hpp"
#include "p2p/protocols/kad/dht.hpp"
#include "support/eventually.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing::JsHostTest;
using testing::JsPeer;
namespace json = boost::json;

constexpr auto kQueryLimit = 30s;      // one DHT operation, either side
constexpr auto kSettleLimit = 15s;     // routing tables, subscriptions, meshes
constexpr auto kMessageLimit = 10s;    // one pubsub message to arrive
constexpr auto kQuietPeriod = 1500ms;  // for messages that must not arrive
constexpr auto kPollInterval = 50ms;
const std::string kTopic = "korvel-interop";

Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string toText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The test record rule the js peer registers for "korvel" too: UTF-8 text
// "v<decimal digits>", the highest number wins.
class KorvelRecordValidator : public kad::Validator {
 public:
  Result<void> Validate(ByteView, ByteView value) const override {
    if (digits(value).empty()) return Fail("not v<digits>");
    return {};
  }
  Result<std::size_t> Select(ByteView, std::span<const Bytes> values) const override {
    std::size_t best = 0;
    for (std::size_t i = 1; i < values.size(); ++i)
      if (greater(digits(values[i]), digits(values[best]))) best = i;
    return best;
  }

 private:
  // The digits without leading zeros ("0" stays), or empty when invalid.
  static std::string digits(ByteView value) {
    if (value.size() < 2 || value[0] != 'v') return {};
    std::string d(value.begin() + 1, value.end());
    if (!std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
    d.erase(0, std::min(d.find_first_not_of('0'), d.size() - 1));
    return d;
  }
  static bool greater(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a > b;
  }
};

using p2p::testing::Eventually;

bool isText(const json::value& v, std::string_view text) { return v.is_string() && v.as_string() == text; }

bool hasString(const json::value& list, std::string_view text) {
  const auto& a = list.as_array();
  return std::find(a.begin(), a.end(), json::value(text)) != a.end();
}

class JsDhtPubsubTest : public JsHostTest {
 protected:
  JsDhtPubsubTest() : JsHostTest(false) {}

  void TearDown() override {
    if (subscription) subscription->Cancel();
    if (collector.valid()) collector.wait_for(5s);
    if (pubsub) pubsub->Close();
    if (dht) dht->Close();
    JsHostTest::TearDown();
  }

  void startDht() {
    kad::DhtConfig config;
    config.protocolPrefix = "/korvel";
    config.mode = kad::Mode::Server;
    dht = kad::Dht::Create(host, std::move(config));
    dht->SetValidator("korvel", std::make_shared<KorvelRecordValidator>());
    dht->Start();
  }

  // Joins kTopic and collects what our subscription delivers, until TearDown.
  void startPubsub() {
    auto gs = gossipsub::GossipSub::Create(host);
    ASSERT_TRUE(gs) << gs.error().message;
    pubsub = *gs;
    auto t = pubsub->Join(kTopic);
    ASSERT_TRUE(t) << t.error().message;
    topic = *t;
    auto s = topic->Subscribe();
    ASSERT_TRUE(s) << s.error().message;
    subscription = *s;
    collector = asio::co_spawn(
        asio::make_strand(io.ioc()),
        [this, sub = subscription]() -> asio::awaitable<void> {
          while (true) {
            auto m = co_await sub->Next();
            if (!m) co_return;
            std::lock_guard lock(receivedMu);
            received.push_back(std::move(*m));
          }
        },
        asio::use_future);
  }
  std::optional<gossipsub::ReceivedMessage> receivedWithData(std::string_view data) {
    std::lock_guard lock(receivedMu);
    for (const auto& m : received)
      if (toText(m.data) == data) return m;
    return std::nullopt;
  }
  std::optional<gossipsub::ReceivedMessage> awaitReceived(std::string_view data) {
    std::optional<gossipsub::ReceivedMessage> found;
    Eventually([&] { return (found = receivedWithData(data)).has_value(); }, kMessageLimit);
    return found;
  }
  // The js peer subscribes to kTopic and each side sees the other subscribed.
  void jsJoinsTopic(JsPeer& js) {
    jsCall(js, {{"cmd", "sub"}, {"topic", kTopic}});
    EXPECT_TRUE(Eventually(
        [&] {
          auto peers = topic->ListPeers();
          return std::find(peers.begin(), peers.end(), idOf(js)) != peers.end();
        },
        kSettleLimit))
        << "we never saw the js subscription";
    EXPECT_TRUE(Eventually(
        [&] {
          return hasString(js.Call({{"cmd", "pubsub-peers"}, {"topic", kTopic}}).at("peers"), ourId());
        },
        kSettleLimit))
        << "the js peer never saw our subscription";
  }
  static bool jsGot(JsPeer& js, std::string_view data, std::chrono::milliseconds limit) {
    auto isIt = [&](const json::object& e) {
      return e.at("event") == "message" && isText(e.at("data"), data) && isText(e.at("topic"), kTopic);
    };
    return js.WaitForEvent(isIt, limit).has_value();
  }

  // The js peer writes one hand-built message of this kind, with data
  // "injected <kind>", on a meshsub stream of its own to us.
  void inject(JsPeer& injector, const std::string& kind) {
    jsCall(
        injector,
        {{"cmd", "pubsub-inject"}, {"peer", ourId()}, {"topic", kTopic}, {"kind", kind}, {"data", "injected " + kind}});
  }

  std::shared_ptr<kad::Dht> dht;
  std::shared_ptr<gossipsub::GossipSub> pubsub;
  std::shared_ptr<gossipsub::Topic> topic;
  std::shared_ptr<gossipsub::Subscription> subscription;
  std::future<void> collector;
  std::mutex receivedMu;
  std::vector<gossipsub::ReceivedMessage> received;  // guarded by receivedMu
};

TEST_F(JsDhtPubsubTest, DhtValuesCrossBothWays) {
  startDht();
  auto& js = startJs({"--dht"});
  connect(js);
  awaitDhtTables(*dht, js, kSettleLimit);

  // Ours to theirs.
  auto put = io.Run(dht->PutValue(toBytes("/korvel/from-korvel"), toBytes("v41")), kQueryLimit);
  ASSERT_TRUE(put) << put.error().message;
  auto got = jsCall(js, {{"cmd", "dht-get"}, {"key", "/korvel/from-korvel"}});
  EXPECT_EQ(got["value"], "v41") << json::serialize(got);

  // Theirs to ours.
  jsCall(js, {{"cmd", "dht-put"}, {"key", "/korvel/from-js"}, {"value", "v9"}});
  auto value = io.Run(dht->GetValue(toBytes("/korvel/from-js")), kQueryLimit);
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(toText(*value), "v9");

  // A higher value put by js replaces ours.
  jsCall(js, {{"cmd", "dht-put"}, {"key", "/korvel/from-korvel"}, {"value", "v100"}});
  value = io.Run(dht->GetValue(toBytes("/korvel/from-korvel")), kQueryLimit);
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(toText(*value), "v100");

  // Values our validator refuses: js sends them (it does not check before
  // sending), we must not store them, so nothing is found.
  for (std::string bad : {"x1", "v", "v1a", "v-1", "V2"}) {
    const std::string key = "/korvel/refused-" + bad;
    js.Call({{"cmd", "dht-put"}, {"key", key}, {"value", bad}});
    auto missing = io.Run(dht->GetValue(toBytes(key)), kQueryLimit);
    EXPECT_FALSE(missing) << bad << " was stored as " << toText(*missing);
  }
  // And a value of ours the rule refuses is not stored anywhere.
  EXPECT_FALSE(io.Run(dht->PutValue(toBytes("/korvel/refused-ours"), toBytes("w1")), kQueryLimit));
  auto theirs = js.Call({{"cmd", "dht-get"}, {"key", "/korvel/refused-ours"}, {"timeoutMs", 5000}});
  EXPECT_EQ(theirs.at("ok"), false) << json::serialize(theirs);
}

TEST_F(JsDhtPubsubTest, DhtProvidersCrossBothWays) {
  startDht();
  auto& js = startJs({"--dht"});
  connect(js);
  awaitDhtTables(*dht, js, kSettleLimit);

  // We provide, js finds us with our loopback address.
  auto ours =
      *multiformats::Cid::V1(multiformats::kCodecRaw, multiformats::Sha256Multihash(toBytes("korvel provides")));
  auto provided = io.Run(dht->Provide(ours.Multihash()), kQueryLimit);
  ASSERT_TRUE(provided) << provided.error().message;
  auto found = jsCall(js, {{"cmd", "dht-find-providers"}, {"cid", ours.ToString()}, {"max", 1}});
  const json::object* us = nullptr;
  for (const auto& p : found["providers"].as_array())
    if (isText(p.at("id"), ourId())) us = &p.as_object();
  ASSERT_NE(us, nullptr) << json::serialize(found);
  EXPECT_TRUE(hasString(us->at("addrs"), host->Addrs()[0].ToString())) << json::serialize(*us);

  // js provides, we find it with its loopback address.
  auto theirs = *multiformats::Cid::V1(multiformats::kCodecRaw, multiformats::Sha256Multihash(toBytes("js provides")));
  jsCall(js, {{"cmd", "dht-provide"}, {"cid", theirs.ToString()}});
  std::vector<PeerAddrs> providers;
  std::mutex mu;
  auto r = io.Run(dht->FindProviders(theirs.Multihash(), 1,
                                     [&](const PeerAddrs& p) {
                                       std::lock_guard lock(mu);
                                       providers.push_back(p);
                                     }),
                  kQueryLimit);
  ASSERT_TRUE(r) << r.error().message;
  std::lock_guard lock(mu);
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0].id, idOf(js));
  EXPECT_NE(std::find(providers[0].addrs.begin(), providers[0].addrs.end(), addrOf(js)), providers[0].addrs.end());
}

TEST_F(JsDhtPubsubTest, PubsubMessagesFlowBothWays) {
  startPubsub();
  auto& js = startJs({"--pubsub"});
  connect(js);
  jsJoinsTopic(js);

  auto published = io.Run(topic->Publish(toBytes("hola desde korvel")));
  ASSERT_TRUE(published) << published.error().message;
  auto event = js.WaitForEvent(
      [](const json::object& e) { return e.at("event") == "message" && e.at("data") == "hola desde korvel"; },
      kMessageLimit);
  ASSERT_TRUE(event) << "js never got our message";
  EXPECT_TRUE(isText(event->at("from"), ourId())) << json::serialize(*event);
  EXPECT_TRUE(isText(event->at("topic"), kTopic)) << json::serialize(*event);

  jsCall(js, {{"cmd", "pub"}, {"topic", kTopic}, {"data", "hello from js"}});
  auto m = awaitReceived("hello from js");
  ASSERT_TRUE(m) << "we never got the js message";
  EXPECT_EQ(m->from, idOf(js));
  EXPECT_EQ(m->receivedFrom, idOf(js));
  EXPECT_EQ(m->topic, kTopic);
  EXPECT_FALSE(m->id.empty());
}

// A plain js peer writes hand-built RPCs on its own meshsub stream to us; a
// second js peer is subscribed through us only.
TEST_F(JsDhtPubsubTest, PubsubDropsBadlySignedMessagesAndForwardsGoodOnes) {
  startPubsub();
  auto& listener = startJs({"--pubsub"});
  auto& injector = startJs({});
  connect(listener);
  connect(injector);
  jsJoinsTopic(listener);
  // Forwarding goes to mesh peers: wait until the listener has grafted us.
  EXPECT_TRUE(Eventually(
      [&] {
        return hasString(listener.Call({{"cmd", "pubsub-peers"}, {"topic", kTopic}}).at("mesh"), ourId());
      },
      kSettleLimit))
      << "the listener never put us in its mesh";

  // A good signature on the same path first: proves the injection reaches
  // the router and that the router forwards what it accepts. (After the bad
  // ones below the injector may rightly be ignored for its score.)
  inject(injector, "valid");
  auto good = awaitReceived("injected valid");
  ASSERT_TRUE(good) << "the valid injected message was not delivered";
  EXPECT_EQ(good->from, idOf(injector));
  EXPECT_EQ(good->receivedFrom, idOf(injector));
  EXPECT_TRUE(jsGot(listener, "injected valid", kMessageLimit)) << "the valid message was not forwarded";

  const std::vector<std::string> badKinds = {"bad-signature", "unsigned", "wrong-author"};
  for (const auto& kind : badKinds) inject(injector, kind);

  listener.Drain(kQuietPeriod);
  for (const auto& kind : badKinds) {
    EXPECT_FALSE(receivedWithData("injected " + kind)) << kind << " delivered to our subscriber";
    EXPECT_FALSE(jsGot(listener, "injected " + kind, 0ms)) << kind << " forwarded to the js listener";
  }
  // The bad messages cost the injector, not the topic: the listener still gets through.
  jsCall(listener, {{"cmd", "pub"}, {"topic", kTopic}, {"data", "still here"}});
  EXPECT_TRUE(awaitReceived("still here")) << "the listener's message did not arrive after the injections";
}

}  // namespace
}  // namespace p2p
