// Our host against a js-libp2p peer over QUIC, whoever dials: ping,
// identify, echo, many streams and big transfers both ways, a reset stream,
// a dial that reaches someone else; and the js peer getting through while
// a few addresses hold the host's QUIC handshakes open.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host_streams.hpp"
#include "js_peer.hpp"
#include "p2p/net/quic/endpoint.hpp"
#include "support/eventually.hpp"
#include "support/io_fixture.hpp"
#include "support/test_protocols.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::IoThreads;
using testing::JsPeer;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

constexpr std::size_t kBigTransferBytes = 32u << 20;
constexpr int kConcurrentStreams = 100;
const std::string kQuicListen = "/ip4/127.0.0.1/udp/0/quic-v1";

// The first quic-v1 address of a list, or "" when there is none.
template <class Addrs>
std::string quicOf(const Addrs& addrs) {
  for (const auto& a : addrs) {
    std::string text(a);
    if (text.find("/quic-v1") != std::string::npos) return text;
  }
  return "";
}

// A host listening on QUIC alone and a js peer listening on TCP and QUIC.
class JsQuicFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions o;
    o.listenAddrs = {*Multiaddr::Parse(kQuicListen)};
    o.agentVersion = "korvel/0.1.0";
    auto h = Host::Create(io.ioc(), std::move(o));
    ASSERT_TRUE(h) << h.error().message;
    host = *h;
    testing::ServeTestProtocols(*host);
    ASSERT_FALSE(quicOf(js->addrs).empty()) << "js peer has no QUIC address";
  }
  void TearDown() override {
    js.reset();
    if (host) host->Close();
    std::this_thread::sleep_for(50ms);
    io.Stop();
  }

  PeerId jsId() { return *PeerId::Parse(js->peerId); }
  std::string ourId() { return host->ID().ToBase58(); }
  std::string ourQuicAddr() {
    std::vector<std::string> addrs;
    for (const auto& a : host->Addrs()) addrs.push_back(a.ToString());
    return quicOf(addrs);
  }
  // The js peer's QUIC address without its /p2p/ part.
  Multiaddr jsQuicAddr() { return Multiaddr::Parse(quicOf(js->addrs))->Decapsulate(Multiaddr::Protocol::P2p); }

  json::object jsCall(json::object cmd, std::chrono::seconds limit = 120s) {
    auto reply = js->Call(std::move(cmd), limit);
    EXPECT_EQ(reply.at("ok"), true) << json::serialize(reply);
    return reply;
  }
  void awaitIdentified() {
    Eventually([&] { return !host->Peerstore().AgentVersion(jsId()).empty(); }, 15s);
  }

  IoThreads io{2};
  std::shared_ptr<Host> host;
  std::unique_ptr<JsPeer> js = std::make_unique<JsPeer>(std::vector<std::string>{"--quic", "--agent", "js-quic/1.0"});
};

enum class Dialer { Us, Them };

class JsQuicTest : public JsQuicFixture, public ::testing::WithParamInterface<Dialer> {
 protected:
  void SetUp() override {
    JsQuicFixture::SetUp();
    if (HasFatalFailure()) return;
    if (GetParam() == Dialer::Us) {
      // Only the QUIC address: the js peer's TCP one must not be raced.
      auto r = io.Run(host->Connect(PeerAddrs{jsId(), {jsQuicAddr()}}, 15s));
      ASSERT_TRUE(r) << r.error().message;
    } else {
      const std::string ours = ourQuicAddr();
      ASSERT_FALSE(ours.empty());
      jsCall({{"cmd", "dial"}, {"addr", ours + "/p2p/" + ourId()}});
    }
    ASSERT_TRUE(Eventually([&] { return host->ConnectednessOf(jsId()) == Connectedness::Connected; }, 10s));
    // A QUIC client is done with its handshake a flight before the server:
    // js may not have our connection yet when our dial returns.
    const std::string us = ourId();
    ASSERT_TRUE(js->WaitForEvent(
        [&](const json::object& e) { return e.at("event") == "connect" && e.at("peer") == us.c_str(); }, 10s));
    const auto conns = host->Network().Connections(jsId());
    ASSERT_FALSE(conns.empty());
    for (const auto& c : conns) EXPECT_TRUE(c->remoteAddr.IsQuic()) << c->remoteAddr.ToString();
  }
};

TEST_P(JsQuicTest, PingAndIdentifyBothWays) {
  auto rtt = io.Run(host->Ping(jsId(), 10s));
  ASSERT_TRUE(rtt) << rtt.error().message;
  EXPECT_GE(jsCall({{"cmd", "ping"}, {"peer", ourId()}}).at("rtt").to_number<double>(), 0.0);

  // What we learnt of them: agent, protocols, and their QUIC listen address.
  awaitIdentified();
  EXPECT_EQ(host->Peerstore().AgentVersion(jsId()), "js-quic/1.0");
  EXPECT_TRUE(host->Peerstore().SupportsProtocol(jsId(), testing::kEchoProtocol));
  const auto stored = host->Peerstore().Addrs(jsId());
  EXPECT_NE(std::find(stored.begin(), stored.end(), jsQuicAddr()), stored.end());

  // What they learnt of us, from a fresh exchange.
  auto id = jsCall({{"cmd", "identify"}, {"peer", ourId()}});
  EXPECT_EQ(id.at("agentVersion"), "korvel/0.1.0");
  const auto& protocols = id.at("protocols").as_array();
  EXPECT_NE(std::find(protocols.begin(), protocols.end(), json::value(testing::kSinkProtocol)), protocols.end());
  const auto& listen = id.at("listenAddrs").as_array();
  EXPECT_NE(std::find(listen.begin(), listen.end(), json::value(ourQuicAddr())), listen.end())
      << json::serialize(listen);
  ASSERT_TRUE(id.at("observedAddr").is_string());
  EXPECT_NE(id.at("observedAddr").as_string().find("/quic-v1"), json::string::npos) << json::serialize(id);
}

TEST_P(JsQuicTest, EchoBothWays) {
  const std::string lines = "{\"a\":1}\n{\"texto\":\"ñandú <>&\"}\n" + std::string(100000, 'x') + "\n";
  EXPECT_EQ(testing::EchoFrom(io, *host, jsId(), lines), lines);
  auto back = jsCall({{"cmd", "echo"}, {"peer", ourId()}, {"lines", json::array{"{\"b\":2}", "x"}}});
  EXPECT_EQ(back.at("lines"), (json::array{"{\"b\":2}", "x"}));
}

TEST_P(JsQuicTest, HundredConcurrentStreamsBothWays) {
  auto theirs = jsCall({{"cmd", "streams"}, {"peer", ourId()}, {"count", kConcurrentStreams}});
  EXPECT_EQ(theirs.at("count"), kConcurrentStreams);
  EXPECT_EQ(testing::ConcurrentEchoes(io, *host, jsId(), kConcurrentStreams), kConcurrentStreams);
}

TEST_P(JsQuicTest, LargeTransfersWithHashCheckBothWays) {
  const std::string digest = testing::PatternDigest(kBigTransferBytes);
  const auto sunk = json::parse(testing::SendToSink(io, *host, jsId(), kBigTransferBytes));
  EXPECT_EQ(sunk.at("bytes").to_number<std::size_t>(), kBigTransferBytes);
  EXPECT_EQ(sunk.at("sha256").as_string(), digest);
  EXPECT_EQ(testing::FetchFromSource(io, *host, jsId(), kBigTransferBytes),
            std::to_string(kBigTransferBytes) + " " + digest);

  for (const char* cmd : {"send", "fetch"}) {
    auto r = jsCall({{"cmd", cmd}, {"peer", ourId()}, {"bytes", kBigTransferBytes}}, 180s);
    EXPECT_EQ(r.at("match"), true) << cmd << " " << json::serialize(r);
  }
}

TEST_P(JsQuicTest, AResetStreamEndsInAnErrorAndTheConnectionStays) {
  EXPECT_EQ(testing::ReadUntilAbort(io, *host, jsId()), "4096 error");
  // js reads a QUIC reset as a plain end of stream, and a reset may drop
  // bytes in flight: its side can only show that the stream ended.
  auto r = jsCall({{"cmd", "abort"}, {"peer", ourId()}});
  EXPECT_LE(r.at("bytes").to_number<int>(), 4096);
  EXPECT_TRUE(io.Run(host->Ping(jsId(), 10s)));
  EXPECT_EQ(testing::EchoFrom(io, *host, jsId(), "sigue\n"), "sigue\n");
}

INSTANTIATE_TEST_SUITE_P(Dialers, JsQuicTest, ::testing::Values(Dialer::Us, Dialer::Them),
                         [](const auto& info) { return info.param == Dialer::Us ? "WeDial" : "TheyDial"; });

// Over QUIC the peer's id comes from its certificate, so an address paired
// with the wrong id must fail on either side and leave no connection.
TEST_F(JsQuicFixture, ADialThatReachesSomeoneElseFailsBothWays) {
  const PeerId stranger = PeerId::FromPublicKey(crypto::PrivateKey::GenerateEd25519().Public());
  auto ours = io.Run(host->Connect(PeerAddrs{stranger, {jsQuicAddr()}}, 10s));
  EXPECT_FALSE(ours);
  EXPECT_EQ(host->ConnectednessOf(jsId()), Connectedness::NotConnected);

  auto theirs = js->Call({{"cmd", "dial"}, {"addr", ourQuicAddr() + "/p2p/" + stranger.ToBase58()}});
  EXPECT_EQ(theirs.at("ok"), false) << json::serialize(theirs);
  EXPECT_TRUE(jsCall({{"cmd", "conns"}}).at("conns").as_array().empty());
  EXPECT_TRUE(Eventually([&] { return host->ConnectednessOf(jsId()) == Connectedness::NotConnected; }, 5s));

  // The right id still gets through afterwards.
  auto r = io.Run(host->Connect(PeerAddrs{jsId(), {jsQuicAddr()}}, 15s));
  EXPECT_TRUE(r) << r.error().message;
}

// ---- Handshakes held open from a few addresses.

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr int kFloodAddresses = 8;  // 127.0.0.2 to 127.0.0.9
const net::quic::QuicConfig kHostQuic{};
// More clients per address than the host lets one address have pending,
// so some are always turned away.
constexpr int kSparePerAddress = 8;
const int kClientsPerAddress = static_cast<int>(kHostQuic.maxPendingPerAddress) + kSparePerAddress;
// A client that the host has not answered by then was turned away.
constexpr auto kAnswerWithin = 2s;
// A held handshake is let go just before the host would drop it, so that
// what the flood counts as held the host still holds.
const auto kHoldFor = kHostQuic.handshakeTimeout - 1s;
constexpr auto kReconnectAfter = 250ms;
constexpr auto kCheckEvery = 100ms;
// Every client gives up by itself after this long or this many tries,
// whatever happens to the test.
constexpr auto kFloodLimit = 120s;
constexpr int kMaxTriesPerClient = 1000;
// Handshake datagrams stay under 1500 bytes.
constexpr std::size_t kDatagramBytes = 4096;

// One client's path to the host: the client speaks to front, and the host
// sees back, bound on a flood address. Whatever the host sends goes
// through; of the client's packets only those before the host's first
// handshake packet do (its Initial, and its Initial again after a Retry).
// The handshake the host admitted thus never finishes.
class StallingRelay : public std::enable_shared_from_this<StallingRelay> {
 public:
  StallingRelay(asio::any_io_executor ex, udp::endpoint host) : front_(ex), back_(ex), host_(host) {}

  ErrorCode Open(const asio::ip::address& source) {
    ErrorCode ec;
    front_.open(udp::v4(), ec);
    if (!ec) front_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
    if (!ec) back_.open(udp::v4(), ec);
    if (!ec) back_.bind(udp::endpoint(source, 0), ec);
    return ec;
  }
  // Runs on the executor it was made with, as its owner must.
  void Start() {
    asio::co_spawn(front_.get_executor(), clientToHost(shared_from_this()), asio::detached);
    asio::co_spawn(back_.get_executor(), hostToClient(shared_from_this()), asio::detached);
  }
  void Stop() {
    ErrorCode ec;
    front_.close(ec);
    back_.close(ec);
  }
  udp::endpoint Front() const {
    ErrorCode ec;
    return front_.local_endpoint(ec);
  }
  bool Answered() const { return answered_; }

 private:
  asio::awaitable<void> clientToHost([[maybe_unused]] std::shared_ptr<StallingRelay> self) {
    std::vector<std::uint8_t> buf(kDatagramBytes);
    udp::endpoint from;
    while (front_.is_open()) {
      auto [ec, n] = co_await front_.async_receive_from(asio::buffer(buf), from, kUse);
      if (ec == asio::error::operation_aborted || !front_.is_open()) co_return;
      if (ec) continue;
      client_ = from;
      if (answered_) continue;
      co_await back_.async_send_to(asio::buffer(buf.data(), n), host_, kUse);
    }
  }
  asio::awaitable<void> hostToClient([[maybe_unused]] std::shared_ptr<StallingRelay> self) {
    std::vector<std::uint8_t> buf(kDatagramBytes);
    udp::endpoint from;
    while (back_.is_open()) {
      auto [ec, n] = co_await back_.async_receive_from(asio::buffer(buf), from, kUse);
      if (ec == asio::error::operation_aborted || !back_.is_open()) co_return;
      if (ec || n == 0) continue;
      // Long header type 3 is a Retry; anything else means a handshake began.
      if ((buf[0] & 0xf0) != 0xf0) answered_ = true;
      if (client_) co_await front_.async_send_to(asio::buffer(buf.data(), n), *client_, kUse);
    }
  }

  udp::socket front_;
  udp::socket back_;
  const udp::endpoint host_;
  std::optional<udp::endpoint> client_;
  bool answered_ = false;
};

// Real QUIC clients from the flood addresses whose handshakes stall after
// the host's answer, each trying again once the host lets go.
class HandshakeFlood {
 public:
  void Start(asio::io_context& ioc, udp::endpoint host, PeerId hostId) {
    auto client = net::quic::Endpoint::Open(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                            crypto::PrivateKey::GenerateEd25519(), false);
    ASSERT_TRUE(client) << client.error().message;
    client_ = *client;
    const auto deadline = Clock::now() + kFloodLimit;
    for (int a = 0; a < kFloodAddresses; ++a)
      for (int i = 0; i < kClientsPerAddress; ++i) {
        const auto source = asio::ip::make_address("127.0.0." + std::to_string(2 + a));
        clients_.push_back(
            asio::co_spawn(asio::make_strand(ioc), run(source, host, hostId, deadline, i), asio::use_future));
      }
  }
  void Stop() {
    stop_ = true;
    for (auto& c : clients_) c.wait_for(15s);
    if (client_) client_->Close();
  }
  // Handshakes the host answered and, as far as the flood knows, still holds.
  int Held() const { return held_; }
  int TurnedAway() const { return turnedAway_; }

 private:
  asio::awaitable<void> run(asio::ip::address source, udp::endpoint host, PeerId hostId, Clock::time_point deadline,
                            int index) {
    auto ex = co_await asio::this_coro::executor;
    // Spread out, so that the clients do not all let go at once.
    asio::steady_timer start(ex, index * kReconnectAfter / 4);
    co_await start.async_wait(kUse);
    const std::optional<PeerId> expected = hostId;
    for (int n = 0; n < kMaxTriesPerClient && !stop_ && Clock::now() < deadline; ++n) {
      auto relay = std::make_shared<StallingRelay>(ex, host);
      if (relay->Open(source)) co_return;
      relay->Start();
      const auto began = Clock::now();
      auto dialed = co_await client_->Dial(relay->Front(), expected, kAnswerWithin);
      if (relay->Answered()) {
        ++held_;
        // The host pushed this one out (it tells the client) or it is time.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        if (dialed) dialed->conn->OnClosed([ended] { *ended = true; });
        asio::steady_timer tick(ex);
        while (!stop_ && !*ended && Clock::now() - began < kHoldFor) {
          tick.expires_after(kCheckEvery);
          co_await tick.async_wait(kUse);
        }
        --held_;
      } else {
        ++turnedAway_;
      }
      if (dialed) dialed->conn->Close();
      relay->Stop();
      asio::steady_timer pause(ex, kReconnectAfter);
      co_await pause.async_wait(kUse);
    }
  }

  std::shared_ptr<net::quic::Endpoint> client_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> held_ = 0;
  std::atomic<int> turnedAway_ = 0;
  std::vector<std::future<void>> clients_;
};

class JsQuicAdmissionTest : public JsQuicFixture {
 protected:
  void TearDown() override {
    flood.Stop();
    JsQuicFixture::TearDown();
  }
  HandshakeFlood flood;
};

TEST_F(JsQuicAdmissionTest, PeerPingsIdentifiesAndEchoesThroughHeldHandshakes) {
  const int room = static_cast<int>(kHostQuic.maxPendingHandshakes);
  auto target = host->ListenAddrs()[0].ToQuicEndpoint();
  ASSERT_TRUE(target);
  flood.Start(io.ioc(), *target, host->ID());
  // The flood holds (nearly) all the room the host has, and more of it is
  // turned away.
  ASSERT_TRUE(Eventually([&] { return flood.Held() >= room - kFloodAddresses; }, 30s)) << flood.Held();
  ASSERT_TRUE(Eventually([&] { return flood.TurnedAway() >= kFloodAddresses * kSparePerAddress; }, 30s))
      << flood.TurnedAway();

  const std::string us = ourId();
  auto call = [&](json::object cmd) {
    cmd["timeoutMs"] = 20000;
    auto reply = js->Call(std::move(cmd), 60s);
    EXPECT_EQ(reply.at("ok"), true) << json::serialize(reply);
    return reply;
  };
  call({{"cmd", "dial"}, {"addr", ourQuicAddr() + "/p2p/" + us}});
  EXPECT_GE(call({{"cmd", "ping"}, {"peer", us}}).at("rtt").to_number<double>(), 0.0);
  EXPECT_EQ(call({{"cmd", "identify"}, {"peer", us}}).at("agentVersion"), "korvel/0.1.0");
  const json::array lines = {"hola", "{\"n\":1}"};
  EXPECT_EQ(call({{"cmd", "echo"}, {"peer", us}, {"lines", lines}}).at("lines"), lines);

  EXPECT_EQ(host->ConnectednessOf(jsId()), Connectedness::Connected);
  // The flood went on all along.
  EXPECT_GE(flood.Held(), room / 2);
}

}  // namespace
}  // namespace p2p
