// Our host against a js-libp2p peer, in both directions.
#include <gtest/gtest.h>

#include "host_streams.hpp"
#include "js_peer.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing::JsHostTest;
using testing::JsPeer;
namespace json = boost::json;

// 64 MiB, that is 64 * 1,048,576 = 67,108,864 bytes, which still fits the 32-bit unsigned shift.
constexpr std::size_t kBigTransferBytes = 64u << 20;

class JsInteropTest : public JsHostTest {
 protected:
  // Runs while the fixture is constructed, so the peer has reported ready before SetUp creates our
  // host. The base class owns the process, and the reference dangles once TearDown clears its
  // list.
  JsPeer& js = startJs({"--agent", "js-prueba/1.0"});
};

TEST_F(JsInteropTest, WeDialPingAndIdentify) {
  // connect asserts inside a helper, which only returns from that helper; the wrapper is what ends
  // the test when the dial fails.
  ASSERT_NO_FATAL_FAILURE(connect(js));
  auto rtt = io.Run(host->Ping(idOf(js), 10s));
  ASSERT_TRUE(rtt) << rtt.error().message;
  // A finished ping does not mean identify is done. This polls for up to 15 s and returns silently
  // on timeout, leaving the checks below to report it.
  awaitIdentified(js);
  EXPECT_EQ(host->Peerstore().AgentVersion(idOf(js)), "js-prueba/1.0");
  EXPECT_TRUE(host->Peerstore().SupportsProtocol(idOf(js), testing::kEchoProtocol));
  auto stored = host->Peerstore().Addrs(idOf(js));
  // addrOf strips the /p2p part, so the stored entry has to match without the peer id.
  EXPECT_NE(std::find(stored.begin(), stored.end(), addrOf(js)), stored.end());

  // What the js side learnt of us.
  auto id = jsCall(js, {{"cmd", "identify"}, {"peer", ourId()}});
  EXPECT_EQ(id.at("agentVersion"), kOurAgent);
  auto protocols = id.at("protocols").as_array();
  EXPECT_NE(std::find(protocols.begin(), protocols.end(), json::value(testing::kSinkProtocol)), protocols.end());
  auto listen = id.at("listenAddrs").as_array();
  // We listen on port 0, so the expected address has to be read from the running host.
  EXPECT_NE(std::find(listen.begin(), listen.end(), json::value(host->Addrs()[0].ToString())), listen.end())
      << json::serialize(listen);
}

TEST_F(JsInteropTest, TheyDialPingAndIdentify) {
  // We never call connect here, so the connection under test is the one js opens.
  jsCall(js, {{"cmd", "dial"}, {"addr", ourAddr()}});
  EXPECT_GE(jsCall(js, {{"cmd", "ping"}, {"peer", ourId()}}).at("rtt").to_number<double>(), 0.0);
  auto id = jsCall(js, {{"cmd", "identify"}, {"peer", ourId()}});
  EXPECT_EQ(id.at("agentVersion"), kOurAgent);
  EXPECT_TRUE(id.at("observedAddr").is_string());
  awaitIdentified(js);
  EXPECT_EQ(host->Peerstore().AgentVersion(idOf(js)), "js-prueba/1.0");
  EXPECT_EQ(host->ConnectednessOf(idOf(js)), Connectedness::Connected);
}

TEST_F(JsInteropTest, EchoJsonLinesBothWays) {
  ASSERT_NO_FATAL_FAILURE(connect(js));
  const std::string lines = "{\"a\":1}\n{\"texto\":\"ñandú <>&\"}\n";
  EXPECT_EQ(testing::EchoFrom(io, *host, idOf(js), lines), lines);

  auto back = jsCall(js, {{"cmd", "echo"}, {"peer", ourId()}, {"lines", json::array{"{\"b\":2}", "x"}}});
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(back.at("lines"), (json::array{"{\"b\":2}", "x"}));
}

TEST_F(JsInteropTest, HundredConcurrentStreamsBothWays) {
  ASSERT_NO_FATAL_FAILURE(connect(js));
  // jsCall blocks until js answers, so their 100 streams are over before ours start.
  EXPECT_EQ(jsCall(js, {{"cmd", "streams"}, {"peer", ourId()}, {"count", 100}}).at("count"), 100);
  EXPECT_EQ(testing::ConcurrentEchoes(io, *host, idOf(js), 100), 100);
}

TEST_F(JsInteropTest, LargeTransfersWithHashCheckBothWays) {
  ASSERT_NO_FATAL_FAILURE(connect(js));
  const std::string digest = testing::PatternDigest(kBigTransferBytes);
  // We send to their sink, then fetch from their source.
  auto reply = json::parse(testing::SendToSink(io, *host, idOf(js), kBigTransferBytes));
  EXPECT_EQ(reply.at("bytes").to_number<std::size_t>(), kBigTransferBytes);
  EXPECT_EQ(reply.at("sha256").as_string(), digest);
  const std::string fetched = testing::FetchFromSource(io, *host, idOf(js), kBigTransferBytes);
  // The expected text is the byte count, a space and the digest, so it begins "67108864 ".
  EXPECT_EQ(fetched, std::to_string(kBigTransferBytes) + " " + digest);

  // And the js side does the same against us.
  jsTransfersBothWays(js, kBigTransferBytes);
}

TEST_F(JsInteropTest, RemoteAbortMidStreamBothWays) {
  ASSERT_NO_FATAL_FAILURE(connect(js));
  // The result pairs the bytes read with how the stream ended: 4096 arrive, then an error and not
  // a normal end.
  EXPECT_EQ(testing::ReadUntilAbort(io, *host, idOf(js)), "4096 error");

  auto r = jsCall(js, {{"cmd", "abort"}, {"peer", ourId()}});
  EXPECT_EQ(r.at("bytes"), 4096);
  EXPECT_EQ(r.at("ended"), "error");
  // The connection survives a reset stream.
  EXPECT_TRUE(io.Run(host->Ping(idOf(js), 10s)));
}

}  // namespace
}  // namespace p2p
