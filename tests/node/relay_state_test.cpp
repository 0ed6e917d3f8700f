// Seeds, circuit addresses and the reservation keeper's decisions.
#include "node/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace korvel::node {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A new random key on each call, so two peers in one test differ and no expected value can depend
// on a fixed id.
p2p::PeerId newPeer() { return p2p::PeerId::FromPublicKey(p2p::crypto::PrivateKey::GenerateEd25519().Public()); }

// Dereferences the parse result unchecked, so pass only well-formed addresses.
p2p::Multiaddr addr(const std::string& s) { return *p2p::Multiaddr::Parse(s); }

TEST(ParseBootstrap, KeepsGoodEntriesInOrder) {
  auto a = newPeer(), b = newPeer();
  std::vector<std::string> entries = {
      "  /ip4/203.0.113.5/tcp/4001/p2p/" + a.ToBase58() + " ",
      "",
      "/ip4/203.0.113.5/tcp/4001",        // no peer
      "no es una dirección",              // not a multiaddr
      "/ip4/203.0.113.6/tcp/4001/p2p/" + a.ToBase58(),  // same peer: its own record
      "/p2p/" + b.ToBase58(),             // peer only
  };
  auto seeds = ParseBootstrap(entries);
  // Three of the six entries survive: the blank one, the one without a peer and the malformed one
  // are skipped without failing the rest.
  ASSERT_EQ(seeds.size(), 3u);
  EXPECT_EQ(seeds[0].id, a);
  ASSERT_EQ(seeds[0].addrs.size(), 1u);
  // Blanks are trimmed and the /p2p part moves into id, leaving only the transport address.
  EXPECT_EQ(seeds[0].addrs[0].ToString(), "/ip4/203.0.113.5/tcp/4001");
  EXPECT_EQ(seeds[1].addrs[0].ToString(), "/ip4/203.0.113.6/tcp/4001");
  EXPECT_EQ(seeds[2].id, b);
  // A seed without addresses is still kept; KeepReservations can look its addresses up in the
  // peerstore.
  EXPECT_TRUE(seeds[2].addrs.empty());
}

TEST(RelayState, CircuitAddressesAndFactory) {
  auto seed = newPeer();
  auto self = newPeer();
  p2p::PeerAddrs s{seed, {addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip4/203.0.113.5/tcp/4001")}};
  auto circuits = CircuitAddrs(s);
  ASSERT_EQ(circuits.size(), 1u);  // loopback left out while another exists
  EXPECT_EQ(circuits[0].ToString(), "/ip4/203.0.113.5/tcp/4001/p2p/" + seed.ToBase58() + "/p2p-circuit");
  p2p::PeerAddrs onlyLoopback{seed, {addr("/ip4/127.0.0.1/tcp/4001")}};
  // With no other address to offer, loopback is used after all, which keeps setups on a single
  // machine working.
  EXPECT_EQ(CircuitAddrs(onlyLoopback).size(), 1u);

  RelayState relay;
  std::vector<p2p::Multiaddr> own = {addr("/ip4/192.168.1.2/tcp/4001")};
  // With no reservation held, Factory returns the node's own addresses unchanged.
  EXPECT_EQ(relay.Factory(own), own);
  EXPECT_TRUE(relay.Addrs(self).empty());
  relay.Put(seed.ToBase58(), circuits);
  auto withCircuit = own;
  withCircuit.push_back(circuits[0]);
  // Circuit addresses go after the node's own, and the comparison depends on that order.
  EXPECT_EQ(relay.Factory(own), withCircuit);
  EXPECT_EQ(relay.Factory(withCircuit), withCircuit);  // no duplicates
  // Addrs adds the node's own id after the circuit, giving a full address that others can dial.
  EXPECT_EQ(relay.Addrs(self), std::vector<std::string>{circuits[0].ToString() + "/p2p/" + self.ToBase58()});
  // Holding a circuit address does not by itself change the reachability.
  EXPECT_EQ(relay.Reach(), kReachUnknown);
}

// Stands in for the network: it records which relays were asked and returns prepared answers. The
// function from reserver() captures this, so the object must outlive the pass that uses it. A
// relay with no prepared answer makes at() throw.
struct FakeRelay {
  std::map<std::string, p2p::Result<std::chrono::system_clock::time_point>> answers;
  std::vector<std::string> asked;
  Reserver reserver() {
    return [this](p2p::PeerAddrs relay, std::chrono::steady_clock::duration) -> asio::awaitable<
               p2p::Result<std::chrono::system_clock::time_point>> {
      asked.push_back(relay.id.ToBase58());
      co_return answers.at(relay.id.ToBase58());
    };
  }
};

// Runs one keeper pass to its end on its own io_context and returns the wait it asks for. Nothing
// sleeps for that time, so waits of many minutes are tested at once. An exception in the pass
// comes out of get().
std::chrono::steady_clock::duration pass(RelayState& relay, const std::vector<p2p::PeerAddrs>& seeds,
                                         p2p::net::Peerstore& ps, FakeRelay& fake) {
  asio::io_context io;
  auto f = asio::co_spawn(io, KeepReservations(relay, seeds, ps, fake.reserver()), asio::use_future);
  io.run();
  return f.get();
}

TEST(ReservationKeeper, FollowsReachabilityAndExpiry) {
  auto seedA = newPeer(), seedB = newPeer(), self = newPeer();
  p2p::net::Peerstore ps;
  // B has no configured address: the peerstore's are used.
  ps.AddAddrs(seedB, {addr("/ip4/198.51.100.9/tcp/4001")}, std::chrono::hours(1));
  std::vector<p2p::PeerAddrs> seeds = {{seedA, {addr("/ip4/203.0.113.5/tcp/4001")}}, {seedB, {}}};
  RelayState relay;
  FakeRelay fake;
  // Taken once, so the expiry times below share one starting point.
  auto now = std::chrono::system_clock::now();

  // Public: nothing asked, table emptied.
  relay.Put("x", {addr("/ip4/203.0.113.1/tcp/1/p2p/" + seedA.ToBase58() + "/p2p-circuit")});
  // SetPrivate has not been called yet, so the keeper asks no relay, clears even an entry under an
  // unknown key and only asks to be run again.
  EXPECT_EQ(pass(relay, seeds, ps, fake), kKeeperRetryWait);
  EXPECT_TRUE(fake.asked.empty());
  EXPECT_TRUE(relay.Addrs(self).empty());

  // Private: both reserved; the sooner renewal wins over 15 minutes.
  relay.SetPrivate(true);
  fake.answers.emplace(seedA.ToBase58(), now + std::chrono::hours(1));
  fake.answers.emplace(seedB.ToBase58(), now + std::chrono::minutes(20));
  auto wait = pass(relay, seeds, ps, fake);
  // B expires in 20 minutes and calls for a pass in about 10, sooner than the usual 15; A's hour
  // does not matter. A minute of slack on each side covers the time since now was taken.
  EXPECT_GT(wait, std::chrono::minutes(9));
  EXPECT_LT(wait, std::chrono::minutes(11));
  auto held = relay.Addrs(self);
  ASSERT_EQ(held.size(), 2u);
  // B was configured without addresses, so this one can only have come from the peerstore.
  EXPECT_NE(std::find(held.begin(), held.end(),
                      "/ip4/198.51.100.9/tcp/4001/p2p/" + seedB.ToBase58() + "/p2p-circuit/p2p/" + self.ToBase58()),
            held.end());

  // A reservation expiring too soon to renew early leaves the 15 minutes.
  fake.answers.at(seedB.ToBase58()) = now + std::chrono::minutes(11);
  fake.answers.at(seedA.ToBase58()) = now + std::chrono::hours(2);
  // B's 11 minutes are too near and A's two hours too far to shorten the wait, so the default
  // stands.
  EXPECT_EQ(pass(relay, seeds, ps, fake), kKeeperRenewWait);

  // A lost reservation drops its addresses and retries soon.
  fake.answers.at(seedA.ToBase58()) = p2p::Fail("sin reserva");
  // One failure is enough for the short wait, although B was reserved in the same pass.
  EXPECT_EQ(pass(relay, seeds, ps, fake), kKeeperRetryWait);
  EXPECT_FALSE(relay.Has(seedA.ToBase58()));
  // Only the seed that failed loses its entry; B stays reachable meanwhile.
  EXPECT_TRUE(relay.Has(seedB.ToBase58()));
}

}  // namespace
}  // namespace korvel::node
