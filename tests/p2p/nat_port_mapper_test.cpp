// The port mapper without a router: its pure parts, and its loop against a
// scripted gateway (renewals, lost gateways, removal on close).
#include "p2p/nat/port_mapper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "support/eventually.hpp"
#include "support/io_fixture.hpp"

namespace p2p::nat {
namespace {

using namespace std::chrono_literals;

TEST(NatPortsToMap, KeepsIpv4PortsOnEveryOrAPrivateAddressOnce) {
  struct Case {
    std::vector<std::string> listen;
    std::vector<std::uint16_t> want;
  };
  const std::vector<Case> cases = {
      {{"/ip4/0.0.0.0/tcp/4001"}, {4001}},
      {{"/ip4/192.168.1.2/tcp/4001", "/ip4/10.0.0.2/tcp/4002"}, {4001, 4002}},
      // Loopback is unreachable from the router; a public address needs no mapping.
      {{"/ip4/127.0.0.1/tcp/4001", "/ip4/198.51.100.7/tcp/4002"}, {}},
      {{"/ip6/::/tcp/4001", "/ip4/0.0.0.0/udp/4001/quic-v1"}, {}},
      {{"/ip4/0.0.0.0/tcp/4001", "/ip4/192.168.1.2/tcp/4001", "/ip6/::/tcp/4001"}, {4001}},
      {{"/ip4/0.0.0.0/tcp/0"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Multiaddr> listen;
    for (const auto& text : c.listen) listen.push_back(*Multiaddr::Parse(text));
    EXPECT_EQ(PortsToMap(listen), c.want) << c.listen.front();
  }
}

TEST(NatMappedAddr, OnlyPublicExternalAddressesAreAdvertised) {
  using boost::asio::ip::make_address_v4;
  EXPECT_EQ(MappedAddr(make_address_v4("198.51.100.7"), 4001)->ToString(), "/ip4/198.51.100.7/tcp/4001");
  // A router behind another NAT, one that does not know, and a bad port.
  EXPECT_FALSE(MappedAddr(make_address_v4("100.64.0.9"), 4001));
  EXPECT_FALSE(MappedAddr(make_address_v4("192.168.0.1"), 4001));
  EXPECT_FALSE(MappedAddr(make_address_v4("0.0.0.0"), 4001));
  EXPECT_FALSE(MappedAddr(make_address_v4("198.51.100.7"), 0));
}

TEST(NatSchedule, RenewsHalfWayAndBacksOffUpToTheCap) {
  EXPECT_EQ(RenewalDelay(3600s, 3600s), 1800s);
  EXPECT_EQ(RenewalDelay(120s, 3600s), 60s);  // the router may shorten our lease
  EXPECT_EQ(RenewalDelay(1s, 3600s), 1s);
  EXPECT_EQ(RenewalDelay(0s, 3600s), 3600s);  // permanent: only checked

  EXPECT_EQ(RetryDelay(1, 60s, 3600s), 60s);
  EXPECT_EQ(RetryDelay(2, 60s, 3600s), 120s);
  EXPECT_EQ(RetryDelay(6, 60s, 3600s), 1920s);
  EXPECT_EQ(RetryDelay(7, 60s, 3600s), 3600s);
  EXPECT_EQ(RetryDelay(100000, 60s, 3600s), 3600s);
}

// A router as the test scripts it: counts what it is asked.
struct ScriptedRouter {
  std::mutex mu;
  int discoveries = 0;
  std::deque<bool> discoveryResults;  // after these run out, discovery succeeds
  int externalCalls = 0;
  std::set<int> failExternalOnCall;  // 1-based calls that fail
  std::vector<Mapping> mapped;    // every Map call's result
  std::vector<std::uint16_t> wantedExternal;
  std::vector<Mapping> unmapped;
  std::chrono::seconds grantedLease{3600};
  std::uint16_t portOffset = 0;  // external = internal + offset
};

class FakeGateway final : public Gateway {
 public:
  explicit FakeGateway(std::shared_ptr<ScriptedRouter> router) : router_(std::move(router)) {}
  std::string_view Kind() const override { return "fake"; }
  Result<boost::asio::ip::address_v4> ExternalAddress() override {
    std::lock_guard lock(router_->mu);
    if (router_->failExternalOnCall.contains(++router_->externalCalls)) return Fail("router rebooted");
    return boost::asio::ip::make_address_v4("198.51.100.7");
  }
  Result<Mapping> Map(std::uint16_t internal, std::uint16_t wanted, std::chrono::seconds) override {
    std::lock_guard lock(router_->mu);
    router_->wantedExternal.push_back(wanted);
    Mapping m{internal, static_cast<std::uint16_t>(internal + router_->portOffset), router_->grantedLease};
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

class PortMapperLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions o;
    o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    auto h = Host::Create(io.ioc(), std::move(o));
    ASSERT_TRUE(h) << h.error().message;
    host = *h;
  }
  void TearDown() override {
    if (mapper) mapper->Close();
    host->Close();
    io.Stop();
  }
  PortMapperConfig config() {
    PortMapperConfig c;
    c.retryMin = 1s;
    c.retryMax = 2s;
    c.ports = [] { return std::vector<std::uint16_t>{4001}; };
    c.discover = [r = router]() -> Result<std::unique_ptr<Gateway>> {
      std::lock_guard lock(r->mu);
      ++r->discoveries;
      if (!r->discoveryResults.empty()) {
        const bool ok = r->discoveryResults.front();
        r->discoveryResults.pop_front();
        if (!ok) return Fail("nobody answered");
      }
      return std::make_unique<FakeGateway>(r);
    };
    c.onChange = [this](const std::vector<Multiaddr>& addrs) {
      std::lock_guard lock(router->mu);
      changes.push_back(addrs);
    };
    return c;
  }
  template <class T>
  T read(T ScriptedRouter::*field) {
    std::lock_guard lock(router->mu);
    return (*router).*field;
  }
  bool hostAdvertises(const std::string& addr) {
    for (const auto& a : host->Addrs())
      if (a.ToString() == addr) return true;
    return false;
  }

  testing::IoThreads io{2};
  std::shared_ptr<Host> host;
  std::shared_ptr<ScriptedRouter> router = std::make_shared<ScriptedRouter>();
  std::shared_ptr<PortMapper> mapper;
  std::vector<std::vector<Multiaddr>> changes;  // under router->mu
};

TEST_F(PortMapperLoop, RenewsBeforeExpiryKeepingTheGivenPortAndRemovesItOnClose) {
  router->grantedLease = 2s;  // renewed every second
  router->portOffset = 1000;  // the router would not give 4001 itself
  auto started = PortMapper::Start(host, config());
  ASSERT_TRUE(started);
  mapper = *started;

  ASSERT_TRUE(testing::Eventually([&] { return read(&ScriptedRouter::mapped).size() >= 3; }, 15s));
  const auto wanted = read(&ScriptedRouter::wantedExternal);
  EXPECT_EQ(wanted.front(), 4001);
  for (std::size_t i = 1; i < wanted.size(); ++i) EXPECT_EQ(wanted[i], 5001) << "renewal " << i;
  EXPECT_EQ(read(&ScriptedRouter::discoveries), 1);

  const std::string advertised = "/ip4/198.51.100.7/tcp/5001";
  ASSERT_EQ(mapper->MappedAddrs().size(), 1u);
  EXPECT_EQ(mapper->MappedAddrs().front().ToString(), advertised);
  EXPECT_TRUE(hostAdvertises(advertised));
  EXPECT_EQ(mapper->Status().gateway, "fake");
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(router->mu);
    return !changes.empty();
  }));

  mapper->Close();
  const auto unmapped = read(&ScriptedRouter::unmapped);
  ASSERT_EQ(unmapped.size(), 1u);
  EXPECT_EQ(unmapped.front().externalPort, 5001);
  EXPECT_TRUE(mapper->MappedAddrs().empty());
  EXPECT_FALSE(hostAdvertises(advertised));
  std::lock_guard lock(router->mu);
  EXPECT_EQ(changes.size(), 1u);  // renewals that change nothing stay silent
}

TEST_F(PortMapperLoop, LooksForTheGatewayAgainAfterFailuresWithBackOff) {
  // Nobody answers at first; then a router that forgets itself after one
  // round; then one that works.
  router->discoveryResults = {false};
  router->failExternalOnCall = {2};
  router->grantedLease = 2s;
  auto started = PortMapper::Start(host, config());
  ASSERT_TRUE(started);
  mapper = *started;

  ASSERT_TRUE(testing::Eventually([&] { return mapper->Status().failedAttempts == 1; }));
  EXPECT_EQ(mapper->Status().retryIn, 1s);
  EXPECT_TRUE(mapper->MappedAddrs().empty());

  // Second discovery maps; its renewal finds the router gone: mapping
  // dropped, then a third discovery maps again.
  ASSERT_TRUE(testing::Eventually([&] { return read(&ScriptedRouter::discoveries) >= 3; }, 20s));
  ASSERT_TRUE(testing::Eventually([&] { return !mapper->MappedAddrs().empty(); }, 20s));
  EXPECT_EQ(mapper->Status().failedAttempts, 0);
  EXPECT_GE(read(&ScriptedRouter::unmapped).size(), 1u);  // the lost round gave its mapping back
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(router->mu);
    return changes.size() >= 3;  // mapped, withdrawn, mapped again
  }));
  std::lock_guard lock(router->mu);
  EXPECT_FALSE(changes[0].empty());
  EXPECT_TRUE(changes[1].empty());
  EXPECT_FALSE(changes[2].empty());
}

}  // namespace
}  // namespace p2p::nat
