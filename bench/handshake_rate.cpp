// Connection handshakes per second, one after another, between two hosts in
// one process over loopback, beside the rate the crypto alone allows on this
// machine (measured in the same run with `openssl speed`).
//
// One handshake: the dialer connects, both sides finish the security and
// muxer handshakes and their first identify exchange (each side knows the
// other's protocols), then the dialer closes and both sides let go. A
// transport is one function returning its rate: TCP (with Noise and yamux)
// and QUIC stand side by side, each against the same floor.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "bench_threads.hpp"
#include "p2p/host.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvel::bench::Threads;

constexpr int kDefaultHandshakes = 2000;
constexpr int kWarmupHandshakes = 100;
constexpr auto kStepTimeout = 10s;
constexpr unsigned kIoThreads = 2;

struct Options {
  int handshakes = kDefaultHandshakes;
  std::string transport;  // only this one (its short name) when given
};

// Other benchmarks' options may be passed to every benchmark: unknown ones are ignored.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--handshakes=")) o.handshakes = std::stoi(std::string(a.substr(13)));
    if (a.starts_with("--transport=")) o.transport = a.substr(12);
  }
  return o;
}

// Events from the hosts' callbacks (identified, disconnected), awaited by
// the driving coroutine on the hosts' own threads: a driver on a third
// thread would be woken through the kernel three times a handshake.
class Events {
 public:
  explicit Events(asio::io_context& ioc) : channel_(ioc, kEventBacklog) {}
  void Add() { channel_.try_send(boost::system::error_code{}); }
  // True once n events came; waits as long as it takes (the watchdog gives up).
  asio::awaitable<bool> Take(int n) {
    for (int i = 0; i < n; ++i) {
      auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
    co_return true;
  }

 private:
  static constexpr std::size_t kEventBacklog = 64;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// Returns when `done` has not moved for kStepTimeout: run beside the
// handshakes, it ends them when one is stuck. One timer for the whole run
// keeps the harness's own timers out of what a handshake costs.
asio::awaitable<void> watchdog(const int& done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int seen = -1; seen != done;) {
    seen = done;
    timer.expires_after(kStepTimeout);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// User and system time of this process so far: on a shared machine, the CPU
// a handshake costs says more than the rate alone.
double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct HandshakeRate {
  double perSecond = 0;
  double cpuMicros = 0;  // both hosts together, per handshake
};

// Handshakes from a host that listens nowhere, as a client would (so each
// dial leaves from a fresh port), to one listening on listenAddr.
std::optional<HandshakeRate> handshakesTo(const char* listenAddr, int count) {
  Threads t(kIoThreads);
  p2p::HostOptions serverOptions;
  serverOptions.listenAddrs = {*p2p::Multiaddr::Parse(listenAddr)};
  auto server = p2p::Host::Create(t.ioc, std::move(serverOptions));
  auto client = p2p::Host::Create(t.ioc, p2p::HostOptions{});
  if (!server || !client) {
    std::fprintf(stderr, "hosts: %s\n", (server ? client.error() : server.error()).message.c_str());
    return std::nullopt;
  }
  auto a = *client;
  auto b = *server;
  auto identified = std::make_shared<Events>(t.ioc);
  auto disconnected = std::make_shared<Events>(t.ioc);
  for (const auto& h : {a, b}) {
    h->OnIdentified(
        [identified](const p2p::net::ConnectionPtr&, const p2p::protocols::IdentifyInfo&) { identified->Add(); });
    h->Notify(
        p2p::net::Notifiee{.connected = {}, .disconnected = [disconnected](const auto&) { disconnected->Add(); }});
  }
  const p2p::PeerAddrs target{b->ID(), b->Addrs()};

  // Both sides identified, then both sides closed: one handshake.
  int done = 0;
  auto handshakes = [&](int n) -> asio::awaitable<bool> {
    for (; done < n; ++done) {
      auto connected = co_await a->Connect(target, kStepTimeout);
      if (!connected) {
        std::fprintf(stderr, "connect: %s\n", connected.error().message.c_str());
        co_return false;
      }
      const bool both = co_await identified->Take(2);
      if (!both) co_return false;
      a->Network().ClosePeer(b->ID());
      const bool closed = co_await disconnected->Take(2);
      if (!closed) co_return false;
    }
    co_return true;
  };
  // Handshakes and the watchdog on one strand, so `done` needs no lock.
  auto run = [&](int n) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    done = 0;
    auto winner = co_await (handshakes(n) || watchdog(done));
    if (winner.index() == 0) co_return std::get<0>(winner);
    std::fprintf(stderr, "a handshake took longer than %lld s\n", static_cast<long long>(kStepTimeout.count()));
    co_return false;
  };

  std::optional<HandshakeRate> rate;
  if (t.run(run(kWarmupHandshakes))) {
    const auto start = Clock::now();
    const double cpuStart = processCpuSeconds();
    if (t.run(run(count)))
      rate = HandshakeRate{
          .perSecond = count / std::chrono::duration<double>(Clock::now() - start).count(),
          .cpuMicros = (processCpuSeconds() - cpuStart) / count * 1e6,
      };
  }
  a->Close();
  b->Close();
  t.stop();
  return rate;
}

// TCP + Noise + yamux, then identify both ways.
std::optional<HandshakeRate> tcpHandshakes(int count) { return handshakesTo("/ip4/127.0.0.1/tcp/0", count); }

// QUIC (TLS 1.3 inside, streams of its own), then identify both ways.
std::optional<HandshakeRate> quicHandshakes(int count) { return handshakesTo("/ip4/127.0.0.1/udp/0/quic-v1", count); }

struct Transport {
  const char* shortName;  // for --transport=
  const char* name;
  std::optional<HandshakeRate> (*handshakes)(int count);
};

const Transport kTransports[] = {
    {"tcp", "tcp+noise+yamux", tcpHandshakes},
    {"quic", "quic", quicHandshakes},
};

// What one handshake asks of the crypto on each side, from openssl's rates.
struct CryptoRates {
  double x25519 = 0;  // Diffie-Hellman operations per second
  double sign = 0;    // Ed25519
  double verify = 0;
};

// `openssl speed -mr` prints "+F5:<idx>:253:<ops/s>:<s/op>" for X25519 and
// "+F6:<idx>:253:Ed25519:<sign/s>:<verify/s>" for Ed25519.
std::optional<CryptoRates> opensslRates() {
  FILE* p = ::popen("openssl speed -mr -seconds 2 ed25519 ecdhx25519 2>/dev/null", "r");
  if (p == nullptr) return std::nullopt;
  CryptoRates r;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    unsigned idx = 0, bits = 0;
    double a = 0, b = 0;
    char name[32] = {};
    if (std::sscanf(line, "+F5:%u:%u:%lf:%lf", &idx, &bits, &a, &b) == 4) r.x25519 = a;
    if (std::sscanf(line, "+F6:%u:%u:%31[^:]:%lf:%lf", &idx, &bits, name, &a, &b) == 5 &&
        std::string_view(name) == "Ed25519") {
      r.sign = a;
      r.verify = b;
    }
  }
  ::pclose(p);
  if (r.x25519 <= 0 || r.sign <= 0 || r.verify <= 0) return std::nullopt;
  return r;
}

// Each side makes one X25519 key (costed as one X25519 operation), runs
// three Diffie-Hellman operations, signs once and verifies once. The XX
// handshake is a relay: every message is computed from the one before, so
// the two sides compute in turn and the second core cannot shorten it; the
// floor is therefore one handshake per both sides' work added up.
double cryptoFloor(const CryptoRates& r) {
  const double perSide = 4.0 / r.x25519 + 1.0 / r.sign + 1.0 / r.verify;
  return 1.0 / (2.0 * perSide);
}

}  // namespace

// The machine's speed drifts on a shared host: the floor is measured before
// and after the handshakes, and their mean is the baseline.
constexpr double kFloorDriftWarning = 0.15;

void printRates(const char* when, const CryptoRates& r) {
  fmt::print(
      "openssl speed ({}): X25519 {:.0f} op/s, Ed25519 sign {:.0f}/s, verify {:.0f}/s -> floor {:.1f} handshakes/s\n",
      when, r.x25519, r.sign, r.verify, cryptoFloor(r));
}

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const auto before = opensslRates();
  if (!before) {
    std::fprintf(stderr, "openssl speed gave no X25519 or Ed25519 figures\n");
    return 1;
  }
  printRates("before", *before);
  std::vector<std::pair<const Transport*, std::optional<HandshakeRate>>> rates;
  for (const auto& transport : kTransports) {
    if (!o.transport.empty() && o.transport != transport.shortName) continue;
    rates.emplace_back(&transport, transport.handshakes(o.handshakes));
    if (!rates.back().second) std::fprintf(stderr, "%s handshakes failed\n", transport.name);
  }
  const auto after = opensslRates();
  if (!after) {
    std::fprintf(stderr, "openssl speed gave no X25519 or Ed25519 figures\n");
    return 1;
  }
  printRates("after", *after);
  const double floor = (cryptoFloor(*before) + cryptoFloor(*after)) / 2;
  if (std::abs(cryptoFloor(*before) - cryptoFloor(*after)) > kFloorDriftWarning * floor)
    fmt::print("(the machine's speed changed during the run: the ratio is rough)\n");
  fmt::print("crypto floor:       {:8.1f} handshakes/s\n", floor);
  bool allRan = !rates.empty();
  for (const auto& [transport, rate] : rates) {
    const std::string label = fmt::format("{}:", transport->name);
    if (!rate) {
      fmt::print("{:<19} failed\n", label);
      allRan = false;
      continue;
    }
    fmt::print("{:<19} {:8.1f} handshakes/s   ratio to the crypto floor {:.2f} (target >= 0.70)\n", label,
               rate->perSecond, rate->perSecond / floor);
    fmt::print("                    {:8.0f} us of CPU per handshake, both sides (the floor's crypto: {:.0f} us)\n",
               rate->cpuMicros, 1e6 / floor);
  }
  return allRan ? 0 : 1;
}
