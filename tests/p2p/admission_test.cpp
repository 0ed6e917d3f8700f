// Admission of inbound handshakes: caps per source and in all, eviction of
// the biggest source's oldest handshake, and the first-step deadline, down
// to real loopback sockets from several source addresses.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <mutex>

#include "p2p/host.hpp"
#include "p2p/net/admission.hpp"
#include "p2p/net/inbound_guard.hpp"
#include "support/io_fixture.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using net::AdmissionLimits;
using net::FirstStepParser;
using net::PendingHandshakes;
using testing::IoThreads;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

TEST(Admission, SourcesAreAddressesAndIpv6Slash64s) {
  const struct {
    const char* address;
    const char* source;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:bbbb:cccc:dddd:9", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::AdmissionSource(asio::ip::make_address(c.address)), c.source) << c.address;
}

// Each step admits (or not) one handshake; 0 means nothing evicted.
struct Step {
  std::uint64_t id;
  const char* source;
  bool admitted;
  std::uint64_t evicted;
};

void runSteps(PendingHandshakes& pending, std::initializer_list<Step> steps) {
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "handshake " << s.id << " from " << s.source);
    const auto d = pending.Admit(s.id, s.source);
    EXPECT_EQ(d.admitted, s.admitted);
    EXPECT_EQ(d.evicted.value_or(0), s.evicted);
  }
}

TEST(Admission, FullTableMakesRoomAtTheBiggestSourcesOldest) {
  PendingHandshakes pending(AdmissionLimits{.total = 4, .perSource = 2});
  runSteps(pending, {
                        {1, "a", true, 0},
                        {2, "a", true, 0},
                        {3, "a", false, 0},  // a at its own cap
                        {4, "b", true, 0},
                        {5, "c", true, 0},   // full: a a b c
                        {6, "d", true, 1},   // a holds the most: its oldest goes
                        {7, "a", false, 0},  // a is as big as any other now
                        {8, "e", true, 2},   // all hold one: the oldest of all goes
                    });
  EXPECT_EQ(pending.Size(), 4u);
  EXPECT_EQ(pending.CountOf("a"), 0u);
  pending.Remove(4);
  pending.Remove(4);   // twice, or after an eviction: ignored
  pending.Remove(99);  // never admitted
  EXPECT_EQ(pending.Size(), 3u);
  runSteps(pending, {{9, "b", true, 0}});
}

TEST(Admission, AFloodFromOneSourceOnlyDisplacesItself) {
  PendingHandshakes pending(AdmissionLimits{.total = 8, .perSource = 8});
  for (std::uint64_t id = 1; id <= 8; ++id) ASSERT_TRUE(pending.Admit(id, "flood").admitted);
  runSteps(pending, {
                        {9, "peer", true, 1},
                        {10, "flood", false, 0},  // no room it may take from anyone but itself
                        {11, "other", true, 2},
                    });
  EXPECT_EQ(pending.CountOf("flood"), 6u);
  EXPECT_EQ(pending.CountOf("peer"), 1u);
}

// The first step as an honest dialer sends it: multistream header, the
// security proposal, a 32-byte Noise message.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kHeader = bytesOf("\x13/multistream/1.0.0\n");
const Bytes kNoiseProposal = bytesOf("\x07/noise\n");
const Bytes kFirstNoiseMessage = concat({Bytes{0x00, 0x20}, Bytes(32, 0x42)});

TEST(Admission, FirstStepEndsWithTheFirstSecurityMessage) {
  const struct {
    const char* name;
    Bytes bytes;
    std::ptrdiff_t doneAt;  // index of the byte that completes the step; -1: never
  } cases[] = {
      // The header takes 20 bytes, the proposal 8, the Noise message 34.
      {"honest dialer", concat({kHeader, kNoiseProposal, kFirstNoiseMessage, Bytes(5, 0x01)}), 20 + 8 + 34 - 1},
      {"refused proposal and ls first",
       concat({kHeader, bytesOf("\x11/plaintext/2.0.0\n"), bytesOf("\x03ls\n"), kNoiseProposal, kFirstNoiseMessage}),
       20 + 18 + 4 + 8 + 34 - 1},
      {"TLS and its first record",
       concat({kHeader, bytesOf("\x0b/tls/1.0.0\n"), Bytes{0x16, 0x03, 0x01, 0x00, 0x05}, Bytes(5, 0x01), Bytes(3)}),
       20 + 12 + 5 + 5 - 1},
      {"no message after the proposal", concat({kHeader, kNoiseProposal, Bytes{0x00}}), -1},
      {"empty security message", concat({kHeader, kNoiseProposal, Bytes{0x00, 0x00}}), 20 + 8 + 2 - 1},
      {"a longer protocol with our prefix", concat({kHeader, bytesOf("\x08/noisy\n"), kFirstNoiseMessage}), -1},
      {"a shorter one", concat({kHeader, bytesOf("\x06/nois\n"), kFirstNoiseMessage}), -1},
      {"length above the multistream limit", concat({Bytes{0xff, 0xff, 0x01}, kNoiseProposal, kFirstNoiseMessage}), -1},
      {"zero length", concat({Bytes{0x00}, kNoiseProposal, kFirstNoiseMessage}), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirstStepParser byteByByte;
    std::ptrdiff_t doneAt = -1;
    for (std::size_t i = 0; i < c.bytes.size() && doneAt < 0; ++i)
      if (byteByByte.Feed(ByteView(&c.bytes[i], 1))) doneAt = static_cast<std::ptrdiff_t>(i);
    EXPECT_EQ(doneAt, c.doneAt);
    FirstStepParser whole;
    EXPECT_EQ(whole.Feed(c.bytes), c.doneAt >= 0);
  }
}

// Real sockets from chosen loopback addresses against a host.
class AdmissionTest : public ::testing::Test {
 protected:
  std::shared_ptr<Host> makeHost(net::SwarmConfig swarm) {
    HostOptions o;
    o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    o.swarm = std::move(swarm);
    auto h = Host::Create(io.ioc(), std::move(o));
    EXPECT_TRUE(h) << (h ? "" : h.error().message);
    hosts.push_back(*h);
    return *h;
  }
  void TearDown() override {
    for (auto& h : hosts) h->Close();
    std::this_thread::sleep_for(50ms);
    io.Stop();
  }

  // A connection from source that sends what it is given, then waits for
  // the host to end it; Closed() says when that happened, counted from the
  // connect.
  class Client {
   public:
    Client(IoThreads& io, const std::string& source, tcp::endpoint target, Bytes send = {})
        : state_(std::make_shared<State>(io)) {
      // A connection turned away at once may already be reset when its
      // connect completes: it counts as closed at once.
      if (!io.Run(connect(state_, source, target))) {
        state_->closedAfter = Clock::duration::zero();
        return;
      }
      asio::co_spawn(state_->socket.get_executor(), watch(state_, std::move(send)), asio::detached);
    }
    ~Client() {
      asio::post(state_->socket.get_executor(), [s = state_] {
        ErrorCode ignored;
        s->socket.close(ignored);
      });
    }
    std::optional<Clock::duration> Closed() const {
      std::lock_guard lock(state_->mu);
      return state_->closedAfter;
    }

   private:
    struct State {
      explicit State(IoThreads& io) : socket(asio::make_strand(io.ioc())) {}
      tcp::socket socket;
      Clock::time_point connected;
      std::mutex mu;
      std::optional<Clock::duration> closedAfter;
    };
    static asio::awaitable<bool> connect(std::shared_ptr<State> state, std::string source, tcp::endpoint target) {
      ErrorCode ec;
      state->socket.open(tcp::v4(), ec);
      if (!ec) state->socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
      if (ec) co_return false;
      auto [connectEc] = co_await state->socket.async_connect(target, kUse);
      state->connected = Clock::now();
      co_return !connectEc;
    }
    static asio::awaitable<void> watch(std::shared_ptr<State> state, Bytes send) {
      if (!send.empty()) co_await asio::async_write(state->socket, asio::buffer(send), kUse);
      std::array<char, 1024> sink{};
      while (true) {
        auto [ec, n] = co_await state->socket.async_read_some(asio::buffer(sink), kUse);
        if (ec) break;
      }
      std::lock_guard lock(state->mu);
      state->closedAfter = Clock::now() - state->connected;
    }

    std::shared_ptr<State> state_;
  };

  template <class Pred>
  bool eventually(Pred pred, Clock::duration limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  static std::size_t closedCount(const std::vector<std::unique_ptr<Client>>& clients) {
    return std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c->Closed().has_value(); });
  }

  IoThreads io{2};
  std::vector<std::shared_ptr<Host>> hosts;
};

TEST_F(AdmissionTest, StalledHandshakesFromFewAddressesCannotShutOutAPeer) {
  net::SwarmConfig config;
  config.maxPendingInbound = 8;
  config.maxPendingInboundPerAddr = 2;
  config.firstStepTimeout = 60s;  // this test is about room, not time
  config.handshakeTimeout = 60s;
  auto target = makeHost(config);
  const auto endpoint = *target->ListenAddrs()[0].ToTcpEndpoint();

  // Four connections from each of four addresses: two each fill the table,
  // the others are over their address's cap and turned away at once.
  std::vector<std::unique_ptr<Client>> flood;
  for (int round = 0; round < 4; ++round)
    for (int host = 2; host <= 5; ++host)
      flood.push_back(std::make_unique<Client>(io, "127.0.0." + std::to_string(host), endpoint));
  ASSERT_TRUE(eventually([&] { return closedCount(flood) == 8; })) << closedCount(flood);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FALSE(flood[i]->Closed()) << i;
  EXPECT_EQ(target->Network().PendingInbound(), 8u);

  // The table is full, yet a peer from another address gets in: the oldest
  // handshake of a biggest source makes room.
  auto peer = makeHost({});
  ASSERT_TRUE(io.Run(peer->Connect(PeerAddrs{target->ID(), target->Addrs()}, 10s)));
  EXPECT_TRUE(io.Run(peer->Ping(target->ID(), 5s)));
  EXPECT_TRUE(eventually([&] { return flood[0]->Closed().has_value(); }));
  EXPECT_EQ(closedCount(flood), 9u);
  EXPECT_EQ(target->Network().PendingInbound(), 7u);
}

TEST_F(AdmissionTest, FirstStepDeadlineDropsStallsButNotSlowHandshakes) {
  net::SwarmConfig config;
  config.firstStepTimeout = 300ms;
  config.handshakeTimeout = 3s;
  auto target = makeHost(config);
  const auto endpoint = *target->ListenAddrs()[0].ToTcpEndpoint();

  Client silent(io, "127.0.0.2", endpoint);
  Client partial(io, "127.0.0.3", endpoint, concat({kHeader, kNoiseProposal, Bytes{0x00, 0x20}, Bytes(10, 0x42)}));
  Client firstStepThenStall(io, "127.0.0.4", endpoint, concat({kHeader, kNoiseProposal, kFirstNoiseMessage}));

  ASSERT_TRUE(eventually([&] { return silent.Closed() && partial.Closed(); }));
  for (const auto* c : {&silent, &partial}) {
    EXPECT_GE(*c->Closed(), 250ms);
    EXPECT_LT(*c->Closed(), 2500ms);
  }
  EXPECT_FALSE(firstStepThenStall.Closed());
  // It is the whole handshake's deadline that ends this one.
  ASSERT_TRUE(eventually([&] { return firstStepThenStall.Closed().has_value(); }));
  EXPECT_GE(*firstStepThenStall.Closed(), 2900ms);
  EXPECT_EQ(target->Network().PendingInbound(), 0u);
}

}  // namespace
}  // namespace p2p
