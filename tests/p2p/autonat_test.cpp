// AutoNAT over loopback: our hosts asking each other to dial back, with the
// servers allowed to dial loopback addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>

#include "p2p/net/async_util.hpp"
#include "p2p/protocols/autonat/client.hpp"
#include "p2p/protocols/autonat/service.hpp"
#include "support/eventually.hpp"
#include "support/io_fixture.hpp"

namespace p2p::autonat {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::IoThreads;

// The single protocol offered when a raw stream opens, so negotiation can end nowhere but in
// AutoNAT.
const std::vector<std::string> kAutonatOnly = {std::string(kProtocol)};

ServiceConfig loopbackService() {
  ServiceConfig c;
  c.allowPrivateAddrs = true;
  c.dialBackTimeout = 5s;
  return c;
}

// Short delays let a verdict settle within the 15 s the tests wait. With both thresholds at 2, one
// answer is not enough, which is what lets VerdictFollowsDialBacks expect a dial-back from each of
// its two servers.
ClientConfig fastClient() {
  ClientConfig c;
  c.allowPrivateAddrs = true;
  c.bootDelay = 50ms;
  c.retryInterval = 100ms;
  c.refreshInterval = 100ms;
  c.requestTimeout = 10s;
  c.successThreshold = 2;
  c.failureThreshold = 2;
  return c;
}

// For literals known to parse: the result is dereferenced unchecked.
Multiaddr addr(std::string_view text) { return *Multiaddr::Parse(text); }

// One request on a fresh stream, as any peer could send it.
asio::awaitable<Result<DialResponse>> rawRequest(std::shared_ptr<Host> from, PeerId to, Message request) {
  // Failures to open, write or read come back as errors, while a refusal by the server is a
  // successful result whose status tells the reason; callers check the two separately.
  auto opened = co_await from->NewStream(to, kAutonatOnly, 5s);
  if (!opened) co_return std::unexpected(opened.error());
  const auto ec = co_await WriteMessage(*opened->stream, request);
  if (ec) co_return Fail("write: " + ec.message());
  auto reply = co_await net::WithTimeout(ReadMessage(*opened->stream), 10s, "reply");
  // Reset comes before the reply is examined, so the stream is given up on a timeout as well as on
  // an answer.
  opened->stream->Reset();
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->response) co_return Fail("no response in the reply");
  co_return *reply->response;
}

// The vectors keep each host, service and client alive until the test ends, so a test may drop the
// pointer it gets back, as ForcedReachabilityIsLeftAlone does with its server's service.
class AutonatTest : public ::testing::Test {
 protected:
  std::shared_ptr<Host> makeHost(std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)> factory = {}) {
    HostOptions o;
    // Port 0 lets the system pick a free port, so several hosts can listen on one address.
    o.listenAddrs = {addr("/ip4/127.0.0.1/tcp/0")};
    o.addrsFactory = std::move(factory);
    auto h = Host::Create(io.ioc(), std::move(o));
    EXPECT_TRUE(h) << (h ? "" : h.error().message);
    hosts.push_back(*h);
    return *h;
  }
  std::shared_ptr<Service> serve(const std::shared_ptr<Host>& h, ServiceConfig config = loopbackService()) {
    services.push_back(Service::Start(h, config));
    return services.back();
  }
  std::shared_ptr<Client> probe(const std::shared_ptr<Host>& h, ClientConfig config = fastClient()) {
    clients.push_back(Client::Start(h, config));
    return clients.back();
  }
  // Connects and waits until from knows that to serves AutoNAT.
  void connect(const std::shared_ptr<Host>& from, const std::shared_ptr<Host>& to) {
    auto connected = io.Run(from->Connect(PeerAddrs{to->ID(), to->Addrs()}, 10s));
    // A fatal assertion here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(connected) << connected.error().message;
    ASSERT_TRUE(Eventually([&] { return from->Peerstore().SupportsProtocol(to->ID(), std::string(kProtocol)); }));
  }
  Message dialOf(const PeerId& id, std::vector<Multiaddr> addrs) { return DialRequestOf(id, std::move(addrs)); }

  // Users go before what they use: clients and services close ahead of the hosts they run on. The
  // pause leaves the IO threads time to run handlers that closing set off, and only then do they
  // stop.
  void TearDown() override {
    for (auto& c : clients) c->Close();
    for (auto& s : services) s->Close();
    for (auto& h : hosts) h->Close();
    std::this_thread::sleep_for(50ms);
    io.Stop();
  }

  IoThreads io{2};
  std::vector<std::shared_ptr<Host>> hosts;
  std::vector<std::shared_ptr<Service>> services;
  std::vector<std::shared_ptr<Client>> clients;
};

TEST_F(AutonatTest, VerdictFollowsDialBacks) {
  struct Case {
    const char* name;
    bool deadPort;
    Reachability expected;
  };
  for (const Case& c : {Case{"listening", false, Reachability::Public}, Case{"dead port", true, Reachability::Private}}) {
    SCOPED_TRACE(c.name);
    auto s1 = makeHost();
    auto s2 = makeHost();
    auto server1 = serve(s1);
    auto server2 = serve(s2);
    std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)> factory;
    // Nothing listens on port 1: every dial-back fails.
    if (c.deadPort) factory = [](std::vector<Multiaddr>) { return std::vector<Multiaddr>{addr("/ip4/127.0.0.1/tcp/1")}; };
    auto node = makeHost(std::move(factory));
    connect(node, s1);
    connect(node, s2);
    auto client = probe(node);
    ASSERT_TRUE(Eventually([&] { return node->LocalReachability() == c.expected; }, 15s));
    EXPECT_EQ(client->Verdict(), c.expected);
    // In turn: two answers in a row came from two different servers.
    EXPECT_GE(server1->Stats().dialBacks, 1u);
    EXPECT_GE(server2->Stats().dialBacks, 1u);
    // Dial-back connections are closed once they have proved their point.
    EXPECT_TRUE(Eventually([&] {
      // The one connection left is the node's own from connect(); a lingering dial-back would make
      // it two.
      return s1->Network().Connections(node->ID()).size() == 1 && s2->Network().Connections(node->ID()).size() == 1;
    }));
  }
}

TEST_F(AutonatTest, ForcedReachabilityIsLeftAlone) {
  auto server = makeHost();
  serve(server);
  auto node = makeHost();
  node->ForceReachability(Reachability::Private);
  connect(node, server);
  auto client = probe(node);
  // Waiting for the client's own verdict first gives the next check its meaning: the probes have
  // already found Public, and the host still reports the forced Private.
  ASSERT_TRUE(Eventually([&] { return client->Verdict() == Reachability::Public; }, 15s));
  EXPECT_EQ(node->LocalReachability(), Reachability::Private);
}

// Requests the server must answer without dialing anybody.
TEST_F(AutonatTest, RefusesWithoutDialing) {
  auto requester = makeHost();
  auto server = makeHost();
  auto service = serve(server);
  ServiceConfig publicOnly;
  auto strictHost = makeHost();
  auto strict = serve(strictHost, publicOnly);
  connect(requester, server);
  connect(requester, strictHost);

  // A listener at another IP of this machine: nobody may be sent there.
  asio::ip::tcp::acceptor bystander(io.ioc(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  // Shared with the accept handler, which closing the acceptor completes on an IO thread, possibly
  // after this test body has returned.
  auto bystanderDialed = std::make_shared<std::atomic<bool>>(false);
  bystander.async_accept([bystanderDialed](const p2p::ErrorCode& ec, asio::ip::tcp::socket) {
    if (!ec) *bystanderDialed = true;
  });
  const auto bystanderAddr = Multiaddr::FromTcpEndpoint(bystander.local_endpoint());
  const Multiaddr own = requester->Addrs().front();
  const PeerId stranger = PeerId::FromPublicKey(crypto::PrivateKey::GenerateEd25519().Public());
  const auto circuit = addr("/ip4/127.0.0.1/tcp/4001/p2p/" + server->ID().ToBase58() + "/p2p-circuit");

  Message notADial = DialResponseOf(ResponseStatus::Ok, "");
  struct Case {
    const char* name;
    std::shared_ptr<Host> to;
    Message request;
    ResponseStatus expected;
  };
  const std::vector<Case> cases = {
      {"another peer id", server, dialOf(stranger, {own}), ResponseStatus::BadRequest},
      {"another host's IP", server, dialOf(requester->ID(), {bystanderAddr}), ResponseStatus::DialRefused},
      {"relay circuit", server, dialOf(requester->ID(), {circuit}), ResponseStatus::DialRefused},
      {"not a dial", server, notADial, ResponseStatus::BadRequest},
      {"loopback without permission", strictHost, dialOf(requester->ID(), {own}), ResponseStatus::DialRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = io.Run(rawRequest(requester, c.to->ID(), c.request));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, c.expected);
    EXPECT_FALSE(reply->addr.has_value());
  }
  EXPECT_EQ(service->Stats().dialBacks, 0u);
  EXPECT_EQ(strict->Stats().dialBacks, 0u);
  // A dial-back would show up as a second connection beside the requester's own.
  EXPECT_EQ(requester->Network().Connections(server->ID()).size(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(*bystanderDialed);
  bystander.close();

  // The same address from the right peer is dialed: the refusals above were
  // the checks, not a broken service.
  auto reply = io.Run(rawRequest(requester, server->ID(), dialOf(requester->ID(), {bystanderAddr, own})));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, ResponseStatus::Ok);
  // The foreign IP stood first in the list, so getting own back shows that an address the server
  // may not dial is skipped instead of sinking the whole request.
  EXPECT_EQ(reply->addr, own);
}

// Each row sets one limit low and the other at 100, and each requester sends six requests. Per
// peer: 6 sent, 2 dialed, 4 refused. Global: two requesters send 12, the first uses up all 3
// dials, and the other 9 are refused whoever sends them. The sums hold only while a row finishes
// within the minute the limits cover.
TEST_F(AutonatTest, FloodsAreRefusedWithinLimits) {
  struct Case {
    const char* name;
    std::size_t perPeer;
    std::size_t global;
    std::size_t requesters;
    std::size_t dialsAllowed;
  };
  for (const Case& c : {Case{"per peer", 2, 100, 1, 2}, Case{"global", 100, 3, 2, 3}}) {
    SCOPED_TRACE(c.name);
    auto server = makeHost();
    ServiceConfig config = loopbackService();
    config.maxRequestsPerPeerPerMinute = c.perPeer;
    config.maxRequestsPerMinute = c.global;
    auto service = serve(server, config);
    std::size_t ok = 0, refused = 0, other = 0;
    for (std::size_t r = 0; r < c.requesters; ++r) {
      auto requester = makeHost();
      connect(requester, server);
      for (int i = 0; i < 6; ++i) {
        auto reply = io.Run(rawRequest(requester, server->ID(), dialOf(requester->ID(), requester->Addrs())));
        ASSERT_TRUE(reply) << reply.error().message;
        if (reply->status == ResponseStatus::Ok) {
          ++ok;
        } else if (reply->status == ResponseStatus::DialRefused) {
          ++refused;
        } else {
          ++other;
        }
      }
    }
    EXPECT_EQ(ok, c.dialsAllowed);
    EXPECT_EQ(refused, 6 * c.requesters - c.dialsAllowed);
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(service->Stats().dialBacks, c.dialsAllowed);
  }
}

}  // namespace
}  // namespace p2p::autonat
