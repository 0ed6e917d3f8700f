// Pubsub delivery over a sparse mesh of our own hosts on loopback: delivery
// ratio and publish-to-receipt latency (p50, p99), next to one-hop delivery
// between two directly connected routers and a plain stream round trip,
// all measured in this run.
#include "bench_threads.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "p2p/host.hpp"
#include "p2p/protocols/gossipsub/router.hpp"

namespace {

namespace asio = boost::asio;
namespace gs = p2p::gossipsub;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kTopic = "bench";
const std::string kEcho = "/bench/echo/1.0.0";
// Built from kEcho, so it must stay below it: globals within one file are initialised in the order
// they are defined.
const std::vector<std::string> kEchoOnly = {kEcho};

struct Options {
  int nodes = 50;
  int dialsPerNode = 3;  // plus as many accepted: about 6 links each
  int messages = 200;
  std::chrono::milliseconds gap{20};
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--nodes=", 0) == 0) o.nodes = std::stoi(a.substr(8));
    if (a.rfind("--messages=", 0) == 0) o.messages = std::stoi(a.substr(11));
    if (a.rfind("--gap-ms=", 0) == 0) o.gap = std::chrono::milliseconds(std::stoi(a.substr(9)));
  }
  return o;
}

using korvel::bench::Threads;

// Receipt times by message index, for every node.
struct Receipts {
  // Guards both tables, which the collecting coroutines write on the I/O threads while runMesh
  // polls them. An entry of at means something only where the matching entry of copies is above 0.
  std::mutex mu;
  std::vector<std::vector<Clock::time_point>> at;  // [node][message]
  std::vector<std::vector<int>> copies;
};

struct Node {
  std::shared_ptr<p2p::Host> host;
  std::shared_ptr<gs::GossipSub> router;
  std::shared_ptr<gs::Topic> topic;
};

Node makeNode(asio::io_context& ioc) {
  p2p::HostOptions o;
  o.listenAddrs = {*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  Node n;
  n.host = *p2p::Host::Create(ioc, std::move(o));
  n.router = *gs::GossipSub::Create(n.host);
  n.topic = *n.router->Join(kTopic);
  return n;
}

// Starts one receiving loop for a node, which runs until Next returns no message. The loop keeps
// the subscription alive through its own shared pointer but holds receipts by reference, so
// receipts must outlive it and must already be sized for every node and message.
void collect(asio::io_context& ioc, std::shared_ptr<gs::Subscription> sub, Receipts& receipts, int node) {
  asio::co_spawn(
      asio::make_strand(ioc),
      [sub, &receipts, node]() -> asio::awaitable<void> {
        while (true) {
          auto m = co_await sub->Next();
          if (!m) break;
          // The time is taken before the lock, so waiting for other collectors does not add to the
          // latency.
          const auto now = Clock::now();
          // The payload is the message's index in decimal, as runMesh publishes it, and it selects
          // the column in both tables.
          const int index = std::stoi(std::string(m->data.begin(), m->data.end()));
          std::lock_guard lock(receipts.mu);
          // The post-increment is 0 only for the first copy, so later copies raise the count but
          // leave the first receipt time in place.
          if (receipts.copies[node][index]++ == 0) receipts.at[node][index] = now;
        }
      },
      asio::detached);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Rounds down to an existing sample: for 200 values, p = 0.99 gives 197.01 and so index 197. p =
  // 1.0 gives the last index, which is how runMesh gets the maximum.
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

// expected leaves out each message's publisher. delivered counts node and message pairs that
// arrived at least once, and duplicates the further copies handed to the same subscriber.
struct Result {
  std::size_t expected = 0;
  std::size_t delivered = 0;
  std::size_t duplicates = 0;
  double p50 = 0, p99 = 0, max = 0;
};

// n routers, publishes from random nodes, receipts everywhere else.
Result runMesh(int count, int dialsPerNode, int messages, std::chrono::milliseconds gap, bool quiet) {
  Threads t(2);
  std::mt19937 rng(42);
  std::vector<Node> nodes;
  for (int i = 0; i < count; ++i) nodes.push_back(makeNode(t.ioc));
  Receipts receipts;
  // Both tables get their full size before any collector starts, so no later resize can move them
  // under a running coroutine.
  receipts.at.assign(count, std::vector<Clock::time_point>(messages));
  receipts.copies.assign(count, std::vector<int>(messages, 0));
  for (int i = 0; i < count; ++i) collect(t.ioc, *nodes[i].topic->Subscribe(), receipts, i);
  auto link = [&](int a, int b) {
    auto r = t.run(nodes[a].host->Connect(p2p::PeerAddrs{nodes[b].host->ID(), nodes[b].host->Addrs()}, 10s));
    if (!r) std::fprintf(stderr, "connect: %s\n", r.error().message.c_str());
  };
  // Two nodes need a single link; the ring below would dial the same pair once from each side.
  if (count == 2) {
    link(0, 1);
  } else {
    for (int i = 0; i < count; ++i) {
      link(i, (i + 1) % count);  // a ring keeps the graph connected
      // The ring link is the first dial, so this adds up to dialsPerNode - 1 random ones. With the
      // default of 3, 50 nodes make at most 150 dials, or 300 connection ends, about 6 per node. A
      // draw of the node itself is dropped, and a pair may be drawn twice.
      for (int k = 1; k < dialsPerNode; ++k) {
        int j = static_cast<int>(rng() % count);
        if (j != i) link(i, j);
      }
    }
  }
  // Let subscriptions spread and meshes form.
  const auto settleDeadline = Clock::now() + 30s;
  // A node is ready when it has at least 4 mesh peers, or as many as its connections if fewer, and
  // sees as many peers in the topic as it has connections. With 6 connections that means 4 in the
  // mesh and 6 listed. After 30 s the run goes on regardless, so a mesh that formed badly shows in
  // the figures.
  while (Clock::now() < settleDeadline) {
    bool ready = true;
    for (auto& n : nodes)
      if (n.router->MeshPeers(kTopic).size() < std::min<std::size_t>(4, n.host->ConnectedPeers().size()) ||
          n.router->ListPeers(kTopic).size() < n.host->ConnectedPeers().size())
        ready = false;
    if (ready) break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(2s);
  if (!quiet) {
    std::size_t meshTotal = 0, linkTotal = 0;
    for (auto& n : nodes) {
      // Summed over all nodes, each link is counted once at either end, which is why the output
      // speaks of connection ends.
      meshTotal += n.router->MeshPeers(kTopic).size();
      linkTotal += n.host->ConnectedPeers().size();
    }
    std::printf("  mesh links formed: %zu of %zu connection ends\n", meshTotal, linkTotal);
  }

  std::vector<Clock::time_point> sentAt(messages);
  std::vector<int> publisher(messages);
  for (int m = 0; m < messages; ++m) {
    // With two nodes, node 0 always publishes, so each delivery is exactly one hop in the same
    // direction.
    publisher[m] = count == 2 ? 0 : static_cast<int>(rng() % count);
    // Taken before Publish, so the latency includes the publisher's own work. sentAt and publisher
    // are used by this thread alone and need no lock.
    sentAt[m] = Clock::now();
    const std::string text = std::to_string(m);
    auto r = t.run(nodes[publisher[m]].topic->Publish(p2p::Bytes(text.begin(), text.end())));
    if (!r) std::fprintf(stderr, "publish: %s\n", r.error().message.c_str());
    // The gap starts once Publish has finished, so the real interval is the gap plus the time of
    // the call.
    std::this_thread::sleep_for(gap);
  }
  // Wait for stragglers (gossip repairs), at most a few heartbeats.
  const auto expected = static_cast<std::size_t>(messages) * static_cast<std::size_t>(count - 1);
  const auto drainDeadline = Clock::now() + 6s;
  Result result;
  // Every node but the publisher should receive each message: 200 messages among 50 nodes make 200
  // x 49 = 9800.
  result.expected = expected;
  while (Clock::now() < drainDeadline) {
    std::size_t got = 0;
    {
      // The lock is held only for the count and released before the sleep, so collectors can
      // record receipts between polls.
      std::lock_guard lock(receipts.mu);
      for (int n = 0; n < count; ++n)
        for (int m = 0; m < messages; ++m)
          if (n != publisher[m] && receipts.copies[n][m] > 0) ++got;
    }
    if (got == expected) break;
    std::this_thread::sleep_for(50ms);
  }
  std::vector<double> latencies;
  {
    std::lock_guard lock(receipts.mu);
    for (int n = 0; n < count; ++n)
      for (int m = 0; m < messages; ++m) {
        // A missing receipt still holds a default time point, so it must be left out of the
        // latencies; it shows only as delivered falling short of expected. A copy the publisher
        // gets of its own message is ignored too.
        if (n == publisher[m] || receipts.copies[n][m] == 0) continue;
        ++result.delivered;
        result.duplicates += static_cast<std::size_t>(receipts.copies[n][m] - 1);
        latencies.push_back(std::chrono::duration<double, std::milli>(receipts.at[n][m] - sentAt[m]).count());
      }
  }
  result.p50 = percentile(latencies, 0.50);
  result.p99 = percentile(latencies, 0.99);
  result.max = percentile(latencies, 1.0);
  if (!quiet) {
    std::uint64_t dropped = 0;
    for (auto& n : nodes) dropped += n.router->Stats().outboundDropped;
    std::printf("  outbound RPCs dropped across all routers: %llu\n", static_cast<unsigned long long>(dropped));
    std::uint64_t duplicates = 0, brokenPromises = 0;
    for (auto& n : nodes) {
      // These are the routers' own counters of copies they dropped, unlike Result::duplicates,
      // which counts repeats that reached a subscriber.
      const auto stats = n.router->Stats();
      duplicates += stats.duplicates;
      brokenPromises += stats.brokenPromises;
    }
    std::printf("  copies dropped as already seen: %llu; broken IWANT promises: %llu\n",
                static_cast<unsigned long long>(duplicates), static_cast<unsigned long long>(brokenPromises));
  }
  for (auto& n : nodes) {
    n.router->Close();
    n.host->Close();
  }
  std::this_thread::sleep_for(100ms);
  return result;
}

// A plain stream between two hosts: one small message there and back.
double streamRoundTripMs(int rounds) {
  // Uses the same node set-up as the mesh, so the baseline hosts run a router as well. The result
  // is the median round trip in ms, or 0 if the stream could not be opened.
  Threads t(2);
  auto a = makeNode(t.ioc);
  auto b = makeNode(t.ioc);
  b.host->SetStreamHandler(kEcho, [](p2p::net::IncomingStream in) -> asio::awaitable<void> {
    char buf[64];
    while (true) {
      // Echoes whatever piece has arrived, up to 64 bytes, so a message may come back split. The
      // loop ends at the first read or write error, including the dialer's reset.
      const auto [ec, n] = co_await in.stream->ReadSome(asio::buffer(buf));
      if (ec) break;
      const auto wec = co_await in.stream->Write(asio::buffer(buf, n));
      if (wec) break;
    }
  });
  (void)t.run(a.host->Connect(p2p::PeerAddrs{b.host->ID(), b.host->Addrs()}, 10s));
  // The lambda is called on the spot and captures by reference; its closure lives until the end of
  // this statement, which covers the coroutine because t.run returns only with its result.
  std::vector<double> rtts = t.run([&]() -> asio::awaitable<std::vector<double>> {
    std::vector<double> out;
    auto s = co_await a.host->NewStream(b.host->ID(), kEchoOnly, 10s);
    if (!s) co_return out;
    char buf[8] = "ping...";
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      const auto wec = co_await s->stream->Write(asio::buffer(buf));
      if (wec) break;
      // Waits for all 8 bytes, the seven characters and the closing zero, however they were split.
      // They land in the buffer they were sent from, which then holds the same message for the
      // next round.
      const auto rec = co_await p2p::ReadExactly(*s->stream, asio::buffer(buf));
      if (rec) break;
      out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    s->stream->Reset();
    co_return out;
  }());
  a.router->Close();
  b.router->Close();
  a.host->Close();
  b.host->Close();
  std::this_thread::sleep_for(100ms);
  return percentile(rtts, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const double heartbeatMs = 1000;  // the router's default heartbeat

  const double rtt = streamRoundTripMs(200);
  std::printf("baseline: stream round trip between two hosts, p50 %.3f ms\n", rtt);
  // The dial count has no effect with two nodes, which get a single link. quiet leaves out the
  // mesh and router statistics.
  const Result hop = runMesh(2, 1, o.messages, o.gap, true);
  std::printf("baseline: one-hop pubsub delivery between two routers, p50 %.3f ms, p99 %.3f ms\n", hop.p50, hop.p99);

  std::printf("mesh: %d routers, ~%d links each, %d messages from random nodes every %lld ms\n", o.nodes,
              2 * o.dialsPerNode, o.messages, static_cast<long long>(o.gap.count()));
  const Result mesh = runMesh(o.nodes, o.dialsPerNode, o.messages, o.gap, false);
  // expected is 0 when there are no messages or only one node, and the ratio is then reported as
  // 0.
  const double ratio = mesh.expected ? 100.0 * static_cast<double>(mesh.delivered) / static_cast<double>(mesh.expected) : 0;
  std::printf("  delivered %zu / %zu (%.2f%%), duplicate deliveries %zu\n", mesh.delivered, mesh.expected, ratio,
              mesh.duplicates);
  std::printf("  latency p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", mesh.p50, mesh.p99, mesh.max);
  std::printf("  ratio to one-hop delivery: p50 x%.2f, p99 x%.2f; to stream round trip: p50 x%.2f\n",
              hop.p50 > 0 ? mesh.p50 / hop.p50 : 0, hop.p99 > 0 ? mesh.p99 / hop.p99 : 0, rtt > 0 ? mesh.p50 / rtt : 0);
  // Both conditions must hold: a single missing delivery fails the target however low the latency,
  // and p99 may be at most 3000 ms. The verdict is only printed; the exit code is 0 either way.
  const bool met = mesh.delivered == mesh.expected && mesh.p99 <= 3 * heartbeatMs;
  std::printf("target: 100%% delivered and p99 within 3 heartbeats (%.0f ms): %s\n", 3 * heartbeatMs,
              met ? "met" : "NOT met");
  return 0;
}
