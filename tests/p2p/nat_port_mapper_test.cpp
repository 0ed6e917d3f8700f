// The port mapper without a router: its pure parts, its loop against a
// scripted gateway (renewals, lost gateways, removal on close, TCP and UDP
// side by side), and the two gateway clients against fake routers on
// loopback, to see what they put on the wire.
#include "p2p/nat/port_mapper.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <thread>

#include "support/eventually.hpp"
#include "support/io_fixture.hpp"

namespace p2p::nat {

// Readable failures for the types under test.
void PrintTo(const LocalPort& p, std::ostream* os) { *os << ProtocolName(p.protocol) << ' ' << p.port; }
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stand in the
// namespace of the types they print. Inside the anonymous namespace they would not be found and
// failures would show raw bytes.
void PrintTo(const Mapping& m, std::ostream* os) {
  *os << ProtocolName(m.protocol) << ' ' << m.internalPort << "->" << m.externalPort << " (" << m.lease.count()
      << " s)";
}

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;

constexpr LocalPort kTcp4001{Protocol::Tcp, 4001};
constexpr LocalPort kUdp4001{Protocol::Udp, 4001};

TEST(NatPortsToMap, KeepsIpv4TcpAndQuicPortsOnEveryOrAPrivateAddressOnce) {
  struct Case {
    std::vector<std::string> listen;
    std::vector<LocalPort> want;
  };
  const std::vector<Case> cases = {
      {{"/ip4/0.0.0.0/tcp/4001"}, {kTcp4001}},
      {{"/ip4/192.168.1.2/tcp/4001", "/ip4/10.0.0.2/tcp/4002"}, {kTcp4001, {Protocol::Tcp, 4002}}},
      // Loopback is unreachable from the router; a public address needs no mapping.
      {{"/ip4/127.0.0.1/tcp/4001", "/ip4/198.51.100.7/tcp/4002"}, {}},
      {{"/ip4/127.0.0.1/udp/4001/quic-v1", "/ip4/198.51.100.7/udp/4002/quic-v1"}, {}},
      {{"/ip6/::/tcp/4001", "/ip6/::/udp/4001/quic-v1"}, {}},
      // The same number over both protocols is two ports; duplicates are one.
      {{"/ip4/0.0.0.0/udp/4001/quic-v1", "/ip4/0.0.0.0/tcp/4001", "/ip4/192.168.1.2/udp/4001/quic-v1",
        "/ip6/::/tcp/4001"},
       {kTcp4001, kUdp4001}},
      {{"/ip4/10.0.0.2/udp/4003/quic-v1"}, {{Protocol::Udp, 4003}}},
      // Bare UDP is nothing we listen on.
      {{"/ip4/0.0.0.0/udp/4001"}, {}},
      {{"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Multiaddr> listen;
    for (const auto& text : c.listen) listen.push_back(*Multiaddr::Parse(text));
    // The order counts too: in the mixed case UDP is listed first, yet TCP 4001 is expected before
    // UDP 4001.
    EXPECT_EQ(PortsToMap(listen), c.want) << c.listen.front();
  }
}

TEST(NatMappedAddr, GivesTheDialableAddressOfEachProtocolOnlyWhenPublic) {
  struct Case {
    std::string external;
    Protocol protocol;
    std::uint16_t port;
    std::string want;  // empty: nothing to advertise
  };
  const std::vector<Case> cases = {
      {"198.51.100.7", Protocol::Tcp, 4001, "/ip4/198.51.100.7/tcp/4001"},
      {"198.51.100.7", Protocol::Udp, 4001, "/ip4/198.51.100.7/udp/4001/quic-v1"},
      // A router behind another NAT, one that does not know, and a bad port.
      {"100.64.0.9", Protocol::Tcp, 4001, ""},
      {"100.64.0.9", Protocol::Udp, 4001, ""},
      {"192.168.0.1", Protocol::Udp, 4001, ""},
      {"0.0.0.0", Protocol::Tcp, 4001, ""},
      {"198.51.100.7", Protocol::Tcp, 0, ""},
      {"198.51.100.7", Protocol::Udp, 0, ""},
  };
  for (const auto& c : cases) {
    const auto addr = MappedAddr(make_address_v4(c.external), c.protocol, c.port);
    // A missing address is turned into the empty string, so one comparison covers both outcomes
    // and a failure prints the address that should not be there.
    EXPECT_EQ(addr ? addr->ToString() : "", c.want) << c.external << ' ' << ProtocolName(c.protocol) << ' ' << c.port;
  }
}

TEST(NatSchedule, RenewsHalfWayAndBacksOffUpToTheCap) {
  // The first argument is the lease the router granted, the second the interval used when that
  // lease is zero.
  EXPECT_EQ(RenewalDelay(3600s, 3600s), 1800s);
  EXPECT_EQ(RenewalDelay(120s, 3600s), 60s);  // the router may shorten our lease
  // Half a second is lost in whole seconds, and a delay of zero would renew without pause, so one
  // second is the floor.
  EXPECT_EQ(RenewalDelay(1s, 3600s), 1s);
  EXPECT_EQ(RenewalDelay(0s, 3600s), 3600s);  // permanent: only checked

  // The wait doubles with each failure: the sixth gives 60 times 32, or 1920 s, and the seventh
  // would give 3840 s but is held at the cap of 3600 s.
  EXPECT_EQ(RetryDelay(1, 60s, 3600s), 60s);
  EXPECT_EQ(RetryDelay(2, 60s, 3600s), 120s);
  EXPECT_EQ(RetryDelay(6, 60s, 3600s), 1920s);
  EXPECT_EQ(RetryDelay(7, 60s, 3600s), 3600s);
  // Doubling this many times would overflow any integer, so the calculation has to stop at the cap
  // instead of limiting the result afterwards.
  EXPECT_EQ(RetryDelay(100000, 60s, 3600s), 3600s);
}

// A router as the test scripts it: counts what it is asked.
struct ScriptedRouter {
  // Gateway calls come from the mapper's own thread while the test reads the same fields, so both
  // sides take this lock. A test may set fields without it before start(), when that thread does
  // not exist yet.
  std::mutex mu;
  int discoveries = 0;
  std::deque<bool> discoveryResults;  // after these run out, discovery succeeds
  int externalCalls = 0;
  std::set<int> failExternalOnCall;  // 1-based calls that fail
  std::vector<Mapping> mapped;    // every Map call's result
  // Grows together with mapped under one lock, so entry i of both belongs to the same successful
  // Map call. Refused calls appear in neither.
  std::vector<std::uint16_t> wantedExternal;
  std::vector<Mapping> unmapped;
  // Granted whatever lease the mapper asks for, so a test can bring renewals down to seconds.
  std::chrono::seconds grantedLease{3600};
  std::map<Protocol, std::uint16_t> portOffset;  // external = internal + offset
  std::set<Protocol> refused;                    // Map fails for these
};

// A gateway without state of its own. Each discovery creates a new one, while the counters and the
// script live in the shared router and carry on from one gateway to the next.
class FakeGateway final : public Gateway {
 public:
  explicit FakeGateway(std::shared_ptr<ScriptedRouter> router) : router_(std::move(router)) {}
  std::string_view Kind() const override { return "fake"; }
  Result<boost::asio::ip::address_v4> ExternalAddress() override {
    std::lock_guard lock(router_->mu);
    // The counter is raised before the lookup, so the first call is number 1 and a script of {2}
    // lets the first succeed and fails the second. Failed calls are counted too.
    if (router_->failExternalOnCall.contains(++router_->externalCalls)) return Fail("router rebooted");
    return make_address_v4("198.51.100.7");
  }
  Result<Mapping> Map(Protocol protocol, std::uint16_t internal, std::uint16_t wanted, std::chrono::seconds) override {
    std::lock_guard lock(router_->mu);
    if (router_->refused.contains(protocol)) return Fail("not that protocol");
    router_->wantedExternal.push_back(wanted);
    // A protocol without an entry gets an offset of 0 from operator[] and so keeps its own number.
    // With an offset of 1000, port 4001 becomes 5001.
    const auto external = static_cast<std::uint16_t>(internal + router_->portOffset[protocol]);
    Mapping m{protocol, internal, external, router_->grantedLease};
    router_->mapped.push_back(m);
    return m;
  }
  void Unmap(const Mapping& m) override {
    std::lock_guard lock(router_->mu);
    router_->unmapped.push_back(m);
  }

 private:
  std::shared_ptr<ScriptedRouter> router_;
};

// Runs a real PortMapper on a real Host, with the router alone replaced. A test scripts router and
// ports first and then calls start(); after that the mapper's thread reads them and they may be
// touched only under router->mu.
class PortMapperLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions o;
    // The system picks a free port, so parallel runs do not collide. Its number is of no interest,
    // because config() tells the mapper which ports to map.
    o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    auto h = Host::Create(io.ioc(), std::move(o));
    ASSERT_TRUE(h) << h.error().message;
    host = *h;
  }
  void TearDown() override {
    // The mapper goes first because it advertises addresses on the host, and the io threads last
    // because the host runs on them. Some tests have closed the mapper already, so Close() must
    // bear a second call; the pointer is null if start() was not reached or failed.
    if (mapper) mapper->Close();
    host->Close();
    io.Stop();
  }
  PortMapperConfig config() {
    PortMapperConfig c;
    // Short waits keep the failure test quick; the first retry comes after one second and later
    // ones after two at most.
    c.retryMin = 1s;
    c.retryMax = 2s;
    // The port list is captured by reference and read again whenever the mapper asks, which lets a
    // test change it during a run. The fixture therefore has to outlive the mapper's thread, which
    // TearDown sees to by closing the mapper.
    c.ports = [r = router, &ports = ports] {
      std::lock_guard lock(r->mu);
      return ports;
    };
    c.discover = [r = router]() -> Result<std::unique_ptr<Gateway>> {
      std::lock_guard lock(r->mu);
      ++r->discoveries;
      // Scripted results are used up from the front, one for each discovery. An empty script means
      // success, so a test lists just the attempts up to its last failure.
      if (!r->discoveryResults.empty()) {
        const bool ok = r->discoveryResults.front();
        r->discoveryResults.pop_front();
        if (!ok) return Fail("nobody answered");
      }
      return std::make_unique<FakeGateway>(r);
    };
    // The whole address list is kept for each call, so an empty entry in changes records a
    // withdrawal.
    c.onChange = [this](const std::vector<Multiaddr>& addrs) {
      std::lock_guard lock(router->mu);
      changes.push_back(addrs);
    };
    c.log = [this](const std::string& line) {
      std::lock_guard lock(router->mu);
      logged.push_back(line);
    };
    return c;
  }
  void start() {
    auto started = PortMapper::Start(host, config());
    // A fatal assertion leaves this helper but not the test that called it; mapper then stays
    // null.
    ASSERT_TRUE(started);
    mapper = *started;
  }
  // Copies one router field, chosen by member pointer, under the lock, so the test can examine it
  // while the mapper goes on. Never call it with router->mu held: the mutex is not recursive and
  // the thread would block on itself.
  template <class T>
  T read(T ScriptedRouter::*field) {
    std::lock_guard lock(router->mu);
    return (*router).*field;
  }
  std::vector<std::vector<Multiaddr>> seenChanges() {
    std::lock_guard lock(router->mu);
    return changes;
  }
  std::vector<std::string> seenLog() {
    std::lock_guard lock(router->mu);
    return logged;
  }
  // Looks at the host's own address list, not the mapper's, to show that a mapping really reaches
  // what the host tells its peers.
  bool hostAdvertises(const std::string& addr) {
    for (const auto& a : host->Addrs())
      if (a.ToString() == addr) return true;
    return false;
  }
  std::vector<std::string> mappedAddrs() {
    std::vector<std::string> out;
    for (const auto& a : mapper->MappedAddrs()) out.push_back(a.ToString());
    return out;
  }

  // Members are destroyed in reverse order, so the io threads, declared first, outlive the host
  // and the mapper.
  testing::IoThreads io{2};
  std::shared_ptr<Host> host;
  std::shared_ptr<ScriptedRouter> router = std::make_shared<ScriptedRouter>();
  std::shared_ptr<PortMapper> mapper;
  // Under router->mu, like everything the mapper thread touches.
  std::vector<LocalPort> ports{kTcp4001};
  std::vector<std::vector<Multiaddr>> changes;
  std::vector<std::string> logged;
};

TEST_F(PortMapperLoop, RenewsBeforeExpiryKeepingTheGivenPortAndRemovesItOnClose) {
  router->grantedLease = 2s;  // renewed every second
  router->portOffset[Protocol::Tcp] = 1000;  // the router would not give 4001 itself
  start();

  // Three Map calls are the first mapping and two renewals, enough to see whether the port stays
  // the same from one renewal to the next.
  ASSERT_TRUE(testing::Eventually([&] { return read(&ScriptedRouter::mapped).size() >= 3; }, 15s));
  const auto wanted = read(&ScriptedRouter::wantedExternal);
  // The first request asks for the internal number. Once the router has given 5001 (4001 plus the
  // offset), renewals must ask for that, or peers would be left with an address that no longer
  // works.
  EXPECT_EQ(wanted.front(), 4001);
  for (std::size_t i = 1; i < wanted.size(); ++i) EXPECT_EQ(wanted[i], 5001) << "renewal " << i;
  // Renewals have to reuse the gateway found at the start.
  EXPECT_EQ(read(&ScriptedRouter::discoveries), 1);

  const std::string advertised = "/ip4/198.51.100.7/tcp/5001";
  EXPECT_EQ(mappedAddrs(), std::vector<std::string>{advertised});
  EXPECT_TRUE(hostAdvertises(advertised));
  EXPECT_EQ(mapper->Status().gateway, "fake");
  // The callback may come a little after the address is visible through MappedAddrs(), so it is
  // waited for. Closing before it arrived would upset the count of changes below.
  ASSERT_TRUE(testing::Eventually([&] { return !seenChanges().empty(); }));

  mapper->Close();
  // Nothing is waited for here: the mapping must be removed from the router by the time Close()
  // returns.
  const auto unmapped = read(&ScriptedRouter::unmapped);
  ASSERT_EQ(unmapped.size(), 1u);
  EXPECT_EQ(unmapped.front().externalPort, 5001);
  EXPECT_TRUE(mapper->MappedAddrs().empty());
  EXPECT_FALSE(hostAdvertises(advertised));
  EXPECT_EQ(seenChanges().size(), 1u);  // renewals that change nothing stay silent
  // Logged once, not at every renewal.
  EXPECT_EQ(seenLog(),
            (std::vector<std::string>{"[nat] puerto TCP 4001 abierto en 198.51.100.7:5001 por fake (2 s)",
                                      "[nat] 1 mapeos retirados de la pasarela fake"}));
}

TEST_F(PortMapperLoop, MapsTcpAndUdpOfOnePortSideBySideEachRenewedOnItsOwnExternalPort) {
  router->grantedLease = 2s;
  router->portOffset = {{Protocol::Tcp, 1000}, {Protocol::Udp, 2000}};
  ports = {kTcp4001, kUdp4001};
  start();

  // Six calls over two ports allow three for each, so both protocols get past their first request.
  ASSERT_TRUE(testing::Eventually([&] { return read(&ScriptedRouter::mapped).size() >= 6; }, 15s));
  std::map<Protocol, std::vector<std::uint16_t>> wantedBy;
  {
    // Both vectors are walked under one lock because they are matched by index. Two separate
    // copies made with read() could have a Map call in between and differ in length.
    std::lock_guard lock(router->mu);
    for (std::size_t i = 0; i < router->mapped.size(); ++i)
      wantedBy[router->mapped[i].protocol].push_back(router->wantedExternal[i]);
  }
  for (const auto& [protocol, want] : std::map<Protocol, std::uint16_t>{{Protocol::Tcp, 5001}, {Protocol::Udp, 6001}}) {
    const auto& wanted = wantedBy[protocol];
    // With fewer than two calls the renewal loop below would check nothing and pass.
    ASSERT_GE(wanted.size(), 2u) << ProtocolName(protocol);
    EXPECT_EQ(wanted.front(), 4001) << ProtocolName(protocol);
    for (std::size_t i = 1; i < wanted.size(); ++i)
      EXPECT_EQ(wanted[i], want) << ProtocolName(protocol) << " renewal " << i;
  }

  const std::vector<std::string> advertised = {"/ip4/198.51.100.7/tcp/5001", "/ip4/198.51.100.7/udp/6001/quic-v1"};
  EXPECT_EQ(mappedAddrs(), advertised);
  for (const auto& a : advertised) EXPECT_TRUE(hostAdvertises(a)) << a;
  const std::vector<Mapping> both = {{Protocol::Tcp, 4001, 5001, 2s}, {Protocol::Udp, 4001, 6001, 2s}};
  EXPECT_EQ(mapper->Status().mappings, both);

  mapper->Close();
  auto unmapped = read(&ScriptedRouter::unmapped);
  // Which mapping is removed first is left open, so the removals are sorted to match the
  // TCP-then-UDP order of both.
  std::sort(unmapped.begin(), unmapped.end(),
            [](const Mapping& a, const Mapping& b) { return a.protocol < b.protocol; });
  EXPECT_EQ(unmapped, both);
  for (const auto& a : advertised) EXPECT_FALSE(hostAdvertises(a)) << a;
  EXPECT_EQ(seenLog(),
            (std::vector<std::string>{"[nat] puerto TCP 4001 abierto en 198.51.100.7:5001 por fake (2 s)",
                                      "[nat] puerto UDP 4001 abierto en 198.51.100.7:6001 por fake (2 s)",
                                      "[nat] 2 mapeos retirados de la pasarela fake"}));
}

TEST_F(PortMapperLoop, GivesBackOnlyTheProtocolWeStopListeningOn) {
  // The short lease also sets how soon the mapper comes round again and notices that the port list
  // has changed.
  router->grantedLease = 2s;
  router->portOffset[Protocol::Udp] = 2000;
  ports = {kTcp4001, kUdp4001};
  start();
  ASSERT_TRUE(testing::Eventually([&] { return mappedAddrs().size() == 2; }, 10s));

  {
    // The ports callback reads the list from the mapper's thread under the same mutex, so the
    // change has to be made while holding it.
    std::lock_guard lock(router->mu);
    ports = {kTcp4001};
  }
  ASSERT_TRUE(testing::Eventually([&] { return !read(&ScriptedRouter::unmapped).empty(); }, 10s));
  // The removal must name the external port that was granted, 4001 plus 2000, and TCP must not
  // appear among the removals.
  EXPECT_EQ(read(&ScriptedRouter::unmapped), (std::vector<Mapping>{{Protocol::Udp, 4001, 6001, 2s}}));
  // The router may hear of the removal before the mapper's own list is updated, hence a second
  // wait.
  ASSERT_TRUE(testing::Eventually([&] { return mappedAddrs().size() == 1; }));
  EXPECT_EQ(mappedAddrs(), std::vector<std::string>{"/ip4/198.51.100.7/tcp/4001"});
  EXPECT_FALSE(hostAdvertises("/ip4/198.51.100.7/udp/6001/quic-v1"));
  EXPECT_EQ(mapper->Status().mappings, (std::vector<Mapping>{{Protocol::Tcp, 4001, 4001, 2s}}));
}

TEST_F(PortMapperLoop, ARouterThatRefusesUdpStillGetsTcpMappedWithoutCountingAFailure) {
  router->refused = {Protocol::Udp};
  ports = {kTcp4001, kUdp4001};
  start();
  ASSERT_TRUE(testing::Eventually([&] { return !mapper->MappedAddrs().empty(); }));
  EXPECT_EQ(mappedAddrs(), std::vector<std::string>{"/ip4/198.51.100.7/tcp/4001"});
  const auto status = mapper->Status();
  EXPECT_EQ(status.gateway, "fake");
  // One mapped port makes the round a success. Counting the refusal as a failure would start the
  // back-off and a new search for a gateway that works.
  EXPECT_EQ(status.failedAttempts, 0);
  // No offset and no lease are scripted, so the defaults show: the external port equals the
  // internal one and the lease is 3600 s.
  EXPECT_EQ(status.mappings, (std::vector<Mapping>{{Protocol::Tcp, 4001, 4001, 3600s}}));
  EXPECT_EQ(read(&ScriptedRouter::discoveries), 1);
}

TEST_F(PortMapperLoop, LooksForTheGatewayAgainAfterFailuresWithBackOff) {
  // Nobody answers at first; then a router that forgets itself after one
  // round; then one that works.
  router->discoveryResults = {false};
  // The first external address call belongs to the first mapping and the second to its renewal,
  // which is where the router seems to have forgotten everything.
  router->failExternalOnCall = {2};
  router->grantedLease = 2s;
  start();

  ASSERT_TRUE(testing::Eventually([&] { return mapper->Status().failedAttempts == 1; }));
  // After one failure the wait is retryMin. It is also long enough for the polling above to catch
  // the state before the next attempt.
  EXPECT_EQ(mapper->Status().retryIn, 1s);
  EXPECT_TRUE(mapper->MappedAddrs().empty());

  // Second discovery maps; its renewal finds the router gone: mapping
  // dropped, then a third discovery maps again.
  ASSERT_TRUE(testing::Eventually([&] { return read(&ScriptedRouter::discoveries) >= 3; }, 20s));
  ASSERT_TRUE(testing::Eventually([&] { return !mapper->MappedAddrs().empty(); }, 20s));
  // A successful round sets the count back to zero, so a later failure starts again from the
  // shortest wait.
  EXPECT_EQ(mapper->Status().failedAttempts, 0);
  EXPECT_GE(read(&ScriptedRouter::unmapped).size(), 1u);  // the lost round gave its mapping back
  // The failed first discovery adds no entry, since nothing had been mapped that could change. The
  // three entries come from the second and third gateways.
  ASSERT_TRUE(testing::Eventually([&] { return seenChanges().size() >= 3; }));
  const auto seen = seenChanges();  // mapped, withdrawn, mapped again
  EXPECT_FALSE(seen[0].empty());
  EXPECT_TRUE(seen[1].empty());
  EXPECT_FALSE(seen[2].empty());
}

// A socket closed with its owner.
class Fd {
 public:
  // A value of -1 means that nothing is held, and then nothing is closed.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by then it might belong to another socket.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Waits up to 50 ms for fd to be readable, so serving loops see their stop flag.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A timeout gives 0 and an error -1. Both count as not readable, so the caller goes round its
  // loop and looks at the stop flag again.
  return ::poll(&p, 1, 50) > 0;
}

// Network order puts the high byte first: 5001 is 0x1389 and is written as 13 89. The caller must
// have two bytes of room at the given place.
void putBe16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}
void putBe32(std::uint8_t* at, std::uint32_t v) {
  putBe16(at, static_cast<std::uint16_t>(v >> 16));
  putBe16(at + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t be16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }
// The high half is widened before the shift. Left as a 16-bit value it would be promoted to int,
// and shifting a large one by 16 bits would overflow the sign.
std::uint32_t be32(const std::uint8_t* at) { return std::uint32_t{be16(at)} << 16 | be16(at + 2); }

// A NAT-PMP router on its well-known port, on an address of 127/8 picked at
// random so that parallel tests do not meet. Answers every mapping request
// with the suggested port plus 2000 (its lifetime halved), after an answer
// meant for the other protocol when told to.
class FakeNatPmpRouter {
 public:
  // The defaults describe a request for the external address: opcode 0, with no ports and no
  // lifetime. serve() records exactly that for one.
  struct Request {
    std::uint8_t opcode = 0;
    std::uint16_t internal = 0;
    std::uint16_t external = 0;
    std::uint32_t lifetime = 0;
  };
  static constexpr std::uint16_t kPort = 5351;

  FakeNatPmpRouter() {
    std::random_device random;
    for (int tries = 0; tries < 20 && socket_.get() < 0; ++tries) {
      // Clear of 127.0.0.x, where a real service might sit.
      address_ = boost::asio::ip::address_v4((127u << 24) | (0x100u + random() % 0xFFFE00u));
      const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(kPort);
      at.sin_addr.s_addr = htonl(address_.to_uint());
      if (::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
        socket_.reset(s);
      } else {
        ::close(s);
      }
    }
    // Started last, when the address and socket are settled, since the thread reads them without a
    // lock. Without a socket serve() returns at once, but the thread can still be joined.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeNatPmpRouter() {
    // The loop sees the flag within one 50 ms wait. Joining here, before the members are
    // destroyed, keeps the socket open for as long as the thread uses it.
    stop_ = true;
    thread_.join();
  }
  FakeNatPmpRouter(const FakeNatPmpRouter&) = delete;
  FakeNatPmpRouter& operator=(const FakeNatPmpRouter&) = delete;

  bool Listening() const { return socket_.get() >= 0; }
  boost::asio::ip::address_v4 Address() const { return address_; }
  // Returns a copy, because the serving thread may append while the caller looks through the
  // result.
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::atomic<bool> answerOtherProtocolFirst = false;

 private:
  void serve() {
    while (!stop_ && Listening()) {
      if (!readable(socket_.get())) continue;
      std::array<std::uint8_t, 64> in{};
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const auto n = ::recvfrom(socket_.get(), in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      // The first byte is the protocol version, which is 0 for NAT-PMP. Anything else, or a packet
      // too short to hold an opcode, gets no answer.
      if (n < 2 || in[0] != 0) continue;
      if (in[1] == 0) {
        record(Request{});
        // An answer's opcode is the request's plus 128, so 128 answers opcode 0. The result code
        // and the time stay zero, and the address fills the last four of the 12 bytes.
        std::array<std::uint8_t, 12> out{0, 128};
        putBe32(&out[8], make_address_v4("198.51.100.7").to_uint());
        send(out.data(), out.size(), from);
      } else if (n == 12 && (in[1] == 1 || in[1] == 2)) {
        // After the opcode come two reserved bytes, then the internal port at 4, the suggested
        // external port at 6 and the lifetime at 8.
        const Request r{in[1], be16(&in[4]), be16(&in[6]), be32(&in[8])};
        // Recorded before any answer goes out, so a client that has its answer can count on
        // finding the request in Requests().
        record(r);
        // Taking the opcode from 3 swaps 1 and 2. This answer repeats the same internal port, so
        // the opcode is what shows the client that it belongs to the other protocol.
        if (answerOtherProtocolFirst) answerMapping(static_cast<std::uint8_t>(3 - r.opcode), r, 7000, from);
        // A suggested port of 0 is a removal and is answered with 0; otherwise 4001 becomes 6001.
        // The difference shows whether the client takes the router's port or keeps its own.
        answerMapping(r.opcode, r, static_cast<std::uint16_t>(r.external == 0 ? 0 : r.external + 2000), from);
      }
    }
  }
  void answerMapping(std::uint8_t opcode, const Request& r, std::uint16_t external, const sockaddr_in& to) {
    // The result code and the time in bytes 2 to 7 stay zero, which means success. Halving the
    // lifetime turns 3600 into 1800 and leaves the 0 of a removal as it is.
    std::array<std::uint8_t, 16> out{0, static_cast<std::uint8_t>(128 + opcode)};
    putBe16(&out[8], r.internal);
    putBe16(&out[10], external);
    putBe32(&out[12], r.lifetime / 2);
    send(out.data(), out.size(), to);
  }
  void send(const std::uint8_t* data, std::size_t size, const sockaddr_in& to) {
    (void)::sendto(socket_.get(), data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void record(const Request& r) {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
  }

  boost::asio::ip::address_v4 address_;
  Fd socket_;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

struct ProtocolCase {
  Protocol protocol;
  std::uint8_t natPmpOpcode;
};
// NAT-PMP numbers its mapping requests 1 for UDP and 2 for TCP.
const std::vector<ProtocolCase> kProtocolCases = {{Protocol::Tcp, 2}, {Protocol::Udp, 1}};

TEST(NatPmpGateway, PutsTheProtocolsOpcodeOnTheWireToMapAndToRemove) {
  for (const auto& c : kProtocolCases) {
    SCOPED_TRACE(ProtocolName(c.protocol));
    // A new router for each protocol starts with an empty request list, so the indexes below are
    // fixed.
    FakeNatPmpRouter router;
    ASSERT_TRUE(router.Listening());
    auto gateway = DiscoverNatPmp(router.Address());
    ASSERT_TRUE(gateway) << gateway.error().message;
    EXPECT_EQ((*gateway)->Kind(), "NAT-PMP");

    auto mapping = (*gateway)->Map(c.protocol, 4001, 4001, 3600s);
    ASSERT_TRUE(mapping) << mapping.error().message;
    // The mapping has to carry what the router granted, 6001 for half the time, not the 4001 and
    // 3600 s that were asked for.
    EXPECT_EQ(*mapping, (Mapping{c.protocol, 4001, 6001, 1800s}));
    (*gateway)->Unmap(*mapping);

    const auto requests = router.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].opcode, 0);  // the external address, at discovery
    EXPECT_EQ(requests[1].opcode, c.natPmpOpcode);
    EXPECT_EQ(requests[1].internal, 4001);
    EXPECT_EQ(requests[1].external, 4001);
    EXPECT_EQ(requests[1].lifetime, 3600u);
    // Removal: same protocol and internal port, no port, no lifetime.
    EXPECT_EQ(requests[2].opcode, c.natPmpOpcode);
    EXPECT_EQ(requests[2].internal, 4001);
    EXPECT_EQ(requests[2].external, 0);
    EXPECT_EQ(requests[2].lifetime, 0u);
  }
}

TEST(NatPmpGateway, TakesNoAnswerMeantForTheOtherProtocolOfTheSamePort) {
  for (const auto& c : kProtocolCases) {
    SCOPED_TRACE(ProtocolName(c.protocol));
    FakeNatPmpRouter router;
    ASSERT_TRUE(router.Listening());
    auto gateway = DiscoverNatPmp(router.Address());
    ASSERT_TRUE(gateway) << gateway.error().message;
    router.answerOtherProtocolFirst = true;
    // Two datagrams come back for this one request. The client has to pass over the first, which
    // carries port 7000, and go on reading until its own arrives.
    auto mapping = (*gateway)->Map(c.protocol, 4001, 4001, 3600s);
    ASSERT_TRUE(mapping) << mapping.error().message;
    EXPECT_EQ(mapping->externalPort, 6001);  // not the other protocol's 7000
    EXPECT_EQ(mapping->protocol, c.protocol);
  }
}

// An Internet Gateway Device over HTTP on loopback: serves its description
// and answers SOAP actions, recording each with its arguments.
class FakeIgd {
 public:
  struct Call {
    std::string action;
    // The keys are full element names, such as NewProtocol.
    std::map<std::string, std::string> args;
  };

  FakeIgd() : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    // The port was left at 0, so the system picks a free one and getsockname tells which. If a
    // step fails, port_ stays 0, no thread starts and Listening() is false.
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return;
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeIgd() {
    stop_ = true;
    // A constructor that gave up early has started no thread, and joining one that is not joinable
    // would throw.
    if (thread_.joinable()) thread_.join();
  }
  FakeIgd(const FakeIgd&) = delete;
  FakeIgd& operator=(const FakeIgd&) = delete;

  bool Listening() const { return port_ != 0; }
  std::string RootDescUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rootDesc.xml"; }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // AddPortMapping fails with this UPnP error code when not zero.
  std::atomic<int> refuseAddWith = 0;
  static constexpr const char* kReservedPort = "5001";

 private:
  static constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

  void serve() {
    while (!stop_) {
      if (!readable(listener_.get())) continue;
      // Each connection carries one request and is closed when conn goes out of scope, as the
      // "Connection: close" in the reply announces. Connections are served one after another.
      Fd conn(::accept(listener_.get(), nullptr, nullptr));
      if (conn.get() < 0) continue;
      const std::string request = readRequest(conn.get());
      const std::string reply = answer(request);
      for (std::size_t sent = 0; sent < reply.size();) {
        // send may take just part of the reply, so the loop continues from what was sent.
        // MSG_NOSIGNAL turns a client that has hung up into an error return, where a SIGPIPE would
        // end the whole test program.
        const auto n = ::send(conn.get(), reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  // Headers, then as many body bytes as Content-Length says.
  static std::string readRequest(int fd) {
    std::string data;
    std::array<char, 4096> buf{};
    for (;;) {
      // TCP may cut the request anywhere, so the text gathered so far is examined again after each
      // read.
      const auto headerEnd = data.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        const auto body = headerEnd + 4;
        std::size_t length = 0;
        // A request without Content-Length, such as the GET for the description, keeps a length of
        // 0 and is complete at the blank line.
        if (auto at = header(data.substr(0, body), "content-length"); !at.empty()) length = std::stoul(at);
        if (data.size() >= body + length) return data;
      }
      const auto n = ::recv(fd, buf.data(), buf.size(), 0);
      // When the client closes early, what has arrived is passed on as it is; answer() replies 400
      // to a POST whose headers never ended.
      if (n <= 0) return data;
      data.append(buf.data(), static_cast<std::size_t>(n));
    }
  }

  // Finds a header whatever its case: the search runs on a lowercased copy, while the value is cut
  // from the original and keeps its capitals, which the action names need. The name must be given
  // in lower case.
  static std::string header(const std::string& head, const std::string& lowerName) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // The line break in front ties the match to the start of a header line, so the same word
    // inside a value is not taken for the header.
    const auto at = lower.find("\r\n" + lowerName + ":");
    if (at == std::string::npos) return "";
    // Skips the two characters of the line break, the name and the colon.
    auto start = at + lowerName.size() + 3;
    const auto end = head.find("\r\n", start);
    while (start < end && head[start] == ' ') ++start;
    return head.substr(start, end - start);
  }

  // <NewSomething>value</NewSomething> elements of a SOAP body.
  static std::map<std::string, std::string> soapArgs(const std::string& body) {
    std::map<std::string, std::string> args;
    // Closing tags begin with "</New", so this search meets opening tags alone. Going on from at +
    // 1 moves past the one just handled.
    for (auto at = body.find("<New"); at != std::string::npos; at = body.find("<New", at + 1)) {
      const auto nameEnd = body.find('>', at);
      const auto valueEnd = body.find("</", nameEnd);
      if (nameEnd == std::string::npos || valueEnd == std::string::npos) break;
      // The +1 drops the angle bracket: <NewProtocol>UDP</NewProtocol> is stored as NewProtocol
      // with the value UDP.
      args[body.substr(at + 1, nameEnd - at - 1)] = body.substr(nameEnd + 1, valueEnd - nameEnd - 1);
    }
    return args;
  }

  std::string answer(const std::string& request) {
    if (request.starts_with("GET /rootDesc.xml ")) return reply(200, rootDescription());
    const auto headEnd = request.find("\r\n\r\n");
    if (headEnd == std::string::npos) return reply(400, "");
    // The head is passed with its blank line, because header() needs a line break after the value
    // to find its end.
    const std::string soapAction = header(request.substr(0, headEnd + 4), "soapaction");
    const auto hash = soapAction.find('#');
    if (!request.starts_with("POST /ctl/IPConn ") || hash == std::string::npos) return reply(404, "");
    // SOAPAction has the form "service#action", usually in quotes. The name is what follows the #,
    // and the closing quote is taken off below.
    Call call{soapAction.substr(hash + 1), soapArgs(request.substr(headEnd + 4))};
    if (!call.action.empty() && call.action.back() == '"') call.action.pop_back();
    {
      std::lock_guard lock(mu_);
      // Stored before the refusal is considered, so an AddPortMapping that fails still shows up in
      // Calls().
      calls_.push_back(call);
    }
    if (call.action == "AddPortMapping" && refuseAddWith != 0) return fault(refuseAddWith);
    if (call.action == "GetExternalIPAddress")
      return soapReply(call.action, "<NewExternalIPAddress>198.51.100.7</NewExternalIPAddress>");
    if (call.action == "AddAnyPortMapping")
      return soapReply(call.action, std::string("<NewReservedPort>") + kReservedPort + "</NewReservedPort>");
    // An accepted AddPortMapping and a DeletePortMapping have no values to return, so an empty
    // response element is their success.
    return soapReply(call.action, "");
  }

  static std::string reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  static std::string envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>";
  }
  static std::string soapReply(const std::string& action, const std::string& values) {
    return reply(200, envelope("<u:" + action + "Response xmlns:u=\"" + kService + "\">" + values + "</u:" + action +
                               "Response>"));
  }
  static std::string fault(int code) {
    // UPnP reports a refused action as HTTP status 500 with a SOAP fault; the client finds the
    // reason in errorCode, not in the status.
    return reply(500, envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                               "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                               std::to_string(code) +
                               "</errorCode><errorDescription>refused</errorDescription>"
                               "</UPnPError></detail></s:Fault>"));
  }
  static std::string rootDescription() {
    // The service sits three devices deep, as in a real gateway's description, so the client has
    // to search the nested lists. The controlURL must stay the path that answer() accepts, and the
    // service type the one its replies use.
    return std::string(
               "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
               "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
               "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
               "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
               "<serviceType>") +
           kService +
           "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
           "<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL>"
           "<SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList></device></deviceList>"
           "</device></root>";
  }

  Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::vector<Call> calls_;
  std::thread thread_;
};

TEST(UpnpGateway, SendsTheProtocolInEveryMappingAction) {
  for (const auto& c : kProtocolCases) {
    const std::string proto(ProtocolName(c.protocol));
    SCOPED_TRACE(proto);
    FakeIgd igd;
    ASSERT_TRUE(igd.Listening());
    auto gateway = UpnpGatewayAt(igd.RootDescUrl(), "korvel");
    ASSERT_TRUE(gateway) << gateway.error().message;
    auto external = (*gateway)->ExternalAddress();
    ASSERT_TRUE(external) << external.error().message;
    EXPECT_EQ(external->to_string(), "198.51.100.7");

    auto mapping = (*gateway)->Map(c.protocol, 4001, 4001, 3600s);
    ASSERT_TRUE(mapping) << mapping.error().message;
    // The answer to AddPortMapping names neither port nor lease, so the mapping repeats what was
    // asked for.
    EXPECT_EQ(*mapping, (Mapping{c.protocol, 4001, 4001, 3600s}));
    (*gateway)->Unmap(*mapping);
    // A port the router will not give: it picks one.
    igd.refuseAddWith = 718;
    auto picked = (*gateway)->Map(c.protocol, 4002, 4002, 3600s);
    ASSERT_TRUE(picked) << picked.error().message;
    // The refused request for 4002 is followed by one that leaves the choice to the router, and
    // the mapping takes over its answer, 5001, for the same internal port.
    EXPECT_EQ(*picked, (Mapping{c.protocol, 4002, 5001, 3600s}));

    const auto calls = igd.Calls();
    std::vector<std::string> actions;
    for (const auto& call : calls) actions.push_back(call.action);
    // In order: the address query, the first mapping, its removal, and then the refused attempt
    // with its fallback. An extra retry or a skipped step would change this list.
    ASSERT_EQ(actions, (std::vector<std::string>{"GetExternalIPAddress", "AddPortMapping", "DeletePortMapping",
                                                 "AddPortMapping", "AddAnyPortMapping"}));
    // Starts at 1 because the address query carries no protocol. at() throws when the argument is
    // missing, which also fails the test.
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].args.at("NewProtocol"), proto) << calls[i].action;
    const auto& add = calls[1].args;
    EXPECT_EQ(add.at("NewExternalPort"), "4001");
    EXPECT_EQ(add.at("NewInternalPort"), "4001");
    // The router has to be told which machine to forward to; on loopback that is 127.0.0.1.
    EXPECT_EQ(add.at("NewInternalClient"), "127.0.0.1");
    EXPECT_EQ(add.at("NewLeaseDuration"), "3600");
    EXPECT_EQ(add.at("NewPortMappingDescription"), "korvel");
    EXPECT_EQ(calls[2].args.at("NewExternalPort"), "4001");
    EXPECT_EQ(calls[4].args.at("NewInternalPort"), "4002");
  }
}

}  // namespace
}  // namespace p2p::nat
