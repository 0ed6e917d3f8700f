// Our host against a js-libp2p peer, in both directions.
#include <gtest/gtest.h>

#include "support/io_fixture.hpp"
#include "js_peer.hpp"
#include "support/test_protocols.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing::IoThreads;
using testing::JsPeer;
namespace json = boost::json;

constexpr std::size_t kBigTransferBytes = 64u << 20;
// Protocol lists live outside coroutines: GCC 12 cannot compile braced lists
// inside them.
const std::vector<std::string> kEchoOnly = {testing::kEchoProtocol};
const std::vector<std::string> kSinkOnly = {testing::kSinkProtocol};
const std::vector<std::string> kSourceOnly = {testing::kSourceProtocol};
const std::vector<std::string> kAbortOnly = {testing::kAbortProtocol};

class JsInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions o;
    o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    o.agentVersion = "korvel/0.1.0";
    auto h = Host::Create(io.ioc(), std::move(o));
    ASSERT_TRUE(h) << h.error().message;
    host = *h;
    testing::ServeTestProtocols(*host);
  }
  void TearDown() override {
    js.reset();
    if (host) host->Close();
    std::this_thread::sleep_for(50ms);
    io.Stop();
  }
  PeerId jsId() { return *PeerId::Parse(js->peerId); }
  std::string ourAddr() { return host->Addrs()[0].ToString() + "/p2p/" + host->ID().ToBase58(); }
  void connectToJs() {
    auto addr = *Multiaddr::Parse(js->addrs[0]);
    auto r = io.Run(host->Connect(PeerAddrs{jsId(), {addr}}, 15s));
    ASSERT_TRUE(r) << r.error().message;
  }
  json::object jsCall(json::object cmd, std::chrono::seconds limit = 120s) {
    auto reply = js->Call(std::move(cmd), limit);
    EXPECT_EQ(reply.at("ok"), true) << json::serialize(reply);
    return reply;
  }
  // Waits until identify has told us the js peer's agent.
  void awaitIdentified() {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (host->Peerstore().AgentVersion(jsId()).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
  }

  IoThreads io{2};
  std::shared_ptr<Host> host;
  std::unique_ptr<JsPeer> js = std::make_unique<JsPeer>(std::vector<std::string>{"--agent", "js-prueba/1.0"});
};

TEST_F(JsInteropTest, WeDialPingAndIdentify) {
  connectToJs();
  auto rtt = io.Run(host->Ping(jsId(), 10s));
  ASSERT_TRUE(rtt) << rtt.error().message;
  awaitIdentified();
  EXPECT_EQ(host->Peerstore().AgentVersion(jsId()), "js-prueba/1.0");
  EXPECT_TRUE(host->Peerstore().SupportsProtocol(jsId(), testing::kEchoProtocol));
  auto stored = host->Peerstore().Addrs(jsId());
  auto jsAddr = Multiaddr::Parse(js->addrs[0])->Decapsulate(Multiaddr::Protocol::P2p);
  EXPECT_NE(std::find(stored.begin(), stored.end(), jsAddr), stored.end());

  // What the js side learnt of us.
  auto id = jsCall({{"cmd", "identify"}, {"peer", host->ID().ToBase58()}});
  EXPECT_EQ(id.at("agentVersion"), "korvel/0.1.0");
  auto protocols = id.at("protocols").as_array();
  EXPECT_NE(std::find(protocols.begin(), protocols.end(), json::value(testing::kSinkProtocol)), protocols.end());
  auto listen = id.at("listenAddrs").as_array();
  EXPECT_NE(std::find(listen.begin(), listen.end(), json::value(host->Addrs()[0].ToString())), listen.end())
      << json::serialize(listen);
}

TEST_F(JsInteropTest, TheyDialPingAndIdentify) {
  jsCall({{"cmd", "dial"}, {"addr", ourAddr()}});
  EXPECT_GE(jsCall({{"cmd", "ping"}, {"peer", host->ID().ToBase58()}}).at("rtt").to_number<double>(), 0.0);
  auto id = jsCall({{"cmd", "identify"}, {"peer", host->ID().ToBase58()}});
  EXPECT_EQ(id.at("agentVersion"), "korvel/0.1.0");
  EXPECT_TRUE(id.at("observedAddr").is_string());
  awaitIdentified();
  EXPECT_EQ(host->Peerstore().AgentVersion(jsId()), "js-prueba/1.0");
  EXPECT_EQ(host->ConnectednessOf(jsId()), Connectedness::Connected);
}

TEST_F(JsInteropTest, EchoJsonLinesBothWays) {
  connectToJs();
  std::string lines = "{\"a\":1}\n{\"texto\":\"ñandú <>&\"}\n";
  auto echoed = io.Run([&]() -> asio::awaitable<std::string> {
    auto s = co_await host->NewStream(jsId(), kEchoOnly, 10s);
    if (!s) co_return "no stream: " + s.error().message;
    co_await s->stream->Write(asio::buffer(lines));
    co_await s->stream->CloseWrite();
    co_return co_await testing::ReadAll(*s->stream);
  }());
  EXPECT_EQ(echoed, lines);

  auto back = jsCall({{"cmd", "echo"}, {"peer", host->ID().ToBase58()}, {"lines", json::array{"{\"b\":2}", "x"}}});
  EXPECT_EQ(back.at("lines"), (json::array{"{\"b\":2}", "x"}));
}

TEST_F(JsInteropTest, HundredConcurrentStreamsBothWays) {
  connectToJs();
  EXPECT_EQ(jsCall({{"cmd", "streams"}, {"peer", host->ID().ToBase58()}, {"count", 100}}).at("count"), 100);

  std::atomic<int> good = 0;
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 100; ++i)
    futures.push_back(asio::co_spawn(
        asio::make_strand(io.ioc()),
        [&, i]() -> asio::awaitable<void> {
          auto s = co_await host->NewStream(jsId(), kEchoOnly, 20s);
          if (!s) co_return;
          std::string line = "{\"n\":" + std::to_string(i) + "}\n";
          co_await s->stream->Write(asio::buffer(line));
          co_await s->stream->CloseWrite();
          const std::string back = co_await testing::ReadAll(*s->stream);
          if (back == line) ++good;
        },
        asio::use_future));
  for (auto& f : futures) ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(good, 100);
}

TEST_F(JsInteropTest, LargeTransfersWithHashCheckBothWays) {
  connectToJs();
  const std::string digest = testing::PatternDigest(kBigTransferBytes);
  // We send to their sink, then fetch from their source.
  auto sunk = io.Run(
      [&]() -> asio::awaitable<std::string> {
        auto s = co_await host->NewStream(jsId(), kSinkOnly, 10s);
        if (!s) co_return "no stream";
        co_await testing::WritePattern(*s->stream, kBigTransferBytes);
        co_await s->stream->CloseWrite();
        co_return co_await testing::ReadAll(*s->stream);
      }(),
      180s);
  auto reply = json::parse(sunk);
  EXPECT_EQ(reply.at("bytes").to_number<std::size_t>(), kBigTransferBytes);
  EXPECT_EQ(reply.at("sha256").as_string(), digest);

  auto fetched = io.Run(
      [&]() -> asio::awaitable<std::string> {
        auto s = co_await host->NewStream(jsId(), kSourceOnly, 10s);
        if (!s) co_return "no stream";
        std::string request = "{\"bytes\":" + std::to_string(kBigTransferBytes) + "}\n";
        co_await s->stream->Write(asio::buffer(request));
        testing::Sha256Stream h;
        std::vector<char> buf(256 * 1024);
        std::size_t total = 0;
        while (true) {
          auto [ec, n] = co_await s->stream->ReadSome(asio::buffer(buf));
          if (ec) break;
          h.Update(buf.data(), n);
          total += n;
        }
        co_return std::to_string(total) + " " + h.HexDigest();
      }(),
      180s);
  EXPECT_EQ(fetched, std::to_string(kBigTransferBytes) + " " + digest);

  // And the js side does the same against us.
  auto peer = host->ID().ToBase58();
  for (const char* cmd : {"send", "fetch"}) {
    auto r = jsCall({{"cmd", cmd}, {"peer", peer}, {"bytes", kBigTransferBytes}}, 180s);
    EXPECT_EQ(r.at("match"), true) << cmd << " " << json::serialize(r);
  }
}

TEST_F(JsInteropTest, RemoteAbortMidStreamBothWays) {
  connectToJs();
  auto ended = io.Run([&]() -> asio::awaitable<std::string> {
    auto s = co_await host->NewStream(jsId(), kAbortOnly, 10s);
    if (!s) co_return "no stream";
    co_await s->stream->Write(asio::buffer(std::string("{}\n")));
    std::size_t total = 0;
    std::vector<char> buf(4096);
    while (true) {
      auto [ec, n] = co_await s->stream->ReadSome(asio::buffer(buf));
      if (ec) co_return std::to_string(total) + (ec == asio::error::eof ? " eof" : " error");
      total += n;
    }
  }());
  EXPECT_EQ(ended, "4096 error");

  auto r = jsCall({{"cmd", "abort"}, {"peer", host->ID().ToBase58()}});
  EXPECT_EQ(r.at("bytes"), 4096);
  EXPECT_EQ(r.at("ended"), "error");
  // The connection survives a reset stream.
  EXPECT_TRUE(io.Run(host->Ping(jsId(), 10s)));
}

}  // namespace
}  // namespace p2p
