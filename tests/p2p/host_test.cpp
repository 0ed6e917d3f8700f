// Two or more hosts of our own stack on loopback, in one process.
#include "p2p/host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <random>

#include "support/io_fixture.hpp"
#include "support/test_protocols.hpp"
#include "p2p/net/async_util.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing::IoThreads;

// References to the shared names, so the protocols the hosts serve and the ones requested here
// cannot drift apart.
const std::string& kEcho = testing::kEchoProtocol;
const std::string& kSink = testing::kSinkProtocol;
const std::string kAbort = "/test/abort/1.0.0";
// Protocol lists live outside coroutines: GCC 12 cannot compile braced lists
// inside them.
const std::vector<std::string> kEchoOnly = {testing::kEchoProtocol};
const std::vector<std::string> kSinkOnly = {testing::kSinkProtocol};
const std::vector<std::string> kAbortOnly = {kAbort};
// No test host serves the first name, so negotiation has to move on to the second.
const std::vector<std::string> kMissingThenEcho = {"/no/existe/1.0.0", testing::kEchoProtocol};
using testing::ReadAll;

// How two hosts reach each other: the transport they listen on, and the
// security protocols a dialer proposes over TCP.
struct Transport {
  // Becomes the suffix of the test name, where gtest accepts only letters, digits and underscores.
  std::string name;
  std::string listen;
  std::vector<std::string> security;  // empty: the default order
};
// Port 0 lets the system pick a free port, so tests must read the real address from the host after
// it is created.
const Transport kTcpNoise{"TcpNoise", "/ip4/127.0.0.1/tcp/0", {}};
const Transport kTcpTls{"TcpTls", "/ip4/127.0.0.1/tcp/0", {"/tls/1.0.0"}};
const Transport kQuic{"Quic", "/ip4/127.0.0.1/udp/0/quic-v1", {}};

// Hosts work on the threads of io while the test body runs on the gtest thread. The body therefore
// waits through io.Run, futures or polling, and counters touched by callbacks have to be atomic.
class HostTest : public ::testing::Test {
 protected:
  std::shared_ptr<Host> makeHost(std::string agent = "prueba/1.0") {
    HostOptions o;
    o.listenAddrs = {*Multiaddr::Parse(transport.listen)};
    o.swarm.security = transport.security;
    o.agentVersion = std::move(agent);
    auto h = Host::Create(io.ioc(), std::move(o));
    EXPECT_TRUE(h) << (h ? "" : h.error().message);
    // Every host made here serves the test protocols, so either end of a connection can be the one
    // that answers.
    testing::ServeTestProtocols(**h);
    // Keeps the host alive until TearDown even if the caller drops the pointer. The newest host is
    // at the back, which the connection manager test uses.
    hosts.push_back(*h);
    return *h;
  }
  PeerAddrs addrsOf(const std::shared_ptr<Host>& h) { return PeerAddrs{h->ID(), h->Addrs()}; }
  // The hosts are closed while the io threads still run, and the pause gives their closing work
  // time to finish before Stop.
  void TearDown() override {
    for (auto& h : hosts) h->Close();
    std::this_thread::sleep_for(50ms);
    io.Stop();
  }

  Transport transport = kTcpNoise;
  // Declared before hosts so that it is destroyed after them, since the hosts were created on its
  // io context.
  IoThreads io{2};
  std::vector<std::shared_ptr<Host>> hosts;
};

// The cases every transport must pass alike.
class HostOverEachTransport : public HostTest, public ::testing::WithParamInterface<Transport> {
 protected:
  // Set in the constructor, so it is in place before a test calls makeHost. Plain HostTest cases
  // keep the TCP with Noise default.
  HostOverEachTransport() { transport = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Transports, HostOverEachTransport, ::testing::Values(kTcpNoise, kTcpTls, kQuic),
                         [](const ::testing::TestParamInfo<Transport>& info) { return info.param.name; });

TEST_P(HostOverEachTransport, ConnectIdentifyAndPing) {
  auto a = makeHost("alfa/1.0");
  auto b = makeHost("beta/2.0");
  ASSERT_TRUE(io.Run(a->Connect(addrsOf(b), 10s)));
  EXPECT_EQ(a->ConnectednessOf(b->ID()), Connectedness::Connected);

  // Identify runs by itself on each new connection, both ways.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Connect may return before identify is done, so this polls until both sides know the other's
  // agent. On a timeout the loop just ends and the checks below fail.
  while ((a->Peerstore().AgentVersion(b->ID()).empty() || b->Peerstore().AgentVersion(a->ID()).empty()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(a->Peerstore().AgentVersion(b->ID()), "beta/2.0");
  EXPECT_EQ(b->Peerstore().AgentVersion(a->ID()), "alfa/1.0");
  EXPECT_TRUE(a->Peerstore().SupportsProtocol(b->ID(), kEcho));
  EXPECT_TRUE(a->Peerstore().SupportsProtocol(b->ID(), "/ipfs/ping/1.0.0"));
  auto bAddrs = a->Peerstore().Addrs(b->ID());
  EXPECT_NE(std::find(bAddrs.begin(), bAddrs.end(), b->ListenAddrs()[0]), bAddrs.end());

  auto rtt = io.Run(a->Ping(b->ID(), 5s));
  ASSERT_TRUE(rtt) << rtt.error().message;
  EXPECT_LT(*rtt, std::chrono::seconds(1));
}

TEST_F(HostTest, DialsOverIPv6AndFallsBackAcrossAddresses) {
  HostOptions o;
  o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"), *Multiaddr::Parse("/ip6/::1/tcp/0")};
  auto b = *Host::Create(io.ioc(), std::move(o));
  hosts.push_back(b);
  auto a = makeHost();
  Multiaddr v6;
  // Looks for the address by its first component and does not rely on the order in which the host
  // lists them.
  for (const auto& addr : b->ListenAddrs())
    if (addr.Components()[0].protocol == Multiaddr::Protocol::Ip6) v6 = addr;
  ASSERT_FALSE(v6.Empty());
  // A dead address first: the dial moves on to the next one.
  auto dead = *Multiaddr::Parse("/ip4/127.0.0.1/tcp/1");
  ASSERT_TRUE(io.Run(a->Connect(PeerAddrs{b->ID(), {dead, v6}}, 10s)));
  auto conns = a->Network().Connections(b->ID());
  // The failed attempt must leave no connection behind, and remoteAddr shows which address was
  // used.
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]->remoteAddr, v6);
}

TEST_P(HostOverEachTransport, WrongPeerIdIsRefused) {
  auto a = makeHost();
  auto b = makeHost();
  auto c = makeHost();
  // c's ID at b's address: the handshake proves someone else answers.
  auto r = io.Run(a->Connect(PeerAddrs{c->ID(), b->Addrs()}, 10s));
  ASSERT_FALSE(r);
  // Nothing may be kept under the ID that was asked for, nor under the one that actually answered.
  EXPECT_EQ(a->ConnectednessOf(c->ID()), Connectedness::NotConnected);
  EXPECT_EQ(a->ConnectednessOf(b->ID()), Connectedness::NotConnected);
}

TEST_P(HostOverEachTransport, ConcurrentDialsShareOneConnection) {
  auto a = makeHost();
  auto b = makeHost();
  // Dial takes only a peer ID, so the addresses have to be in the peerstore beforehand.
  a->Peerstore().AddAddrs(b->ID(), b->Addrs(), net::kTempAddrTTL);
  std::vector<std::future<bool>> dials;
  // Each dial gets a strand of its own, so the ten can overlap on the io threads. All have to
  // succeed, though only one connection may result.
  for (int i = 0; i < 10; ++i)
    dials.push_back(asio::co_spawn(
        asio::make_strand(io.ioc()),
        [&]() -> asio::awaitable<bool> {
          auto conn = co_await a->Network().Dial(b->ID(), 10s);
          co_return conn.has_value();
        },
        asio::use_future));
  for (auto& d : dials) {
    // Waiting with a limit first turns a stuck dial into a failure, where get alone would block
    // for good.
    ASSERT_EQ(d.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(d.get());
  }
  EXPECT_EQ(a->Network().Connections(b->ID()).size(), 1u);
}

TEST_P(HostOverEachTransport, EchoManyConcurrentStreams) {
  auto a = makeHost();
  auto b = makeHost();
  ASSERT_TRUE(io.Run(a->Connect(addrsOf(b), 10s)));
  constexpr int kStreams = 100;
  std::atomic<int> good = 0;
  std::vector<std::future<void>> futures;
  for (int i = 0; i < kStreams; ++i) {
    futures.push_back(asio::co_spawn(
        asio::make_strand(io.ioc()),
        [&, i]() -> asio::awaitable<void> {
          auto s = co_await a->NewStream(b->ID(), kMissingThenEcho, 20s);
          if (!s) co_return;
          // The number makes each line unique (stream 5 sends {"n":5}), so bytes delivered to the
          // wrong stream would show.
          std::string line = "{\"n\":" + std::to_string(i) + "}\n";
          co_await s->stream->Write(asio::buffer(line));
          // Ends only our sending half. The echo side sees the end of input and can finish, which
          // lets ReadAll return.
          co_await s->stream->CloseWrite();
          const std::string back = co_await ReadAll(*s->stream);
          // A stream that fails at any step is not counted, so a single failure leaves good below
          // kStreams.
          if (back == line && s->protocol == kEcho) ++good;
        },
        asio::use_future));
  }
  for (auto& f : futures) ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(good, kStreams);
}

TEST_P(HostOverEachTransport, LargeTransferArrivesWhole) {
  auto a = makeHost();
  auto b = makeHost();
  ASSERT_TRUE(io.Run(a->Connect(addrsOf(b), 10s)));
  // 64 MiB, or 67108864 bytes.
  constexpr std::size_t kBytes = 64u << 20;
  std::vector<std::uint8_t> data(kBytes);
  // The fixed seed gives the same data on each run, and as the data does not repeat in a simple
  // pattern, lost or swapped chunks change the hash.
  std::mt19937_64 rng(7);
  for (auto& x : data) x = static_cast<std::uint8_t>(rng());
  testing::Sha256Stream hash;
  hash.Update(data.data(), data.size());
  const std::string digest = hash.HexDigest();
  // The lambda is called at once and its captures live in the temporary closure. That is sound
  // because the closure lasts until io.Run has returned.
  auto answer = io.Run([&]() -> asio::awaitable<std::string> {
    auto s = co_await a->NewStream(b->ID(), kSinkOnly, 10s);
    if (!s) co_return "no stream: " + s.error().message;
    const auto writeEc = co_await s->stream->Write(asio::buffer(data));
    if (writeEc) co_return "write failed";
    co_await s->stream->CloseWrite();
    co_return co_await ReadAll(*s->stream);
  }());
  // The sink's answer is compared as literal text, so the field order and the final newline
  // matter.
  EXPECT_EQ(answer, "{\"bytes\":" + std::to_string(kBytes) + ",\"sha256\":\"" + digest + "\"}\n");
}

TEST_P(HostOverEachTransport, RemoteResetEndsOnlyThatStream) {
  auto a = makeHost();
  auto b = makeHost();
  b->SetStreamHandler(kAbort, [](net::IncomingStream in) -> asio::awaitable<void> {
    // A reset discards what the other side has not read yet, so wait until
    // the opener has finished negotiating before resetting.
    char go = 0;
    const auto ec = co_await p2p::ReadExactly(*in.stream, asio::buffer(&go, 1));
    if (ec) co_return;
    // The reset may overtake these bytes, so the opener can see all, some or none of them.
    co_await in.stream->Write(asio::buffer(std::string("parcial")));
    in.stream->Reset();
  });
  ASSERT_TRUE(io.Run(a->Connect(addrsOf(b), 10s)));
  auto result = io.Run([&]() -> asio::awaitable<std::string> {
    auto s = co_await a->NewStream(b->ID(), kAbortOnly, 10s);
    if (!s) co_return "no stream";
    // This byte is the signal the handler waits for. It is sent after NewStream has returned, when
    // negotiation is over.
    const auto sent = co_await s->stream->Write(asio::buffer(std::string("!")));
    if (sent) co_return "write failed";
    std::vector<char> buf(1024);
    std::string got;
    while (true) {
      auto [ec, n] = co_await s->stream->ReadSome(asio::buffer(buf));
      // The part after the bar tells a clean end from a reset.
      if (ec) co_return got + "|" + (ec == asio::error::eof ? "eof" : "error");
      got.append(buf.data(), n);
    }
  }());
  ASSERT_NE(result.find("|"), std::string::npos) << result;
  // Only the ending is fixed: "parcial|error" and "|error" both pass.
  EXPECT_EQ(result.substr(result.find("|")), "|error");
  // The connection itself still works.
  EXPECT_TRUE(io.Run(a->Ping(b->ID(), 5s)));
}

// Garbage at any point of the handshake costs the sender its own connection
// and nothing else.
TEST_F(HostTest, GarbageDuringHandshakeHarmsOnlyItsConnection) {
  auto a = makeHost();
  auto b = makeHost();
  auto target = *b->ListenAddrs()[0].ToTcpEndpoint();
  // The leading bytes are multistream lengths that count the newline: 0x13 is 19 for
  // "/multistream/1.0.0" and 0x07 is 7 for "/noise".
  const std::vector<std::string> garbage = {
      std::string(64, '\xff'),                          // not multistream at all
      std::string("\x13/multistream/1.0.0\n\x07/noise\n") + std::string(70000, 'x'),  // then no Noise
      std::string("\x13/multistream/1.0.0\n\x07/noise\n\x00\x20") + std::string(32, '\0'),  // low-order key
  };
  for (const auto& bytes : garbage) {
    auto closed = io.Run([&]() -> asio::awaitable<bool> {
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] = co_await s.async_connect(target, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      // The host must end this connection by itself.
      std::vector<char> sink(4096);
      while (true) {
        auto [readEc, n] = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        // Any error counts as closed, be it a clean end or a reset. Data the host sends before
        // that is read and dropped.
        if (readEc) co_return true;
      }
    }(), std::chrono::seconds(30));
    EXPECT_TRUE(closed);
  }
  ASSERT_TRUE(io.Run(a->Connect(addrsOf(b), 10s)));
  EXPECT_TRUE(io.Run(a->Ping(b->ID(), 5s)));
  // Only the connection from a may be left, none of those that sent garbage.
  EXPECT_TRUE(b->Network().AllConnections().size() == 1u);
}

TEST_F(HostTest, SilentConnectionIsDroppedAtTheHandshakeDeadline) {
  HostOptions o;
  o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  // Shortened so that the test need not wait for the default.
  o.swarm.handshakeTimeout = 1s;
  auto b = *Host::Create(io.ioc(), std::move(o));
  hosts.push_back(b);
  auto target = *b->ListenAddrs()[0].ToTcpEndpoint();
  auto start = std::chrono::steady_clock::now();
  bool closed = io.Run([&]() -> asio::awaitable<bool> {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    char byte;
    auto [readEc, n] = co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    // The listener's multistream header may come first; then the close.
    while (!readEc) std::tie(readEc, n) = co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    co_return true;
  }());
  EXPECT_TRUE(closed);
  // Far looser than the one-second deadline, to leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_P(HostOverEachTransport, NotificationsOnConnectAndDisconnect) {
  auto a = makeHost();
  auto b = makeHost();
  std::atomic<int> connected = 0, disconnected = 0;
  // The comparison adds 1 only when the remote is a. Registered before Connect, so the event
  // cannot be missed.
  b->Notify(net::Notifiee{.connected = [&](const net::ConnectionPtr& c) { connected += c->remote == a->ID(); },
                          .disconnected = [&](const net::ConnectionPtr&) { ++disconnected; }});
  ASSERT_TRUE(io.Run(a->Connect(addrsOf(b), 10s)));
  // Both waiting loops share this one deadline.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (connected == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // The side that closes is a while the counters belong to b, so b has to notice a close made by
  // the other end.
  a->Network().ClosePeer(b->ID());
  while (disconnected == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(b->ConnectednessOf(a->ID()), Connectedness::NotConnected);
}

TEST_P(HostOverEachTransport, BusyPortSaysAddressAlreadyInUse) {
  auto a = makeHost();
  HostOptions o;
  // The port a really got, on the same transport, so the second bind is sure to collide.
  o.listenAddrs = {a->ListenAddrs()[0]};
  auto clash = Host::Create(io.ioc(), std::move(o));
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().message.find("address already in use"), std::string::npos) << clash.error().message;
}

// With QUIC and TCP addresses both, the dial goes over QUIC; a QUIC address
// that never answers costs only the head start before TCP gets its turn.
// Either way the peers end with one connection.
TEST_F(HostTest, PrefersQuicAndFallsBackToTcp) {
  HostOptions o;
  o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"), *Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1")};
  auto b = *Host::Create(io.ioc(), std::move(o));
  hosts.push_back(b);
  auto listened = b->ListenAddrs();
  ASSERT_EQ(listened.size(), 2u);
  // The order of ListenAddrs is not assumed, so each address is picked by its kind.
  const Multiaddr tcp = listened[0].IsQuic() ? listened[1] : listened[0];
  const Multiaddr quic = listened[0].IsQuic() ? listened[0] : listened[1];

  auto a = makeHost();
  // TCP is listed first, so ending up on QUIC shows a preference of the dialer and not just the
  // order given.
  ASSERT_TRUE(io.Run(a->Connect(PeerAddrs{b->ID(), {tcp, quic}}, 10s)));
  std::this_thread::sleep_for(500ms);  // a second transport's connection would be in by now
  auto conns = a->Network().Connections(b->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]->remoteAddr, quic);

  // A silent UDP port (bound, never answering) in place of b's QUIC.
  asio::ip::udp::socket silent(io.ioc(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The socket stays open, so the system accepts the packets and reports no unreachable port. The
  // QUIC attempt therefore gets silence and not a quick error.
  const auto dead = Multiaddr::FromQuicEndpoint(silent.local_endpoint());
  auto c = makeHost();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(io.Run(c->Connect(PeerAddrs{b->ID(), {dead, tcp}}, 10s)));
  // Well under the 10 seconds Connect is allowed, which shows that TCP did not wait for the QUIC
  // attempt to time out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  conns = c->Network().Connections(b->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]->remoteAddr, tcp);
}

TEST_F(HostTest, ConnManagerTrimsAboveHighWater) {
  HostOptions o;
  o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  // With no grace period, connections opened a moment ago can be trimmed as well.
  o.connManager = net::ConnManagerConfig{.lowWater = 2, .highWater = 4, .gracePeriod = 0s};
  auto hub = *Host::Create(io.ioc(), std::move(o));
  hosts.push_back(hub);
  // Protection goes by peer ID, so it can be given before that peer connects. makeHost stored the
  // host at the back of hosts, where the next line picks it up.
  hub->ConnManager().Protect(makeHost()->ID(), "semilla");
  auto keep = hosts.back();
  ASSERT_TRUE(io.Run(keep->Connect(addrsOf(hub), 10s)));
  // Together with keep this makes six connections, two above the high mark of 4.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(io.Run(makeHost()->Connect(addrsOf(hub), 10s)));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The test allows for trimming that finishes after Connect returns, so it polls before checking.
  while (hub->ConnectedPeers().size() > 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_LE(hub->ConnectedPeers().size(), 4u);
  // keep connected first, so this shows that protection held and that the trim took others.
  EXPECT_EQ(hub->ConnectednessOf(keep->ID()), Connectedness::Connected);
}

}  // namespace
}  // namespace p2p
