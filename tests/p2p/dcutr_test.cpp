// Hole punching between loopback hosts. The relayed connection is made by
// hand: an in-memory pipe upgraded on both ends and handed to each swarm as
// a limited connection, inbound on the side that drives the upgrade.
#include "p2p/protocols/dcutr/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "p2p/net/length_prefixed.hpp"
#include "p2p/net/memory_pipe.hpp"
#include "support/eventually.hpp"
#include "support/io_fixture.hpp"
#include "support/test_protocols.hpp"

namespace p2p::dcutr {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::IoThreads;

const std::vector<std::string> kEchoOnly = {testing::kEchoProtocol};

// The parse result is dereferenced unchecked, so pass well-formed literals only.
Multiaddr addr(std::string_view text) { return *Multiaddr::Parse(text); }

// ---- codec ----

TEST(DcutrMessage, RoundTripsConnectAndSync) {
  Message connect;
  connect.type = MessageType::Connect;
  // Mixing IPv4, IPv6 and QUIC gives entries of different lengths, so the round trip also
  // exercises the length prefixes.
  connect.addrs = {addr("/ip4/198.51.100.7/tcp/4001"), addr("/ip6/2001:db8::1/tcp/4001"),
                   addr("/ip4/198.51.100.7/udp/4001/quic-v1")};
  auto decoded = DecodeMessage(EncodeMessage(connect));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, connect);

  Message sync;
  sync.type = MessageType::Sync;
  // A SYNC carries no addresses here, so this covers a message made of the type field alone.
  decoded = DecodeMessage(EncodeMessage(sync));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, sync);
}

// Field 1 (type) as a varint, then field 2 entries as given.
Bytes wire(std::optional<std::uint32_t> type, const std::vector<Bytes>& addrs) {
  Bytes out;
  // Base-128 varint, low seven bits first, with the top bit set on each byte but the last. 100 is
  // below 0x80 and becomes the single byte 0x64; 200 becomes 0xc8 0x01, since 200 >> 7 leaves 1.
  auto varint = [&](std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  };
  if (type) {
    // A protobuf tag is the field number shifted left by three, plus the wire type: field 1 as a
    // varint gives 0x08, and field 2 as length-delimited gives 0x12 below.
    out.push_back(0x08);
    varint(*type);
  }
  // Entries are copied unchecked, so a case can pass malformed, oversized or too many addresses
  // that the real encoder would not produce.
  for (const auto& a : addrs) {
    out.push_back(0x12);
    varint(a.size());
    out.insert(out.end(), a.begin(), a.end());
  }
  return out;
}

TEST(DcutrMessage, RefusesWhatBreaksTheBounds) {
  const Bytes tcp = addr("/ip4/198.51.100.7/tcp/4001").Bytes();
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    // Compared only when decoding succeeds, so refused rows just carry 0.
    std::size_t addrs;
  };
  // The limit rows go one past the bound, by a byte or by an entry. In the last row each 8-byte
  // entry takes 10 bytes on the wire with its tag and length, so kMaxMessageBytes / 8 of them come
  // to about 1.25 times the message limit.
  const std::vector<Case> cases = {
      {"connect", wire(100, {tcp}), true, 1},
      {"no type", wire(std::nullopt, {tcp}), false, 0},
      {"unknown type", wire(200, {tcp}), false, 0},
      {"not protobuf", Bytes{0xff, 0xff, 0xff}, false, 0},
      {"unknown protocol dropped", wire(100, {Bytes{0xef, 0x7f, 0x01}, tcp}), true, 1},
      {"address too long", wire(100, {Bytes(kMaxAddrBytes + 1, 0x04)}), false, 0},
      {"too many addresses", wire(100, std::vector<Bytes>(kMaxAddrs + 1, tcp)), false, 0},
      {"message too large", wire(100, std::vector<Bytes>(kMaxMessageBytes / 8, Bytes(8, 0))), false, 0},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessage(c.input);
    EXPECT_EQ(m.has_value(), c.ok) << c.name;
    // A refused message has no value to look into, and the loop must still reach the remaining
    // rows.
    if (m) {
      EXPECT_EQ(m->addrs.size(), c.addrs) << c.name;
    }
  }
}

TEST(DcutrMessage, EncodingStaysWithinTheBounds) {
  Message m;
  m.type = MessageType::Connect;
  // The decimal suffix is read as hex by the address parser (10 becomes 0x10), but the 200
  // addresses still differ. The final check needs 200 to be above kMaxAddrs: the encoder then has
  // to drop the surplus itself, because the decoder refuses a message with too many entries.
  for (int i = 0; i < 200; ++i)
    m.addrs.push_back(addr("/ip6/2001:db8::" + std::to_string(i + 1) + "/tcp/" + std::to_string(4000 + i)));
  const Bytes encoded = EncodeMessage(m);
  EXPECT_LE(encoded.size(), kMaxMessageBytes);
  auto decoded = DecodeMessage(encoded);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->addrs.size(), kMaxAddrs);
}

// ---- service ----

// co_spawn wants a default-constructible result.
asio::awaitable<std::optional<net::UpgradedConn>> optional(asio::awaitable<Result<net::UpgradedConn>> op) {
  auto r = co_await std::move(op);
  // The error is dropped here, so relayed() can tell that an end is missing but not why.
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

// Fixture that owns the threads, hosts and services of a test. Services report through onResult
// into one shared list, and the tests poll copies of it with outcomesOf() because punches finish
// on their own time.
class DcutrTest : public ::testing::Test {
 protected:
  std::shared_ptr<Host> makeHost() {
    HostOptions o;
    o.listenAddrs = {addr("/ip4/127.0.0.1/tcp/0")};
    // Without NATs both sides dialling from their listen ports on one machine
    // would share one address pair, and a SYN that reaches the other's
    // listener leaves two responders waiting for each other. From ephemeral
    // ports the peer's dial to our listener wins every time.
    o.swarm.reusePort = false;
    auto h = Host::Create(io.ioc(), std::move(o));
    EXPECT_TRUE(h) << (h ? "" : h.error().message);
    testing::ServeTestProtocols(**h);
    // Kept so that TearDown closes it even when a test stops early at a failed assertion.
    hosts.push_back(*h);
    return *h;
  }

  ServiceConfig config() {
    ServiceConfig c;
    c.allowLoopback = true;
    c.unilateral = false;
    c.dialTimeout = 2s;
    c.streamTimeout = 3s;
    c.retryPause = 50ms;
    c.relayGrace = 300ms;
    c.onResult = [this](const Outcome& o) {
      // The callback can run on an io thread while the test thread reads the list. It also
      // captures the fixture, which is why services are closed in TearDown.
      std::lock_guard lock(mu);
      outcomes.push_back(o);
    };
    return c;
  }

  std::shared_ptr<Service> start(const std::shared_ptr<Host>& h, ServiceConfig c) {
    auto s = Service::Start(h, std::move(c));
    services.push_back(s);
    return s;
  }

  struct Relayed {
    // An end stays empty if its handshake failed or did not finish in time.
    std::optional<net::UpgradedConn> out, in;
  };
  // Both ends of a relayed connection, upgraded but not yet in the swarms.
  Relayed relayed(const std::shared_ptr<Host>& from, const std::shared_ptr<Host>& to) {
    // The pipe and both handshakes share one strand, so the two ends never run at the same moment
    // on the two io threads.
    auto strand = asio::make_strand(io.ioc());
    auto [outEnd, inEnd] = net::MakeMemoryPipe(strand);
    const mux::YamuxConfig muxConfig;  // the handshakes hold it by reference until they end below
    // Both handshakes are spawned before either is waited for: each needs the other's answers, so
    // waiting for the outbound one first would stall until the timeout.
    auto out =
        asio::co_spawn(strand, optional(net::UpgradeOutbound(std::move(outEnd), from->Identity(), to->ID(), muxConfig)),
                       asio::use_future);
    auto in = asio::co_spawn(strand, optional(net::UpgradeInbound(std::move(inEnd), to->Identity(), muxConfig)),
                             asio::use_future);
    Relayed r;
    if (out.wait_for(10s) == std::future_status::ready) r.out = out.get();
    if (in.wait_for(10s) == std::future_status::ready) r.in = in.get();
    EXPECT_TRUE(r.out && r.in);
    return r;
  }
  // Outbound at from, inbound (and so driving the upgrade) at to.
  void add(Relayed r, const std::shared_ptr<Host>& from, const std::shared_ptr<Host>& to) {
    ASSERT_TRUE(r.out && r.in);
    // Just a label for the connection, since the bytes travel through the memory pipe and nothing
    // has to listen at this address.
    const auto relay = addr("/ip4/192.0.2.1/tcp/4001/p2p-circuit");
    // The outbound end goes in first, so from already holds its side when adding the inbound end
    // sets off the upgrade at to.
    ASSERT_TRUE(from->Network().AddConnection(std::move(*r.out), relay, relay, net::Direction::Outbound, true));
    ASSERT_TRUE(to->Network().AddConnection(std::move(*r.in), relay, relay, net::Direction::Inbound, true));
  }
  void linkLimited(const std::shared_ptr<Host>& from, const std::shared_ptr<Host>& to) {
    add(relayed(from, to), from, to);
  }

  std::vector<Outcome> outcomesOf(const PeerId& peer, bool initiator) {
    // All services of a test write to the same list, so the peer and the role together identify
    // the reporter: after linkLimited(a, b), b's result is (a, true) and a's is (b, false). An
    // empty answer means no such punch has ended yet.
    std::lock_guard lock(mu);
    std::vector<Outcome> out;
    for (const auto& o : outcomes)
      if (o.peer == peer && o.initiator == initiator) out.push_back(o);
    return out;
  }

  static bool hasLimited(const std::shared_ptr<Host>& h, const PeerId& peer) {
    // Looks at the single connections because ConnectednessOf() already says Connected once a
    // direct one exists, even while the relayed one lives on.
    for (const auto& c : h->Network().Connections(peer))
      if (c->limited) return true;
    return false;
  }

  void TearDown() override {
    // Services close before the hosts they work on. The pause lets handlers already under way
    // finish while the fixture is intact, and only then do the threads stop.
    for (auto& s : services) s->Close();
    for (auto& h : hosts) h->Close();
    std::this_thread::sleep_for(50ms);
    io.Stop();
  }

  // Declared first and so destroyed last, after the hosts and services that run on it.
  IoThreads io{2};
  std::vector<std::shared_ptr<Host>> hosts;
  std::vector<std::shared_ptr<Service>> services;
  // Guards outcomes.
  std::mutex mu;
  std::vector<Outcome> outcomes;
};

TEST_F(DcutrTest, HolePunchReplacesTheRelayedConnection) {
  auto a = makeHost();
  auto b = makeHost();
  start(a, config());
  start(b, config());
  linkLimited(a, b);
  ASSERT_EQ(b->ConnectednessOf(a->ID()), Connectedness::Limited);

  ASSERT_TRUE(Eventually([&] { return !outcomesOf(a->ID(), true).empty(); }, 15s));
  const auto driven = outcomesOf(a->ID(), true).front();
  EXPECT_TRUE(driven.direct) << driven.error;
  EXPECT_EQ(driven.attempts, 1);
  // The responder reports separately and possibly later than the driver, so its result needs its
  // own wait.
  ASSERT_TRUE(Eventually([&] { return !outcomesOf(b->ID(), false).empty(); }, 10s));
  EXPECT_TRUE(outcomesOf(b->ID(), false).front().direct);
  EXPECT_EQ(a->ConnectednessOf(b->ID()), Connectedness::Connected);
  EXPECT_EQ(b->ConnectednessOf(a->ID()), Connectedness::Connected);

  // New streams take the direct connection, even where limited ones are allowed.
  auto opened = io.Run(b->NewStream(a->ID(), kEchoOnly, 5s, true));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_FALSE(opened->conn->limited);
  opened->stream->Reset();

  // After the grace period the relayed connection is gone on both ends.
  EXPECT_TRUE(Eventually([&] { return !hasLimited(a, b->ID()) && !hasLimited(b, a->ID()); }, 5s));
  EXPECT_EQ(a->ConnectednessOf(b->ID()), Connectedness::Connected);
}

TEST_F(DcutrTest, PublicAddressesAreDialledWithoutAnExchange) {
  auto a = makeHost();
  auto b = makeHost();
  std::atomic<int> exchanges = 0;
  // No service is started on a; this handler stands in its place and would count an attempted
  // exchange.
  a->SetStreamHandler(std::string(kProtocol), [&](net::IncomingStream in) -> asio::awaitable<void> {
    ++exchanges;
    in.stream->Reset();
    co_return;
  });
  auto c = config();
  c.unilateral = true;  // loopback counts as public here
  start(b, c);
  linkLimited(a, b);
  ASSERT_TRUE(Eventually([&] { return !outcomesOf(a->ID(), true).empty(); }, 15s));
  const auto o = outcomesOf(a->ID(), true).front();
  EXPECT_TRUE(o.direct) << o.error;
  // Attempts count the exchanges, so a direct dial that succeeds beforehand leaves 0.
  EXPECT_EQ(o.attempts, 0);
  EXPECT_EQ(exchanges.load(), 0);
  EXPECT_EQ(b->ConnectednessOf(a->ID()), Connectedness::Connected);
}

// The responder side played by hand: it reads CONNECT and answers as told.
asio::awaitable<void> answerWith(net::IncomingStream in, Bytes reply) {
  // An empty reply means reset the stream after reading CONNECT.
  auto connect = co_await ReadMessage(*in.stream);
  if (!connect || reply.empty()) {
    in.stream->Reset();
    co_return;
  }
  const auto ec = co_await net::WriteLengthPrefixed(*in.stream, reply);
  if (ec) co_return;
  // Waiting for a further message keeps the stream open while the driver handles the reply; what
  // arrives, or a read error, makes no difference.
  auto sync = co_await ReadMessage(*in.stream);
  (void)sync;
}

TEST_F(DcutrTest, BadAnswersFailCleanly) {
  Message empty;
  empty.type = MessageType::Connect;
  Message sync;
  sync.type = MessageType::Sync;
  Message unreachable;
  unreachable.type = MessageType::Connect;
  unreachable.addrs = {addr("/ip4/127.0.0.1/tcp/1")};
  struct Case {
    const char* name;
    Bytes reply;
    int attempts;  // protocol errors end at once; broken streams and failed dials are retried
  };
  // The rows with 3 attempts depend on the default of ServiceConfig, as config() leaves
  // maxAttempts unset.
  const std::vector<Case> cases = {
      {"no addresses", EncodeMessage(empty), 1},
      {"garbage", Bytes{0xde, 0xad, 0xbe, 0xef}, 1},
      {"sync instead of connect", EncodeMessage(sync), 1},
      {"reset", Bytes{}, 3},
      {"nobody at the address", EncodeMessage(unreachable), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh hosts have new peer IDs, so results of earlier cases in the shared list cannot match.
    auto a = makeHost();
    auto b = makeHost();
    a->SetStreamHandler(std::string(kProtocol),
                        [reply = c.reply](net::IncomingStream in) { return answerWith(std::move(in), reply); });
    auto fast = config();
    // Three failed dials then take at most about 0.9 s instead of 6 s.
    fast.dialTimeout = 300ms;
    auto service = start(b, fast);
    linkLimited(a, b);
    ASSERT_TRUE(Eventually([&] { return !outcomesOf(a->ID(), true).empty(); }, 20s));
    const auto o = outcomesOf(a->ID(), true).front();
    EXPECT_FALSE(o.direct);
    EXPECT_EQ(o.attempts, c.attempts);
    EXPECT_FALSE(o.error.empty());
    // Polled because the result may be reported shortly before the punch stops counting as active.
    EXPECT_TRUE(Eventually([&] { return service->Active() == 0; }));
    // The relayed connection stays usable.
    EXPECT_EQ(b->ConnectednessOf(a->ID()), Connectedness::Limited);
    auto opened = io.Run(b->NewStream(a->ID(), kEchoOnly, 5s, true));
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(opened->conn->limited);
    opened->stream->Reset();
  }
}

TEST_F(DcutrTest, ConcurrentRelayedConnectionsShareOnePunch) {
  auto a = makeHost();
  auto b = makeHost();
  start(a, config());
  start(b, config());
  // Both arrive while the first punch has barely started.
  auto first = relayed(a, b);
  auto second = relayed(a, b);
  // Both handshakes are done by now, so the two adds follow each other with almost no gap.
  add(std::move(first), a, b);
  add(std::move(second), a, b);
  ASSERT_TRUE(Eventually([&] { return !outcomesOf(a->ID(), true).empty(); }, 15s));
  EXPECT_TRUE(outcomesOf(a->ID(), true).front().direct);
  // Both relayed connections go after the grace period; no second punch ran.
  EXPECT_TRUE(Eventually([&] { return !hasLimited(a, b->ID()) && !hasLimited(b, a->ID()); }, 5s));
  // Leaves time for a wrongly started second punch to report before the counts are checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(outcomesOf(a->ID(), true).size(), 1u);
  EXPECT_EQ(outcomesOf(b->ID(), false).size(), 1u);
}

TEST_F(DcutrTest, GlobalCapTurnsAwayFurtherPunches) {
  auto b = makeHost();
  auto slow = makeHost();
  auto other = makeHost();
  // slow never answers CONNECT, so its punch holds the only slot until the
  // stream deadline.
  slow->SetStreamHandler(std::string(kProtocol), [](net::IncomingStream in) -> asio::awaitable<void> {
    // Ten seconds outlasts the 2 s stream timeout set below, so the driver's deadline ends the
    // punch. as_tuple returns a timer error as a value instead of throwing.
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    in.stream->Reset();
  });
  auto c = config();
  c.maxConcurrent = 1;
  c.streamTimeout = 2s;
  c.maxAttempts = 1;
  auto service = start(b, c);
  linkLimited(slow, b);
  // The slot must be seen taken before other is linked, or other's punch could get it first.
  ASSERT_TRUE(Eventually([&] { return service->Active() == 1; }));
  linkLimited(other, b);
  ASSERT_TRUE(Eventually([&] { return !outcomesOf(other->ID(), true).empty(); }));
  const auto refused = outcomesOf(other->ID(), true).front();
  EXPECT_FALSE(refused.direct);
  // The refused punch is reported at once with no exchange tried, rather than queued until the
  // slot is free.
  EXPECT_EQ(refused.attempts, 0);
  EXPECT_EQ(service->Active(), 1u);

  ASSERT_TRUE(Eventually([&] { return !outcomesOf(slow->ID(), true).empty(); }, 10s));
  EXPECT_FALSE(outcomesOf(slow->ID(), true).front().direct);
  // The slot must come free after a failed punch as well.
  EXPECT_TRUE(Eventually([&] { return service->Active() == 0; }));
}

}  // namespace
}  // namespace p2p::dcutr
