// Memory per connected peer: one host connected to N others in this process,
// connected in steps, with the resident set size (RSS) read after each step.
// Both ends of every connection live here, so each figure is the cost of
// one connection, both ends. Next to it, baselines measured in the same run
// the same way: an idle yamux session pair over a memory pipe, and a plain
// TCP connection pair (user space only; the kernel's buffers are not in
// RSS). Each measurement runs in a child process of its own so that memory
// freed by one does not hide the growth of the next.
//
//   memory_per_peer [--peers N] [--steps S]
#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/host.hpp"
#include "p2p/mux/yamux.hpp"
#include "p2p/net/memory_pipe.hpp"
#include "p2p/protocols/gossipsub/router.hpp"
#include "p2p/protocols/kad/dht.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kSettle = 1500ms;  // identify, DHT and gossip chatter after a step
constexpr auto kConnectTimeout = 30s;
constexpr const char* kTopic = "bench";

struct Memory {
  double rss = 0;   // bytes resident
  double heap = 0;  // bytes malloc has handed out
};

// Freed memory goes back to the system first, so RSS shows what is held.
Memory measure() {
  ::malloc_trim(0);
  Memory m;
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  m.rss = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
  const auto info = ::mallinfo2();
  m.heap = static_cast<double>(info.uordblks + info.hblkhd);  // small blocks and mmapped ones
  return m;
}

// An io_context on two threads, as the node runs it.
class Io {
 public:
  Io() : work_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Io() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& ioc() { return ioc_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// One measurement: growth per item over the whole run and per step.
struct Figures {
  double perItemRss = 0;
  double perItemHeap = 0;
  std::vector<double> stepRss;  // growth per item within each step
};

Figures figures(const std::vector<Memory>& points, int perStep) {
  Figures f;
  const double items = static_cast<double>(perStep) * static_cast<double>(points.size() - 1);
  f.perItemRss = (points.back().rss - points.front().rss) / items;
  f.perItemHeap = (points.back().heap - points.front().heap) / items;
  for (std::size_t i = 1; i < points.size(); ++i) f.stepRss.push_back((points[i].rss - points[i - 1].rss) / perStep);
  return f;
}

// The measurements below run in a child process that ends without tearing
// down what it built, so they leave their objects behind on purpose.
Figures yamuxPairs(int count, int steps) {
  auto& io = *new Io;
  auto& sessions = *new std::vector<std::shared_ptr<p2p::mux::Session>>;
  std::vector<Memory> points = {measure()};
  const int perStep = count / steps;
  for (int s = 0; s < steps; ++s) {
    for (int i = 0; i < perStep; ++i) {
      auto strand = asio::make_strand(io.ioc());
      auto [a, b] = p2p::net::MakeMemoryPipe(strand);
      auto client = p2p::mux::Session::Create(std::move(a), true);
      auto server = p2p::mux::Session::Create(std::move(b), false);
      client->Start();
      server->Start();
      sessions.push_back(std::move(client));
      sessions.push_back(std::move(server));
    }
    std::this_thread::sleep_for(kSettle / 3);
    points.push_back(measure());
  }
  return figures(points, perStep);
}

Figures tcpPairs(int count, int steps) {
  auto& ioc = *new asio::io_context;
  auto& acceptor = *new asio::ip::tcp::acceptor(ioc, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto& sockets = *new std::vector<asio::ip::tcp::socket>;
  sockets.reserve(2 * static_cast<std::size_t>(count));
  std::vector<Memory> points = {measure()};
  const int perStep = count / steps;
  for (int s = 0; s < steps; ++s) {
    for (int i = 0; i < perStep; ++i) {
      asio::ip::tcp::socket client(ioc);
      client.connect(acceptor.local_endpoint());
      sockets.push_back(acceptor.accept());
      sockets.push_back(std::move(client));
    }
    points.push_back(measure());
  }
  return figures(points, perStep);
}

// The services a full node runs on every host, kept alive with it.
struct Services {
  std::shared_ptr<p2p::kad::Dht> dht;
  std::shared_ptr<p2p::gossipsub::GossipSub> gossip;
  std::shared_ptr<p2p::gossipsub::Topic> topic;
  std::shared_ptr<p2p::gossipsub::Subscription> subscription;
};

std::optional<Services> startServices(const std::shared_ptr<p2p::Host>& host) {
  Services s;
  s.dht = p2p::kad::Dht::Create(host, p2p::kad::DhtConfig{});
  s.dht->Start();
  auto gossip = p2p::gossipsub::GossipSub::Create(host);
  if (!gossip) return std::nullopt;
  s.gossip = *gossip;
  auto topic = s.gossip->Join(kTopic);
  if (!topic) return std::nullopt;
  s.topic = *topic;
  auto subscription = s.topic->Subscribe();
  if (!subscription) return std::nullopt;
  s.subscription = *subscription;
  return s;
}

asio::awaitable<bool> connectOne(std::shared_ptr<p2p::Host> from, p2p::PeerAddrs to) {
  auto r = co_await from->Connect(std::move(to), kConnectTimeout);
  co_return r.has_value();
}

// Growth per connected peer of one host connected to `count` others; with
// services, every host runs a DHT server and a subscribed GossipSub router.
std::optional<Figures> hostPeers(int count, int steps, bool services, Memory* perHost) {
  auto& io = *new Io;
  auto& hosts = *new std::vector<std::shared_ptr<p2p::Host>>;
  auto& running = *new std::vector<Services>;
  const Memory empty = measure();
  for (int i = 0; i <= count; ++i) {
    p2p::HostOptions o;
    o.listenAddrs.push_back(*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
    auto h = p2p::Host::Create(io.ioc(), std::move(o));
    if (!h) {
      std::fprintf(stderr, "host: %s\n", h.error().message.c_str());
      return std::nullopt;
    }
    hosts.push_back(*h);
    if (services) {
      auto s = startServices(*h);
      if (!s) return std::nullopt;
      running.push_back(std::move(*s));
    }
  }
  std::this_thread::sleep_for(kSettle);
  std::vector<Memory> points = {measure()};
  perHost->rss = (points[0].rss - empty.rss) / (count + 1);
  perHost->heap = (points[0].heap - empty.heap) / (count + 1);

  const auto& hub = hosts[0];
  const int perStep = count / steps;
  for (int s = 0; s < steps; ++s) {
    std::vector<std::future<bool>> dials;
    for (int i = 1 + s * perStep; i <= (s + 1) * perStep; ++i)
      dials.push_back(asio::co_spawn(asio::make_strand(io.ioc()),
                                     connectOne(hub, p2p::PeerAddrs{hosts[i]->ID(), hosts[i]->Addrs()}),
                                     asio::use_future));
    for (auto& d : dials) {
      if (!d.get()) {
        std::fprintf(stderr, "a connection failed\n");
        return std::nullopt;
      }
    }
    std::this_thread::sleep_for(kSettle);
    points.push_back(measure());
  }
  if (hub->ConnectedPeers().size() != static_cast<std::size_t>(steps * perStep)) {
    std::fprintf(stderr, "hub holds %zu connections, not %d\n", hub->ConnectedPeers().size(), steps * perStep);
    return std::nullopt;
  }
  return figures(points, perStep);
}

// Runs fn in a child process and reads back its figures.
struct Outcome {
  Figures figures;
  Memory perHost;
};

std::optional<Outcome> inChild(const std::function<std::optional<Outcome>()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto out = fn();
    std::string text;
    if (out) {
      text = fmt::format("{} {} {} {} {}", out->figures.perItemRss, out->figures.perItemHeap, out->perHost.rss,
                         out->perHost.heap, out->figures.stepRss.size());
      for (double v : out->figures.stepRss) text += fmt::format(" {}", v);
    }
    if (!text.empty() && ::write(fds[1], text.data(), text.size()) < 0) ::_exit(1);
    ::_exit(out ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return std::nullopt;
  Outcome o;
  std::size_t stepCount = 0;
  std::istringstream in(text);
  in >> o.figures.perItemRss >> o.figures.perItemHeap >> o.perHost.rss >> o.perHost.heap >> stepCount;
  o.figures.stepRss.resize(stepCount);
  for (auto& v : o.figures.stepRss) in >> v;
  return o;
}

std::string steps(const Figures& f) {
  std::string out;
  for (double v : f.stepRss) out += fmt::format("{}{:.0f}", out.empty() ? "" : ", ", v);
  return out;
}

void report(const char* what, const Outcome& o, const char* baselineName, const Outcome& baseline) {
  fmt::print("{:<44} {:>9.0f} B RSS  {:>9.0f} B heap   ratio {:5.1f} to {} (per step: {})\n", what,
             o.figures.perItemRss, o.figures.perItemHeap, o.figures.perItemRss / baseline.figures.perItemRss,
             baselineName, steps(o.figures));
}

}  // namespace

int main(int argc, char** argv) {
  int peers = 200;
  int stepCount = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--peers") peers = std::stoi(argv[i + 1]);
    if (flag == "--steps") stepCount = std::stoi(argv[i + 1]);
  }
  peers -= peers % stepCount;
  fmt::print("{} peers connected in {} steps; figures are per connection, both ends in this process\n", peers,
             stepCount);

  auto yamux = inChild([&]() -> std::optional<Outcome> { return Outcome{yamuxPairs(peers, stepCount), {}}; });
  auto tcp = inChild([&]() -> std::optional<Outcome> { return Outcome{tcpPairs(peers, stepCount), {}}; });
  auto bare = inChild([&]() -> std::optional<Outcome> {
    Outcome o;
    auto f = hostPeers(peers, stepCount, false, &o.perHost);
    if (!f) return std::nullopt;
    o.figures = *f;
    return o;
  });
  auto full = inChild([&]() -> std::optional<Outcome> {
    Outcome o;
    auto f = hostPeers(peers, stepCount, true, &o.perHost);
    if (!f) return std::nullopt;
    o.figures = *f;
    return o;
  });
  if (!yamux || !tcp) {
    std::fprintf(stderr, "a baseline could not be measured\n");
    return 1;
  }
  fmt::print("{:<44} {:>9.0f} B RSS  {:>9.0f} B heap   (per step: {})\n", "baseline: idle yamux session pair, memory pipe",
             yamux->figures.perItemRss, yamux->figures.perItemHeap, steps(yamux->figures));
  fmt::print("{:<44} {:>9.0f} B RSS  {:>9.0f} B heap   (per step: {})\n", "baseline: TCP connection pair", tcp->figures.perItemRss,
             tcp->figures.perItemHeap, steps(tcp->figures));
  if (bare) {
    report("bare host, per connected peer", *bare, "yamux pair", *yamux);
    fmt::print("{:<44} {:>9.0f} B RSS  {:>9.0f} B heap\n", "  (an idle bare host, before connecting)", bare->perHost.rss,
               bare->perHost.heap);
  } else {
    fmt::print("bare hosts: measurement failed\n");
  }
  if (full) {
    report("host + DHT + GossipSub, per connected peer", *full, "yamux pair", *yamux);
    fmt::print("{:<44} {:>9.0f} B RSS  {:>9.0f} B heap\n", "  (an idle host with both, before connecting)",
               full->perHost.rss, full->perHost.heap);
  } else {
    fmt::print("hosts with DHT and GossipSub: measurement failed\n");
  }
  return bare && full ? 0 : 1;
}
