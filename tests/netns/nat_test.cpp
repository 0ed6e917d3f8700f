// Port mapping against a real router: miniupnpd in a NAT router namespace,
// our node in the home behind it, and a node on the "internet" that dials
// the mapped address.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "netns/line_peer.hpp"
#include "netns/nat_topology.hpp"

namespace p2p::testing {
namespace {

using namespace std::chrono_literals;
using Node = NatTopology::Node;

// Upper bound, not a fixed delay: awaitMapping passes it on as its limit, and the polling loop of
// the QUIC test stops as soon as it has two addresses.
constexpr auto kMappingLimit = 20s;

// Gives each test its own topology, as gtest constructs a new fixture object per test. SetUp
// builds it, so a test body starts with links, routes and masquerading in place but no miniupnpd;
// each test starts that with the protocols it is about.
class NatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps gtest from running the test body, so no test works
    // on a half-built topology.
    if (auto why = NatTopology::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string built = net.Build();
    // Build returns its error text, so comparing with "" prints the failed command.
    ASSERT_EQ(built, "");
  }

  // Runs the peer through `ip netns exec`, so it sees just the interfaces and routes of the chosen
  // node. The caller owns the peer.
  std::unique_ptr<LinePeer> startPeer(Node where, std::vector<std::string> args = {}) {
    return std::make_unique<LinePeer>(NatTopology::Ip(), net.ExecIn(where, NAT_PEER_EXE, args));
  }
  static std::vector<std::string> mapperArgs() { return {"--portmap", "--upnp-wait", "1000"}; }

  // The first non-empty set of mapped addresses the peer reports.
  static std::vector<std::string> awaitMapping(LinePeer& peer) {
    // Events of other kinds are rejected before addrs is looked up, since at() throws on a missing
    // key. Reports with an empty address list are passed over.
    auto mapped = peer.WaitForEvent(
        [](const boost::json::object& o) { return o.at("event") == "mapped" && !o.at("addrs").as_array().empty(); },
        kMappingLimit);
    // Stays empty when the limit passes without a mapping, so the callers' size check fails and
    // prints the logs.
    std::vector<std::string> out;
    if (mapped)
      for (const auto& a : mapped->at("addrs").as_array()) out.emplace_back(a.as_string());
    return out;
  }

  // Dials addr from the public namespace and pings the peer there.
  void expectReachable(const std::string& addr, const std::string& peerId) {
    // A fresh peer for each call. The ASSERTs below leave only this helper, so the calling test
    // goes on after a failure here.
    auto outsider = startPeer(Node::Public);
    boost::json::object connect;
    connect["cmd"] = "connect";
    connect["addr"] = addr + "/p2p/" + peerId;
    auto connected = outsider->Call(connect);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->if_contains("error"), nullptr) << boost::json::serialize(*connected);
    boost::json::object ping;
    ping["cmd"] = "ping";
    ping["peer"] = peerId;
    auto pong = outsider->Call(ping);
    ASSERT_TRUE(pong);
    EXPECT_TRUE(pong->contains("rtt_us")) << boost::json::serialize(*pong);
  }

  static bool hasRedirectTo(const std::string& redirects, const std::string& home) {
    return redirects.find("dnat ip to " + home) != std::string::npos;
  }

  // Outlives the peers, which are locals of the test bodies, so those are destroyed before the
  // namespaces are deleted.
  NatTopology net;
};

TEST_F(NatTest, UpnpMapsTheHomePortAndTheInternetReachesIt) {
  // UPnP on and NAT-PMP off, so the mapping can only come from UPnP.
  ASSERT_EQ(net.StartMiniupnpd(true, false), "");
  auto home = startPeer(Node::Home1, mapperArgs());

  const auto mapped = awaitMapping(*home);
  ASSERT_EQ(mapped.size(), 1u) << home->Stderr() << net.MiniupnpdLog();
  const std::string wanPrefix = "/ip4/" + NatTopology::Address(Node::Router1) + "/tcp/";
  // Checks the router's address and the transport but leaves the external port open.
  EXPECT_TRUE(mapped.front().starts_with(wanPrefix)) << mapped.front();
  const auto status = home->Call("mapped");
  EXPECT_EQ(status.at("status").at("gateway"), "UPnP");
  EXPECT_TRUE(hasRedirectTo(net.UpnpRedirects(), NatTopology::Address(Node::Home1))) << net.UpnpRedirects();
  // The host advertises it, so identify tells others.
  const auto addrs = home->Call("addrs");
  EXPECT_NE(boost::json::serialize(addrs).find(mapped.front()), std::string::npos) << boost::json::serialize(addrs);

  expectReachable(mapped.front(), home->peerId);

  // The redirects are read straight after this answer, without polling, so the peer must answer
  // only once the router has dropped the mapping.
  const auto closed = home->Call("close_portmap");
  EXPECT_EQ(closed.at("closed"), true);
  EXPECT_FALSE(hasRedirectTo(net.UpnpRedirects(), NatTopology::Address(Node::Home1))) << net.UpnpRedirects();
  EXPECT_EQ(home->Call("mapped").at("addrs").as_array().size(), 0u);
}

// Listening as a node does, on TCP and QUIC with one port number: both are
// mapped, and the internet reaches the home over QUIC through its mapping.
TEST_F(NatTest, UpnpMapsTheQuicPortBesideTheTcpPort) {
  ASSERT_EQ(net.StartMiniupnpd(true, false), "");
  // A fixed port lets the test spell out both expected addresses in full.
  const std::string port = "41235";
  auto args = mapperArgs();
  args.insert(args.end(),
              {"--listen", "/ip4/0.0.0.0/tcp/" + port, "--listen", "/ip4/0.0.0.0/udp/" + port + "/quic-v1"});
  auto home = startPeer(Node::Home1, args);

  const std::string wan = "/ip4/" + NatTopology::Address(Node::Router1);
  std::vector<std::string> mapped;
  const auto deadline = std::chrono::steady_clock::now() + kMappingLimit;
  // Polls the current state instead of using awaitMapping, whose first non-empty report may hold
  // just one of the two addresses.
  while (mapped.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    // Each answer is a complete list. Without clearing, one address seen in two rounds would count
    // as two and end the loop early.
    mapped.clear();
    const auto answer = home->Call("mapped");
    if (const auto* addrs = answer.if_contains("addrs"))
      for (const auto& a : addrs->as_array()) mapped.emplace_back(a.as_string());
    std::this_thread::sleep_for(100ms);
  }
  // The order of the answer does not matter after sorting: "/tcp/" sorts before "/udp/", so back()
  // is the QUIC address dialled below.
  std::sort(mapped.begin(), mapped.end());
  ASSERT_EQ(mapped, (std::vector<std::string>{wan + "/tcp/" + port, wan + "/udp/" + port + "/quic-v1"}))
      << home->Stderr() << net.MiniupnpdLog();
  expectReachable(mapped.back(), home->peerId);
}

TEST_F(NatTest, UpnpTakesTheExternalPortTheRouterGivesWhenOursIsBusy) {
  ASSERT_EQ(net.StartMiniupnpd(true, false), "");
  // Something on the router itself listens on our port, so the router
  // cannot forward that port to us.
  const std::string port = "41234";
  // Must be listening before the home peer asks for its mapping, and stays alive to the end of the
  // test to keep the port taken.
  auto squatter = startPeer(Node::Router1, {"--listen", "/ip4/0.0.0.0/tcp/" + port});
  auto args = mapperArgs();
  args.insert(args.end(), {"--listen", "/ip4/0.0.0.0/tcp/" + port});
  auto home = startPeer(Node::Home1, args);

  const auto mapped = awaitMapping(*home);
  ASSERT_EQ(mapped.size(), 1u) << home->Stderr() << net.MiniupnpdLog();
  const std::string wanPrefix = "/ip4/" + NatTopology::Address(Node::Router1) + "/tcp/";
  EXPECT_TRUE(mapped.front().starts_with(wanPrefix)) << mapped.front();
  // Any port but 41234 will do, as the router picks it; expectReachable then shows that the
  // reported one works.
  EXPECT_NE(mapped.front(), wanPrefix + port);
  expectReachable(mapped.front(), home->peerId);
}

TEST_F(NatTest, NatPmpAloneMapsTooAndExitingRemovesTheMapping) {
  // With UPnP off, the mapping has to come through NAT-PMP, which the gateway check confirms.
  ASSERT_EQ(net.StartMiniupnpd(false, true), "");
  auto home = startPeer(Node::Home1, mapperArgs());

  const auto mapped = awaitMapping(*home);
  ASSERT_EQ(mapped.size(), 1u) << home->Stderr() << net.MiniupnpdLog();
  EXPECT_TRUE(mapped.front().starts_with("/ip4/" + NatTopology::Address(Node::Router1) + "/tcp/"));
  EXPECT_EQ(home->Call("mapped").at("status").at("gateway"), "NAT-PMP");
  // UpnpRedirects serves here too, because miniupnpd puts NAT-PMP mappings into the same nftables
  // chain.
  EXPECT_TRUE(hasRedirectTo(net.UpnpRedirects(), NatTopology::Address(Node::Home1))) << net.UpnpRedirects();

  expectReachable(mapped.front(), home->peerId);

  // No close_portmap is sent first, so the removal checked next has to happen as part of the
  // peer's own exit.
  EXPECT_EQ(home->Finish(20s), 0) << home->Stderr();
  EXPECT_FALSE(hasRedirectTo(net.UpnpRedirects(), NatTopology::Address(Node::Home1))) << net.UpnpRedirects();
}

TEST_F(NatTest, HomeWithoutAGatewayGetsNoMappingAndBacksOffQuietly) {
  // Router 1 does offer mappings: none of that may leak into home 2.
  ASSERT_EQ(net.StartMiniupnpd(true, true), "");
  // Home 2 sits behind router 2, where no miniupnpd runs.
  auto home = startPeer(Node::Home2, mapperArgs());

  boost::json::object status;
  // Up to 100 rounds with 100 ms pauses, so about 10 s plus the time of the calls.
  for (int i = 0; i < 100; ++i) {
    status = home->Call("mapped");
    if (status.at("status").at("failed_attempts").as_int64() >= 1) break;
    std::this_thread::sleep_for(100ms);
  }
  // Also catches a loop that ran out with 0 attempts. The checks below use this same answer, taken
  // soon after the first failure, so the full 60 s wait is still showing.
  ASSERT_EQ(status.at("status").at("failed_attempts"), 1) << boost::json::serialize(status);
  EXPECT_EQ(status.at("status").at("gateway"), "");
  EXPECT_EQ(status.at("status").at("retry_in_s"), 60);
  EXPECT_TRUE(status.at("addrs").as_array().empty());
  EXPECT_TRUE(status.at("status").at("mappings").as_array().empty());

  // One line about the missing gateway, and no mapping event at all.
  int logLines = 0, mappedEvents = 0;
  // Each comparison adds 0 or 1, which counts the events received so far.
  for (const auto& e : home->events) {
    logLines += e.at("event") == "log";
    mappedEvents += e.at("event") == "mapped";
  }
  EXPECT_EQ(logLines, 1);
  EXPECT_EQ(mappedEvents, 0);
  EXPECT_FALSE(hasRedirectTo(net.UpnpRedirects(), NatTopology::Address(Node::Home2)));
}

}  // namespace
}  // namespace p2p::testing
