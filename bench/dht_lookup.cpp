// DHT lookups among many of our hosts on loopback: GetValue and FindPeer
// latency (p50/p99) and hops, next to one direct FIND_NODE round trip to a
// connected peer measured in the same run.
#include "bench_threads.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "p2p/host.hpp"
#include "p2p/protocols/kad/dht.hpp"

namespace {

namespace asio = boost::asio;
namespace kad = p2p::kad;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  std::size_t nodes = 100;
  std::size_t keys = 20;
  std::size_t lookups = 200;
};

// Each argument is tested against each prefix, so unknown options are ignored and a repeated one
// takes its last value. The number passed to substr is the prefix length: "--keys=50" is cut at 7,
// leaving "50". nodes and keys later divide random draws and indexes, so both must be at least 1.
// Text that is not a number makes stoul throw, which ends the program.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--nodes=", 0) == 0) o.nodes = std::stoul(a.substr(8));
    if (a.rfind("--keys=", 0) == 0) o.keys = std::stoul(a.substr(7));
    if (a.rfind("--lookups=", 0) == 0) o.lookups = std::stoul(a.substr(10));
  }
  return o;
}

using korvel::bench::Threads;

// Accepts every value; the newest put wins nothing here, the first is kept.
class AnyValue final : public kad::Validator {
 public:
  p2p::Result<void> Validate(p2p::ByteView, p2p::ByteView) const override { return {}; }
  p2p::Result<std::size_t> Select(p2p::ByteView, std::span<const p2p::Bytes>) const override { return 0; }
};

struct Node {
  std::shared_ptr<p2p::Host> host;
  std::shared_ptr<kad::Dht> dht;
};

p2p::Bytes bytesOf(const std::string& s) { return p2p::Bytes(s.begin(), s.end()); }

struct Summary {
  double p50Us = 0, p99Us = 0, meanHops = 0;
  std::size_t ok = 0, total = 0;
};

// us holds one time per successful attempt, while total counts the attempts planned, so ok/total
// shows failed and skipped ones together. hops is the sum over the successes. With no samples the
// early return leaves the figures at 0 and avoids dividing by zero.
Summary summarize(std::vector<double> us, double hops, std::size_t total) {
  Summary s;
  s.ok = us.size();
  s.total = total;
  if (us.empty()) return s;
  std::sort(us.begin(), us.end());
  s.p50Us = us[us.size() / 2];
  // With 200 samples this is index 198, the second largest; with 100 or fewer it is the maximum.
  // The p50 above takes the upper middle value, index 100 of 200.
  s.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  s.meanHops = hops / static_cast<double>(us.size());
  return s;
}

double elapsedUs(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// One FIND_NODE on a fresh stream to a connected peer: what a single hop costs.
asio::awaitable<bool> directFindNode(std::shared_ptr<p2p::Host> from, p2p::PeerId to, kad::Message request) {
  std::vector<std::string> protocols(1, kad::ProtocolId());
  auto opened = co_await from->NewStream(to, protocols, 10s);
  if (!opened) co_return false;
  const auto ec = co_await kad::WriteMessage(*opened->stream, request);
  if (ec) co_return false;
  auto reply = co_await kad::ReadMessage(*opened->stream);
  // This runs whether or not the reply could be read, and before the caller stops its clock, so
  // the baseline includes opening the stream, the exchange and this close.
  co_await opened->stream->CloseWrite();
  co_return reply.has_value();
}

// co_spawn needs a default-constructible result, which PeerAddrs is not.
asio::awaitable<bool> findPeer(std::shared_ptr<kad::Dht> dht, p2p::PeerId peer) {
  auto found = co_await dht->FindPeer(std::move(peer));
  // A peer found without addresses counts as a miss, since it could not be dialled.
  co_return found.has_value() && !found->addrs.empty();
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  Threads t(2);
  // The fixed seed gives the same sequence of random draws in every run.
  std::mt19937 random(7);
  std::vector<Node> nodes;
  const auto buildStart = Clock::now();
  for (std::size_t i = 0; i < o.nodes; ++i) {
    p2p::HostOptions ho;
    // Port 0 lets the system pick a free port for each host, so the real address is known only
    // from Addrs() once the host exists.
    ho.listenAddrs = {*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    auto host = p2p::Host::Create(t.ioc, std::move(ho));
    if (!host) {
      std::fprintf(stderr, "host: %s\n", host.error().message.c_str());
      return 1;
    }
    kad::DhtConfig config;
    // Every node after the first bootstraps from its predecessor, which chains the whole network
    // together. From the fourth on it also gets a random earlier node: random() % (i - 1) yields 0
    // to i - 2, so for i = 3 it picks node 0 or 1 and never repeats the predecessor, 2.
    if (i > 0) config.bootstrapPeers.push_back(p2p::PeerAddrs{nodes[i - 1].host->ID(), nodes[i - 1].host->Addrs()});
    if (i > 2) {
      const auto& other = nodes[random() % (i - 1)];
      config.bootstrapPeers.push_back(p2p::PeerAddrs{other.host->ID(), other.host->Addrs()});
    }
    auto dht = kad::Dht::Create(*host, std::move(config));
    // The name matches the first segment of the keys used below, "/bench/key0" and so on.
    dht->SetValidator("bench", std::make_shared<AnyValue>());
    dht->Start();
    nodes.push_back(Node{*host, dht});
    // Nodes join one at a time, each after its predecessors have been through this step. A failed
    // bootstrap is only reported, and the node still takes part in the measurements.
    if (auto booted = t.run(dht->Bootstrap()); !booted) std::fprintf(stderr, "bootstrap %zu: %s\n", i, booted.error().message.c_str());
  }
  std::printf("%zu nodes bootstrapped in %.1f s\n", o.nodes,
              std::chrono::duration<double>(Clock::now() - buildStart).count());

  for (std::size_t k = 0; k < o.keys; ++k) {
    // A failed put does not stop the run; later reads of that key may then miss and lower the
    // success count of GetValue.
    auto put = t.run(nodes[random() % o.nodes].dht->PutValue(bytesOf("/bench/key" + std::to_string(k)),
                                                             bytesOf("value" + std::to_string(k))));
    if (!put) std::fprintf(stderr, "put %zu: %s\n", k, put.error().message.c_str());
  }

  // Baseline: one direct round trip to an already connected peer.
  std::vector<double> baseline;
  for (std::size_t i = 0; i < o.lookups; ++i) {
    const auto& from = nodes[random() % o.nodes];
    auto peers = from.host->ConnectedPeers();
    // A skipped attempt still counts in the total passed to summarize.
    if (peers.empty()) continue;
    kad::Message request;
    request.type = kad::MessageType::FindNode;
    request.key = bytesOf("target" + std::to_string(i));
    const auto start = Clock::now();
    if (t.run(directFindNode(from.host, peers[random() % peers.size()], std::move(request))))
      baseline.push_back(elapsedUs(start));
  }
  const Summary base = summarize(baseline, 0, o.lookups);

  std::vector<double> gets;
  double getHops = 0;
  for (std::size_t i = 0; i < o.lookups; ++i) {
    const auto& from = nodes[random() % o.nodes];
    const auto before = from.dht->Stats();
    const auto start = Clock::now();
    // Keys are read in rotation: with 200 lookups and 20 keys, each is asked for ten times, from a
    // random node each time.
    auto value = t.run(from.dht->GetValue(bytesOf("/bench/key" + std::to_string(i % o.keys))));
    if (!value) continue;
    gets.push_back(elapsedUs(start));
    // The hops counter is cumulative, so the cost of one lookup is the difference around it. This
    // relies on running lookups one after another. Failed ones add neither time nor hops, which
    // keeps the mean over the same set.
    getHops += static_cast<double>(from.dht->Stats().hops - before.hops);
  }
  const Summary get = summarize(gets, getHops, o.lookups);

  std::vector<double> finds;
  double findHops = 0;
  for (std::size_t i = 0; i < o.lookups; ++i) {
    const auto& from = nodes[random() % o.nodes];
    const auto& target = nodes[random() % o.nodes];
    if (target.host == from.host) continue;
    // Connected peers are answered without a lookup.
    from.host->Network().ClosePeer(target.host->ID());
    // Waits for the close to take effect, for about 100 ms at most, and goes on even if the peer
    // is still connected; the check on the lookups counter below discards such a sample.
    for (int wait = 0; wait < 100 && from.host->ConnectednessOf(target.host->ID()) != p2p::Connectedness::NotConnected;
         ++wait)
      std::this_thread::sleep_for(1ms);
    const auto before = from.dht->Stats();
    const auto start = Clock::now();
    if (!t.run(findPeer(from.dht, target.host->ID()))) continue;
    const double us = elapsedUs(start);
    // An unchanged counter means FindPeer answered without a lookup, and its very short time would
    // pull the percentiles down.
    if (from.dht->Stats().lookups == before.lookups) continue;  // still connected after all
    finds.push_back(us);
    findHops += static_cast<double>(from.dht->Stats().hops - before.hops);
  }
  const Summary find = summarize(finds, findHops, o.lookups);

  std::printf("direct FIND_NODE:  p50 %8.0f us  p99 %8.0f us  (%zu/%zu)\n", base.p50Us, base.p99Us, base.ok, base.total);
  std::printf("GetValue:          p50 %8.0f us  p99 %8.0f us  hops %.2f  (%zu/%zu)  p50 ratio to direct %.1f\n",
              get.p50Us, get.p99Us, get.meanHops, get.ok, get.total, base.p50Us > 0 ? get.p50Us / base.p50Us : 0);
  std::printf("FindPeer:          p50 %8.0f us  p99 %8.0f us  hops %.2f  (%zu/%zu)  p50 ratio to direct %.1f\n",
              find.p50Us, find.p99Us, find.meanHops, find.ok, find.total, base.p50Us > 0 ? find.p50Us / base.p50Us : 0);

  // All DHTs close before any host does, since each runs on top of its host. The pause then gives
  // the threads time to run what the closing left pending before they are stopped.
  for (auto& n : nodes) n.dht->Close();
  for (auto& n : nodes) n.host->Close();
  std::this_thread::sleep_for(100ms);
  t.stop();
  return 0;
}
