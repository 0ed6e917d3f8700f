// Circuit relay against js-libp2p: a js relay between two of our hosts, and
// our relay between two js peers.
#include <gtest/gtest.h>

#include "js_peer.hpp"
#include "p2p/protocols/relay/client.hpp"
#include "p2p/protocols/relay/service.hpp"
#include "support/eventually.hpp"
#include "support/io_fixture.hpp"
#include "support/test_protocols.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::IoThreads;
using testing::JsPeer;
namespace json = boost::json;

// Builds circuits with the roles swapped: one test has a js process relay between two hosts from
// makeHost, the other has such a host relay between two js processes. In both, the side to be
// dialed first holds a reservation on the relay, then the other side dials it through a
// /p2p-circuit address, and an echo shows that the circuit carries data. Hosts, clients and the
// service are kept in the fixture so that TearDown can close them while the io threads still run.
const std::vector<std::string> kEchoOnly = {testing::kEchoProtocol};

class JsRelayTest : public ::testing::Test {
 protected:
  std::shared_ptr<Host> makeHost() {
    HostOptions o;
    o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    auto h = Host::Create(io.ioc(), std::move(o));
    EXPECT_TRUE(h) << (h ? "" : h.error().message);
    testing::ServeTestProtocols(**h);
    hosts.push_back(*h);
    return *h;
  }
  // Circuit addresses are passed over because the tests append their own /p2p-circuit. With no
  // loopback match the first address is used, and at(0) throws if there is none.
  std::string loopbackAddr(const JsPeer& js) {
    for (const auto& a : js.addrs)
      if (a.starts_with("/ip4/127.0.0.1/tcp/") && a.find("p2p-circuit") == std::string::npos) return a;
    return js.addrs.at(0);
  }
  // One line through the echo protocol; the line that came back.
  std::string echoLine(const std::shared_ptr<Host>& from, const PeerId& to, bool allowLimited) {
    // The arguments are parameters, not captures: parameters are kept in the coroutine frame,
    // while captures would live in the temporary lambda object.
    return io.Run([](std::shared_ptr<Host> h, PeerId to, bool allow) -> asio::awaitable<std::string> {
      auto s = co_await h->NewStream(to, kEchoOnly, 15s, allow);
      // The error comes back as text, so the caller's comparison fails and prints the cause.
      if (!s) co_return "no stream: " + s.error().message;
      const std::string line = "{\"via\":\"relay\"}\n";
      const auto ec = co_await s->stream->Write(asio::buffer(line));
      // Half-close: the far side sees the end of the input while reading stays open for the
      // answer.
      if (!ec) co_await s->stream->CloseWrite();
      co_return co_await testing::ReadAll(*s->stream);
    }(from, to, allowLimited));
  }
  void TearDown() override {
    for (auto& c : clients) c->Close();
    if (service) service->Close();
    for (auto& h : hosts) h->Close();
    // The pause leaves work queued by the closes a moment on running threads before they stop.
    std::this_thread::sleep_for(50ms);
    io.Stop();
  }

  // Declared first, so destroyed last: the hosts are created on its context.
  IoThreads io{2};
  std::vector<std::shared_ptr<Host>> hosts;
  std::vector<std::shared_ptr<relay::Client>> clients;
  std::shared_ptr<relay::Service> service;
};

TEST_F(JsRelayTest, JsRelayJoinsTwoOfOurHosts) {
  JsPeer js({"--relay-server"});
  const auto relayId = *PeerId::Parse(js.peerId);
  const auto relayAddr = *Multiaddr::Parse(loopbackAddr(js));
  auto a = makeHost();
  auto b = makeHost();
  auto ca = relay::Client::Attach(a);
  clients.push_back(ca);
  clients.push_back(relay::Client::Attach(b));

  auto reservation = io.Run(ca->Reserve(PeerAddrs{relayId, {relayAddr.Decapsulate(Multiaddr::Protocol::P2p)}}, 15s));
  ASSERT_TRUE(reservation) << reservation.error().message;
  EXPECT_GT(reservation->expiry, std::chrono::system_clock::now());
  EXPECT_TRUE(reservation->limit.has_value()) << "the js relay limits its circuits";

  const auto circuit = *Multiaddr::Parse(relayAddr.ToString() + "/p2p-circuit/p2p/" + a->ID().ToBase58());
  auto dialed = io.Run(b->Connect(PeerAddrs{a->ID(), {circuit}}, 20s));
  ASSERT_TRUE(dialed) << dialed.error().message;
  EXPECT_EQ(b->ConnectednessOf(a->ID()), Connectedness::Limited);
  // Connect returns on b's side; a may register the connection later, so its state is polled.
  ASSERT_TRUE(Eventually([&] { return a->ConnectednessOf(b->ID()) == Connectedness::Limited; }, 10s));
  EXPECT_EQ(echoLine(b, a->ID(), true), "{\"via\":\"relay\"}\n");
  EXPECT_EQ(echoLine(a, b->ID(), true), "{\"via\":\"relay\"}\n");
}

TEST_F(JsRelayTest, OurRelayJoinsTwoJsPeers) {
  auto r = makeHost();
  service = relay::Service::Start(r, relay::ServiceConfig{});
  const std::string relayAddr = r->Addrs()[0].ToString() + "/p2p/" + r->ID().ToBase58();

  JsPeer listener({"--relay-client", "--listen", relayAddr + "/p2p-circuit"});
  JsPeer dialer({"--relay-client"});
  // Exactly one: the listener reserves, the dialer is given no address to listen on.
  ASSERT_TRUE(Eventually([&] { return service->NumReservations() == 1; }, 15s));
  // The js side took our answer and voucher: it advertises the circuit.
  bool advertised = false;
  // Up to 50 tries with 100 ms between them, so about five seconds besides the calls themselves.
  for (int i = 0; i < 50 && !advertised; ++i) {
    auto addrs = listener.Call({{"cmd", "addrs"}});
    for (const auto& a : addrs.at("addrs").as_array())
      if (std::string_view(a.as_string()).find("/p2p-circuit") != std::string_view::npos) advertised = true;
    if (!advertised) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(advertised);

  auto reply = dialer.Call({{"cmd", "dial"}, {"addr", relayAddr + "/p2p-circuit/p2p/" + listener.peerId}}, 60s);
  ASSERT_EQ(reply.at("ok"), true) << json::serialize(reply);
  json::array lines;
  lines.emplace_back("{\"via\":\"korvel\"}");
  auto echoed = dialer.Call({{"cmd", "echo"}, {"peer", listener.peerId}, {"lines", lines}}, 60s);
  ASSERT_EQ(echoed.at("ok"), true) << json::serialize(echoed);
  EXPECT_EQ(echoed.at("lines"), json::value(lines));
  EXPECT_GE(service->NumCircuits(), 1u);

  auto conns = dialer.Call({{"cmd", "conns"}});
  // One entry must both name the listener and be marked limited; two entries with one property
  // each do not count.
  bool limitedCircuit = false;
  for (const auto& c : conns.at("conns").as_array())
    if (c.at("peer") == json::value(listener.peerId) && c.at("limited") == json::value(true)) limitedCircuit = true;
  EXPECT_TRUE(limitedCircuit) << json::serialize(conns);
}

}  // namespace
}  // namespace p2p
