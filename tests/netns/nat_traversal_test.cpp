// The whole NAT traversal story on real address translation: a seed on the
// "internet" serving relay and AutoNAT, node A in home 1 and node B in
// home 2, each behind its own masquerading router.
//
// Phase 1: both learn they are private, reserve on the seed, meet over a
// relayed (limited) connection and upgrade it to a direct one by hole
// punching. Phase 2: router 1 starts offering port mappings, A maps its port
// and AutoNAT finds A reachable; met over the relay once more, B upgrades
// with a plain dial to A's mapped address.
//
// The routers drop what arrives unasked on their WAN side instead of
// answering with a reset, as many home routers do. With resets, a hole punch
// between namespaces cannot work: the first SYN reaches the other router
// microseconds after it left, before the other side's SYN has opened the
// way, and the reset closes the sender's mapping. Real paths take
// milliseconds, which is what the synchronised dials rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "netns/line_peer.hpp"
#include "netns/nat_topology.hpp"

namespace p2p::testing {
namespace {

using namespace std::chrono_literals;
using Node = NatTopology::Node;
namespace json = boost::json;

constexpr int kSeedPort = 4001;
// The routers' firewall (nft takes its arguments as one script).
constexpr const char* kDropUnsolicited =
    "add table ip kvfw ; "
    "add chain ip kvfw input { type filter hook input priority 0 ; policy accept ; } ; "
    "add rule ip kvfw input iifname wan ct state new drop";
constexpr auto kVerdictLimit = 20s;
constexpr auto kReservationLimit = 20s;
constexpr auto kHolePunchLimit = 30s;
constexpr auto kMappingLimit = 20s;
// The relayed connection is closed this long after the direct one exists.
constexpr auto kRelayGrace = 2s;

std::string text(const json::value& v) { return json::serialize(v); }

bool contains(const json::value& v, const std::string& part) { return text(v).find(part) != std::string::npos; }

json::object command(const std::string& cmd, const std::string& key = "", const std::string& value = "") {
  json::object o;
  o["cmd"] = cmd;
  if (!key.empty()) o[key] = value;
  return o;
}

// Every connection in a `conns` answer.
std::vector<json::object> connections(const json::object& answer) {
  std::vector<json::object> out;
  if (const auto* conns = answer.if_contains("conns"))
    for (const auto& c : conns->as_array()) out.push_back(c.as_object());
  return out;
}

bool anyLimited(const std::vector<json::object>& conns, bool limited) {
  for (const auto& c : conns)
    if (c.at("limited").as_bool() == limited) return true;
  return false;
}

class NatTraversalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NatTopology::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(net.Build(), "");
    for (Node router : {Node::Router1, Node::Router2}) {
      auto r = net.RunIn(router, "/usr/sbin/nft", {kDropUnsolicited});
      ASSERT_EQ(r.exitCode, 0) << r.err;
    }
  }

  std::unique_ptr<LinePeer> startPeer(Node where, const std::vector<std::string>& args) {
    return std::make_unique<LinePeer>(NatTopology::Ip(), net.ExecIn(where, NAT_PEER_EXE, args));
  }

  // A home node: relay client keeping a reservation on the seed, AutoNAT
  // client, hole punching, and the port mapper when asked.
  std::unique_ptr<LinePeer> startHome(Node where, const std::string& seedAddr, bool portmap, bool unilateral,
                                      std::vector<std::string> args = {}) {
    args.insert(args.end(), {
        "--reserve", seedAddr,        "--autonat-client",
        "--dcutr",   "--relay-grace", std::to_string(std::chrono::milliseconds(kRelayGrace).count())});
    if (!unilateral) args.push_back("--no-unilateral");
    if (portmap) args.insert(args.end(), {"--portmap", "--upnp-wait", "1000", "--retry-min", "1", "--retry-max", "2"});
    return startPeer(where, args);
  }

  static json::object call(LinePeer& peer, json::object cmd) {
    auto answer = peer.Call(std::move(cmd));
    return answer.value_or(json::object());
  }

  static std::optional<json::object> awaitEvent(LinePeer& peer, const std::string& name,
                                                const std::function<bool(const json::object&)>& pred,
                                                std::chrono::milliseconds limit) {
    return peer.WaitForEvent([&](const json::object& o) { return o.at("event") == name.c_str() && pred(o); }, limit);
  }

  static std::optional<json::object> awaitReachability(LinePeer& peer, const char* value,
                                                       std::chrono::milliseconds limit) {
    return awaitEvent(
        peer, "reachability", [value](const json::object& o) { return o.at("reachability") == value; }, limit);
  }

  // Polls `conns` until pred accepts the peer's connections or time runs out.
  static std::vector<json::object> awaitConns(LinePeer& peer, const std::string& other,
                                              const std::function<bool(const std::vector<json::object>&)>& pred,
                                              std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<json::object> conns;
    while (true) {
      conns = connections(call(peer, command("conns", "peer", other)));
      if (pred(conns) || std::chrono::steady_clock::now() > deadline) return conns;
      std::this_thread::sleep_for(100ms);
    }
  }

  // Everything the peers said, for failure messages.
  static std::string story(LinePeer& peer) {
    std::string out;
    for (const auto& e : peer.events) out += text(e) + "\n";
    return out + peer.Stderr();
  }

  // What the routers' connection tracking holds, for failure messages.
  std::string routerState() const {
    std::string out;
    for (Node router : {Node::Router1, Node::Router2})
      out += net.Name(router) + ":\n" + net.RunIn(router, "/bin/cat", {"/proc/net/nf_conntrack"}).out;
    return out;
  }

  // Phase 1: the homes learn they are private (the seed's dial-backs hit
  // the routers, which know nothing of them), reserve on the seed, meet
  // over the relay and punch through to a direct connection between the
  // routers' addresses (routerA, routerB: their address and transport).
  void meetOverTheSeedAndPunchThrough(const std::string& seedAddr, LinePeer& homeA, LinePeer& homeB,
                                      const std::string& routerA, const std::string& routerB) {
    auto* a = &homeA;
    auto* b = &homeB;
    for (auto* home : {a, b}) {
      auto connected = call(*home, command("connect", "addr", seedAddr));
      ASSERT_TRUE(connected.contains("connected")) << text(connected);
    }
    ASSERT_TRUE(awaitReachability(*a, "Private", kVerdictLimit)) << story(*a);
    ASSERT_TRUE(awaitReachability(*b, "Private", kVerdictLimit)) << story(*b);
    const auto verdictA = call(*a, command("reachability"));
    EXPECT_EQ(verdictA.at("reached"), 0) << text(verdictA);

    // Private, both keep a reservation on the seed and advertise the circuit
    // through its public address.
    const std::string circuitPrefix = seedAddr + "/p2p-circuit";
    for (auto* home : {a, b}) {
      auto reserved = awaitEvent(
          *home, "reservation", [](const json::object& o) { return !o.at("addrs").as_array().empty(); },
          kReservationLimit);
      ASSERT_TRUE(reserved) << story(*home);
      EXPECT_EQ(text(reserved->at("addrs")), text(json::array{json::value(circuitPrefix)}));
      EXPECT_TRUE(contains(call(*home, command("addrs")), circuitPrefix));
    }
    const auto granted = call(*a, command("reserve", "relay", seedAddr));
    ASSERT_TRUE(granted.contains("expiry_unix")) << text(granted);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GT(granted.at("expiry_unix").as_int64(), now);
    EXPECT_GT(granted.at("limit_duration_s").as_int64(), 0);

    // B reaches A through the seed: limited at both ends, yet a stream that
    // allows it gets through.
    const auto viaSeed = call(*b, command("connect", "addr", circuitPrefix + "/p2p/" + a->peerId));
    ASSERT_TRUE(viaSeed.contains("connected")) << text(viaSeed) << story(*b);
    const auto relayedAtB = awaitConns(
        *b, a->peerId, [](const auto& c) { return anyLimited(c, true); }, 5s);
    const auto relayedAtA = awaitConns(
        *a, b->peerId, [](const auto& c) { return anyLimited(c, true); }, 5s);
    ASSERT_TRUE(anyLimited(relayedAtB, true)) << text(json::value_from(relayedAtB));
    ASSERT_TRUE(anyLimited(relayedAtA, true)) << text(json::value_from(relayedAtA));
    for (const auto& c : relayedAtB) {
      if (c.at("limited").as_bool()) {
        EXPECT_TRUE(contains(c.at("remote"), "/p2p-circuit")) << text(c);
      }
    }
    json::object overRelay = command("stream", "peer", a->peerId);
    overRelay["via"] = "limited";
    const auto relayedPing = call(*b, overRelay);
    ASSERT_TRUE(relayedPing.contains("rtt_us")) << text(relayedPing);
    EXPECT_EQ(relayedPing.at("conn").at("limited"), true) << text(relayedPing);

    // A, reached over the relay, drives the hole punch; both report a direct
    // connection.
    auto punchedA = awaitEvent(
        *a, "dcutr", [](const json::object&) { return true; }, kHolePunchLimit);
    auto punchedB = awaitEvent(
        *b, "dcutr", [](const json::object&) { return true; }, kHolePunchLimit);
    ASSERT_TRUE(punchedA) << story(*a);
    EXPECT_EQ(punchedA->at("initiator"), true);
    ASSERT_EQ(punchedA->at("direct"), true) << text(*punchedA) << "\n"
                                            << (punchedB ? text(*punchedB) : "") << "\n"
                                            << routerState();
    ASSERT_TRUE(punchedB) << story(*b);
    EXPECT_EQ(punchedB->at("initiator"), false);
    EXPECT_EQ(punchedB->at("direct"), true) << text(*punchedB);
    const auto directAtB = awaitConns(
        *b, a->peerId, [](const auto& c) { return anyLimited(c, false); }, 5s);
    ASSERT_TRUE(anyLimited(directAtB, false)) << text(json::value_from(directAtB));

    // New streams take the direct connection, which runs between the
    // routers' public addresses; the relayed one goes after the grace period.
    const auto directPing = call(*b, command("stream", "peer", a->peerId));
    ASSERT_TRUE(directPing.contains("rtt_us")) << text(directPing);
    EXPECT_EQ(directPing.at("conn").at("limited"), false) << text(directPing);
    EXPECT_TRUE(contains(directPing.at("conn").at("remote"), routerA)) << text(directPing);
    const auto onlyDirectAtA = awaitConns(
        *a, b->peerId, [](const auto& c) { return !c.empty() && !anyLimited(c, true); }, kRelayGrace + 10s);
    EXPECT_FALSE(anyLimited(onlyDirectAtA, true)) << text(json::value_from(onlyDirectAtA));
    ASSERT_TRUE(anyLimited(onlyDirectAtA, false)) << text(json::value_from(onlyDirectAtA));
    for (const auto& c : onlyDirectAtA) EXPECT_TRUE(contains(c.at("remote"), routerB)) << text(c);
  }

  NatTopology net;
};

// The same meeting with QUIC alone: the hole is punched over UDP, where the
// side that would answer a TCP simultaneous open only sends a few bytes to
// open its NAT and the other dials.
TEST_F(NatTraversalTest, PrivateHomesPunchThroughOverQuic) {
  const std::string seedListen =
      "/ip4/" + NatTopology::Address(Node::Public) + "/udp/" + std::to_string(kSeedPort) + "/quic-v1";
  auto seed = startPeer(Node::Public, {"--listen", seedListen, "--relay-service", "--autonat-service"});
  const std::string seedAddr = seedListen + "/p2p/" + seed->peerId;
  const std::vector<std::string> quicOnly = {"--listen", "/ip4/0.0.0.0/udp/0/quic-v1"};
  auto a = startHome(Node::Home1, seedAddr, false, true, quicOnly);
  auto b = startHome(Node::Home2, seedAddr, false, true, quicOnly);
  meetOverTheSeedAndPunchThrough(seedAddr, *a, *b, "/ip4/" + NatTopology::Address(Node::Router1) + "/udp/",
                                 "/ip4/" + NatTopology::Address(Node::Router2) + "/udp/");
}

TEST_F(NatTraversalTest, PrivateHomesMeetThroughTheSeedPunchThroughAndAMappingMakesOnePublic) {
  const std::string seedListen = "/ip4/" + NatTopology::Address(Node::Public) + "/tcp/" + std::to_string(kSeedPort);
  auto seed = startPeer(Node::Public, {"--listen", seedListen, "--relay-service", "--autonat-service"});
  const std::string seedAddr = seedListen + "/p2p/" + seed->peerId;
  // With only the seed seeing each home, the address to punch is a single
  // observation: the hole punch must send it all the same.
  auto a = startHome(Node::Home1, seedAddr, true, true);
  auto b = startHome(Node::Home2, seedAddr, false, true);
  const std::string routerA = "/ip4/" + NatTopology::Address(Node::Router1) + "/tcp/";
  const std::string routerB = "/ip4/" + NatTopology::Address(Node::Router2) + "/tcp/";

  meetOverTheSeedAndPunchThrough(seedAddr, *a, *b, routerA, routerB);
  if (HasFatalFailure()) return;
  const std::string circuitPrefix = seedAddr + "/p2p-circuit";

  // Phase 2: router 1 now maps ports. A's mapper finds it, A advertises the
  // router's address, and the seed's dial-backs come through the mapping.
  ASSERT_EQ(net.StartMiniupnpd(true, true), "");
  auto mapped = awaitEvent(
      *a, "mapped", [](const json::object& o) { return !o.at("addrs").as_array().empty(); }, kMappingLimit);
  ASSERT_TRUE(mapped) << story(*a) << net.MiniupnpdLog();
  const std::string mappedAddr(mapped->at("addrs").as_array().front().as_string());
  EXPECT_TRUE(mappedAddr.starts_with(routerA)) << mappedAddr;
  EXPECT_TRUE(contains(call(*a, command("addrs")), mappedAddr));
  ASSERT_TRUE(awaitReachability(*a, "Public", kVerdictLimit)) << story(*a);
  // Public, A needs the relay no more; B, unmapped, stays private.
  EXPECT_TRUE(awaitEvent(
      *a, "reservation", [](const json::object& o) { return o.at("addrs").as_array().empty(); }, 5s))
      << story(*a);
  EXPECT_EQ(call(*b, command("reachability")).at("reachability"), "Private");

  // Reached over the relay again, this time by A, B upgrades with a plain
  // dial to A's mapped address: no hole punch needed.
  EXPECT_TRUE(call(*a, command("disconnect", "peer", b->peerId)).contains("closed"));
  const auto gone = awaitConns(
      *b, a->peerId, [](const auto& c) { return c.empty(); }, 5s);
  ASSERT_TRUE(gone.empty()) << text(json::value_from(gone));
  const auto punchesSoFar =
      std::count_if(b->events.begin(), b->events.end(), [](const json::object& o) { return o.at("event") == "dcutr"; });
  const auto backViaSeed = call(*a, command("connect", "addr", circuitPrefix + "/p2p/" + b->peerId));
  ASSERT_TRUE(backViaSeed.contains("connected")) << text(backViaSeed) << story(*a);
  auto plain =
      b->WaitForEvent([punchesSoFar, seen = 0L](
                          const json::object& o) mutable { return o.at("event") == "dcutr" && ++seen > punchesSoFar; },
                      kHolePunchLimit);
  ASSERT_TRUE(plain) << story(*b);
  EXPECT_EQ(plain->at("initiator"), true);
  EXPECT_EQ(plain->at("direct"), true) << text(*plain) << routerState();
  EXPECT_EQ(plain->at("attempts"), 0) << text(*plain);
  const auto upgraded = call(*b, command("stream", "peer", a->peerId));
  EXPECT_EQ(upgraded.at("conn").at("limited"), false) << text(upgraded);
  EXPECT_TRUE(contains(upgraded.at("conn").at("remote"), mappedAddr)) << text(upgraded);
}

}  // namespace
}  // namespace p2p::testing
