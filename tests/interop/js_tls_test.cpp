// Our host against a js-libp2p peer that secures connections with TLS only:
// our dialer falls back from Noise to TLS, our listener takes TLS, and ping,
// identify, echo and bulk streams run over the TLS connection both ways.
#include <gtest/gtest.h>

#include "host_streams.hpp"
#include "js_peer.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing::JsHostTest;
using testing::JsPeer;
namespace json = boost::json;

constexpr std::size_t kTransferBytes = 8u << 20;

class JsTlsTest : public JsHostTest {
 protected:
  // What each side learns of the other, and an echo and a ping each way.
  void checkBothWays() {
    auto rtt = io.Run(host->Ping(idOf(js), 10s));
    ASSERT_TRUE(rtt) << rtt.error().message;
    EXPECT_GE(jsCall(js, {{"cmd", "ping"}, {"peer", ourId()}}).at("rtt").to_number<double>(), 0.0);

    awaitIdentified(js);
    EXPECT_EQ(host->Peerstore().AgentVersion(idOf(js)), "js-tls/1.0");
    auto id = jsCall(js, {{"cmd", "identify"}, {"peer", ourId()}});
    EXPECT_EQ(id.at("agentVersion"), kOurAgent);

    const std::string lines = "{\"a\":1}\n{\"texto\":\"ñandú\"}\n";
    EXPECT_EQ(testing::EchoFrom(io, *host, idOf(js), lines), lines);
    auto back = jsCall(js, {{"cmd", "echo"}, {"peer", ourId()}, {"lines", json::array{"{\"b\":2}", "x"}}});
    EXPECT_EQ(back.at("lines"), (json::array{"{\"b\":2}", "x"}));

    // Bulk both ways: many TLS records under yamux's flow control.
    jsTransfersBothWays(js, kTransferBytes);
  }

  JsPeer& js = startJs({"--tls", "--agent", "js-tls/1.0"});
};

TEST_F(JsTlsTest, WeDialAndFallBackToTls) {
  ASSERT_NO_FATAL_FAILURE(connect(js));
  checkBothWays();
}

TEST_F(JsTlsTest, TheyDialOverTls) {
  jsCall(js, {{"cmd", "dial"}, {"addr", ourAddr()}});
  EXPECT_EQ(host->ConnectednessOf(idOf(js)), Connectedness::Connected);
  checkBothWays();
}

}  // namespace
}  // namespace p2p
