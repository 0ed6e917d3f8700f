// A js-libp2p peer gets through while a few addresses flood our listener
// with handshakes that stall or send garbage slowly.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <random>

#include "js_peer.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::JsHostTest;
using testing::JsPeer;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr int kFloodAddresses = 8;  // 127.0.0.2 to 127.0.0.9
constexpr int kConnectionsPerAddress = 30;
constexpr auto kGarbageByteEvery = 250ms;
constexpr auto kReconnectAfter = 250ms;
// Every flooding connection gives up by itself after this long or this many
// connections, whatever happens to the test.
constexpr auto kFloodLimit = 120s;
constexpr int kMaxConnectsPerSlot = 1000;

// Connections that stall (silent) or send one random byte at a time after a
// plausible multistream length (garbage); whichever the host ends comes back.
class Flood {
 public:
  void Start(asio::io_context& ioc, tcp::endpoint target) {
    const auto deadline = Clock::now() + kFloodLimit;
    for (int a = 0; a < kFloodAddresses; ++a)
      for (int i = 0; i < kConnectionsPerAddress; ++i) {
        const auto source = asio::ip::make_address("127.0.0." + std::to_string(2 + a));
        const bool garbage = i % 2 == 1;
        slots_.push_back(
            asio::co_spawn(asio::make_strand(ioc), slot(source, target, garbage, deadline), asio::use_future));
      }
  }
  // Ends every connection and waits for the slots to return.
  void Stop() {
    stop_ = true;
    for (auto& s : slots_) s.wait_for(10s);
  }
  int Connects() const { return connects_; }

 private:
  asio::awaitable<void> slot(asio::ip::address source, tcp::endpoint target, bool garbage, Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    std::minstd_rand random(static_cast<unsigned>(source.to_v4().to_uint() * 131 + garbage));
    for (int n = 0; n < kMaxConnectsPerSlot && !stop_ && Clock::now() < deadline; ++n) {
      tcp::socket socket(ex);
      ErrorCode ec;
      socket.open(tcp::v4(), ec);
      if (!ec) socket.bind(tcp::endpoint(source, 0), ec);
      if (!ec) std::tie(ec) = co_await socket.async_connect(target, kUse);
      if (!ec) {
        ++connects_;
        co_await hold(socket, garbage, random, deadline);
      }
      asio::steady_timer pause(ex, kReconnectAfter);
      co_await pause.async_wait(kUse);
    }
  }

  // Until the host ends the connection (or the flood stops).
  asio::awaitable<void> hold(tcp::socket& socket, bool garbage, std::minstd_rand& random, Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    std::array<char, 512> sink{};
    std::uint8_t next = 0x13;  // a multistream length the host waits out
    while (!stop_ && Clock::now() < deadline) {
      asio::steady_timer tick(ex, kGarbageByteEvery);
      auto woke = co_await (socket.async_read_some(asio::buffer(sink), kUse) || tick.async_wait(kUse));
      if (woke.index() == 0) {
        if (std::get<0>(std::get<0>(woke))) co_return;  // ended by the host
        continue;                                       // its multistream header
      }
      if (!garbage) continue;
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&next, 1), kUse);
      if (ec) co_return;
      next = static_cast<std::uint8_t>(random());
    }
  }

  std::atomic<bool> stop_ = false;
  std::atomic<int> connects_ = 0;
  std::vector<std::future<void>> slots_;
};

class JsAdmissionTest : public JsHostTest {
 protected:
  void TearDown() override {
    flood.Stop();
    JsHostTest::TearDown();
  }
  // The js peer's own operations get room to wait out the flood too.
  json::object jsCall(json::object cmd) {
    cmd["timeoutMs"] = 20000;
    return JsHostTest::jsCall(js, std::move(cmd), 60s);
  }

  JsPeer& js = startJs();
  Flood flood;
};

TEST_F(JsAdmissionTest, PeerPingsIdentifiesAndEchoesThroughAHandshakeFlood) {
  const std::size_t room = net::SwarmConfig{}.maxPendingInbound;
  flood.Start(io.ioc(), *host->ListenAddrs()[0].ToTcpEndpoint());
  // Every handshake the host has room for is the flood's.
  ASSERT_TRUE(Eventually([&] { return host->Network().PendingInbound() == room; }, 20s))
      << host->Network().PendingInbound();
  // The connections turned away have come back at least once.
  ASSERT_TRUE(Eventually([&] { return flood.Connects() >= 2 * kFloodAddresses * kConnectionsPerAddress; }, 20s));

  const std::string us = ourId();
  jsCall({{"cmd", "dial"}, {"addr", ourAddr()}});
  EXPECT_GE(jsCall({{"cmd", "ping"}, {"peer", us}}).at("rtt").to_number<double>(), 0.0);
  EXPECT_EQ(jsCall({{"cmd", "identify"}, {"peer", us}}).at("agentVersion"), kOurAgent);
  const json::array lines = {"hola", "{\"n\":1}"};
  EXPECT_EQ(jsCall({{"cmd", "echo"}, {"peer", us}, {"lines", lines}}).at("lines"), lines);

  EXPECT_EQ(host->ConnectednessOf(idOf(js)), Connectedness::Connected);
  // The flood went on all along.
  EXPECT_GE(host->Network().PendingInbound(), room - kFloodAddresses);
}

}  // namespace
}  // namespace p2p
