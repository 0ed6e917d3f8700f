// CONNECT tunnels through a real korvel process (its portal as the browser's
// proxy), each figure next to a direct TCP connection to the same server in
// the same run:
//  - bulk MB/s each way (client to server, server to client), direct and
//    through a tunnel, and the ratio tunnel / direct;
//  - the node's CPU seconds (user plus system) per GiB it relays;
//  - opening a tunnel (connect, CONNECT, its 200) beside opening a direct
//    connection, median and p90.
// The node never tunnels into this computer's loopback, so the server listens
// on 10.213.78.1, on an interface made for the run (kvbench0: a dummy, or a
// veth pair where the kernel has no dummy driver) and removed at the end; a
// stale one from a killed run is removed first. That takes root: without it
// the benchmark says why and ends with 0.
//
//   proxy_tunnel [--mib N] [--rounds R] [--opens K]
//
// --mib the size of each transfer in MiB (512), --rounds the transfers each
// way and path, interleaved and reported as medians (3), --opens the tunnels
// and the direct connections opened for the setup figure (200 each).
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_threads.hpp"
#include "mesh/korvel_node.hpp"
#include "portal/within.hpp"
#include "util/error.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvel::Fail;
using korvel::Result;
using korvel::portal::within;
using korvel::testing::CpuSeconds;
using korvel::testing::Korvel;

constexpr const char* kDevice = "kvbench0";
constexpr const char* kPeerDevice = "kvbench1";
constexpr const char* kAddress = "10.213.78.1";
constexpr std::size_t kChunkBytes = 256 * 1024;
// What a client asks of the server: 'u' (it sends, the server counts and
// answers the count) or 'd' (the server sends), then the byte count in this
// machine's byte order; both ends are this process.
constexpr std::size_t kAskBytes = 1 + sizeof(std::uint64_t);
constexpr std::size_t kMaxReplyHeadBytes = 4096;
constexpr auto kOpenLimit = 10s;       // a connection, or a tunnel up to its 200
constexpr auto kTransferLimit = 300s;  // one transfer, whatever its size
constexpr std::uint64_t kMaxMiB = 64 * 1024;
constexpr int kMaxRounds = 50;
constexpr int kMaxOpens = 10000;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::uint64_t mib = 512;
  int rounds = 3;
  int opens = 200;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mib") o.mib = std::clamp<std::uint64_t>(std::stoull(argv[i + 1]), 1, kMaxMiB);
    if (flag == "--rounds") o.rounds = std::clamp(std::stoi(argv[i + 1]), 1, kMaxRounds);
    if (flag == "--opens") o.opens = std::clamp(std::stoi(argv[i + 1]), 1, kMaxOpens);
  }
  return o;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double mbps(std::uint64_t bytes, double s) { return s > 0 ? static_cast<double>(bytes) / 1e6 / s : 0; }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// ---------------------------------------------------------------------------
// The address outside loopback.

int ip(const std::string& args, bool quiet) {
  const std::string command = "ip " + args + (quiet ? " >/dev/null 2>&1" : "");
  return std::system(command.c_str());
}

// kvbench0 with kAddress on it, for the run's length.
class BenchInterface {
 public:
  BenchInterface() = default;
  BenchInterface(const BenchInterface&) = delete;
  BenchInterface& operator=(const BenchInterface&) = delete;
  ~BenchInterface() {
    if (made_) ip(fmt::format("link del {}", kDevice), true);
  }

  // Empty when the address is up, else why not.
  std::string Create() {
    if (::geteuid() != 0) return fmt::format("making the interface {} takes root", kDevice);
    // Left by a run that was killed; deleting one end of a veth pair deletes both.
    ip(fmt::format("link del {}", kDevice), true);
    if (ip(fmt::format("link add {} type dummy", kDevice), true) == 0) {
      kind = "dummy";
    } else if (ip(fmt::format("link add {} type veth peer name {}", kDevice, kPeerDevice), true) == 0) {
      kind = "veth";
    } else {
      return fmt::format("cannot make the interface {} (neither dummy nor veth)", kDevice);
    }
    made_ = true;
    bool up = ip(fmt::format("addr add {}/32 dev {}", kAddress, kDevice), false) == 0 &&
              ip(fmt::format("link set {} up", kDevice), false) == 0;
    if (up && kind == "veth") up = ip(fmt::format("link set {} up", kPeerDevice), false) == 0;
    return up ? "" : fmt::format("cannot put {} on {}", kAddress, kDevice);
  }

  std::string kind;

 private:
  bool made_ = false;
};

// ---------------------------------------------------------------------------
// The server both paths reach.

void putCount(char* at, std::uint64_t n) { std::memcpy(at, &n, sizeof n); }
std::uint64_t getCount(const char* at) {
  std::uint64_t n = 0;
  std::memcpy(&n, at, sizeof n);
  return n;
}

asio::awaitable<void> serveOne(tcp::socket s) {
  std::array<char, kAskBytes> ask{};
  auto [aec, an] = co_await asio::async_read(s, asio::buffer(ask), kAsTuple);
  (void)an;
  if (aec) co_return;  // a connection opened only to be timed
  const std::uint64_t bytes = getCount(ask.data() + 1);
  std::vector<char> buf(kChunkBytes, 'k');
  if (ask[0] == 'u') {
    std::uint64_t got = 0;
    while (got < bytes) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAsTuple);
      got += n;
      if (ec) break;
    }
    std::array<char, sizeof(std::uint64_t)> count{};
    putCount(count.data(), got);
    co_await asio::async_write(s, asio::buffer(count), kAsTuple);
  } else if (ask[0] == 'd') {
    for (std::uint64_t sent = 0; sent < bytes;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - sent));
      auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kAsTuple);
      if (ec) co_return;
      sent += w;
    }
  }
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor->async_accept(kAsTuple);
    if (ec) co_return;
    asio::co_spawn(asio::make_strand(acceptor->get_executor()), serveOne(std::move(s)), asio::detached);
  }
}

// ---------------------------------------------------------------------------
// The client.

// How the client reaches the server: straight to it, or to the portal and a
// CONNECT there.
struct Route {
  tcp::endpoint first;
  std::string connectTarget;  // empty: direct
};

asio::awaitable<Result<tcp::socket>> openRoute(Route r) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect(r.first, kAsTuple);
  if (cec) co_return Fail("connect: " + cec.message());
  if (r.connectTarget.empty()) co_return std::move(s);
  const std::string ask = "CONNECT " + r.connectTarget + " HTTP/1.1\r\nHost: " + r.connectTarget + "\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(ask), kAsTuple);
  (void)wn;
  if (wec) co_return Fail("CONNECT: " + wec.message());
  std::string head;
  auto [rec, n] =
      co_await asio::async_read_until(s, asio::dynamic_buffer(head, kMaxReplyHeadBytes), "\r\n\r\n", kAsTuple);
  if (rec) co_return Fail("CONNECT: no answer (" + rec.message() + ")");
  if (!head.starts_with("HTTP/1.1 200 ")) co_return Fail("CONNECT answered " + head.substr(0, head.find('\r')));
  if (head.size() != n) co_return Fail("CONNECT: bytes after the 200 that the server never sent");
  co_return std::move(s);
}

asio::awaitable<Result<void>> sendAsk(tcp::socket& s, char way, std::uint64_t bytes) {
  std::array<char, kAskBytes> ask{};
  ask[0] = way;
  putCount(ask.data() + 1, bytes);
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(ask), kAsTuple);
  (void)n;
  if (ec) co_return Fail("ask: " + ec.message());
  co_return Result<void>{};
}

// Client to server: until the server has counted every byte.
asio::awaitable<Result<double>> upload(tcp::socket& s, std::uint64_t bytes) {
  const auto start = Clock::now();
  auto asked = co_await sendAsk(s, 'u', bytes);
  if (!asked) co_return std::unexpected(asked.error());
  std::vector<char> buf(kChunkBytes, 'c');
  for (std::uint64_t sent = 0; sent < bytes;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - sent));
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kAsTuple);
    if (ec) co_return Fail(fmt::format("upload after {} bytes: {}", sent, ec.message()));
    sent += w;
  }
  std::array<char, sizeof(std::uint64_t)> count{};
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(count), kAsTuple);
  (void)n;
  if (ec) co_return Fail("upload: no count from the server (" + ec.message() + ")");
  const std::uint64_t got = getCount(count.data());
  if (got != bytes) co_return Fail(fmt::format("upload: the server counted {} of {} bytes", got, bytes));
  co_return seconds(Clock::now() - start);
}

// Server to client: until every byte has arrived.
asio::awaitable<Result<double>> download(tcp::socket& s, std::uint64_t bytes) {
  const auto start = Clock::now();
  auto asked = co_await sendAsk(s, 'd', bytes);
  if (!asked) co_return std::unexpected(asked.error());
  std::vector<char> buf(kChunkBytes);
  std::uint64_t got = 0;
  while (got < bytes) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAsTuple);
    got += n;
    if (ec) break;
  }
  if (got != bytes) co_return Fail(fmt::format("download: {} of {} bytes arrived", got, bytes));
  co_return seconds(Clock::now() - start);
}

// Seconds for one transfer over a fresh connection, its opening not counted.
asio::awaitable<Result<double>> transfer(Route r, char way, std::uint64_t bytes) {
  auto opened = co_await within(openRoute(std::move(r)), kOpenLimit, "opening timed out");
  if (!opened) co_return std::unexpected(opened.error());
  tcp::socket s = std::move(*opened);
  Result<double> took = Fail("no transfer");
  if (way == 'u') {
    took = co_await within(upload(s, bytes), kTransferLimit, "upload timed out");
  } else {
    took = co_await within(download(s, bytes), kTransferLimit, "download timed out");
  }
  co_return took;
}

// Milliseconds until the connection (or tunnel) is ready.
asio::awaitable<Result<double>> openOnce(Route r) {
  const auto start = Clock::now();
  auto opened = co_await within(openRoute(std::move(r)), kOpenLimit, "opening timed out");
  if (!opened) co_return std::unexpected(opened.error());
  const double took = ms(Clock::now() - start);
  boost::system::error_code ec;
  opened->close(ec);
  co_return took;
}

// ---------------------------------------------------------------------------

struct Way {
  const char* label;
  char code;
  std::vector<double> direct, tunnel;  // MB/s
};

int run(const Options& o, const BenchInterface& iface) {
  Korvel node("tunel");
  if (!node.Start()) {
    std::fprintf(stderr, "the node did not come up:\n%s\n", node.LogTail(30).c_str());
    return 1;
  }
  korvel::bench::Threads t(2);
  auto acceptor = std::make_shared<tcp::acceptor>(t.ioc);
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address(kAddress), 0);
  acceptor->open(at.protocol(), ec);
  if (!ec) acceptor->bind(at, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    fmt::print("proxy_tunnel: cannot listen on {} ({}); nothing measured\n", kAddress, ec.message());
    t.stop();
    return 0;
  }
  ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
  const tcp::endpoint server = acceptor->local_endpoint();
  asio::co_spawn(t.ioc, acceptLoop(acceptor), asio::detached);

  const Route direct{server, ""};
  const Route tunnel{tcp::endpoint(asio::ip::make_address("127.0.0.1"), node.port),
                     fmt::format("{}:{}", kAddress, server.port())};
  const std::uint64_t bytes = o.mib << 20;
  fmt::print("proxy_tunnel: {} MiB each way, {} round(s); server on {}:{} ({} {}), node's portal on 127.0.0.1:{}\n",
             o.mib, o.rounds, kAddress, server.port(), iface.kind, kDevice, node.port);
  std::fflush(stdout);

  std::vector<Way> ways = {{"client -> server", 'u', {}, {}}, {"server -> client", 'd', {}, {}}};
  double nodeCpu = 0;
  bool failed = false;
  for (int round = 0; round < o.rounds && !failed; ++round) {
    for (auto& w : ways) {
      auto d = t.run(transfer(direct, w.code, bytes));
      node.Pump();
      const auto cpuBefore = CpuSeconds(node.proc->pid());
      auto k = t.run(transfer(tunnel, w.code, bytes));
      const auto cpuAfter = CpuSeconds(node.proc->pid());
      node.Pump();
      if (!d || !k) {
        std::fprintf(stderr, "%s, %s: %s\n", w.label, !d ? "direct" : "tunnel",
                     (!d ? d.error() : k.error()).message.c_str());
        failed = true;
        break;
      }
      if (cpuBefore && cpuAfter) nodeCpu += *cpuAfter - *cpuBefore;
      w.direct.push_back(mbps(bytes, *d));
      w.tunnel.push_back(mbps(bytes, *k));
      if (o.rounds > 1)
        fmt::print("  round {} {}: direct {:.1f} MB/s, tunnel {:.1f} MB/s\n", round + 1, w.label, w.direct.back(),
                   w.tunnel.back());
    }
  }

  std::vector<double> openDirect, openTunnel;
  for (int i = 0; i < o.opens && !failed; ++i) {
    auto d = t.run(openOnce(direct));
    auto k = t.run(openOnce(tunnel));
    if (!d || !k) {
      std::fprintf(stderr, "opening %s: %s\n", !d ? "direct" : "tunnel", (!d ? d.error() : k.error()).message.c_str());
      failed = true;
      break;
    }
    openDirect.push_back(*d);
    openTunnel.push_back(*k);
    if (i % 50 == 49) node.Pump();
  }
  asio::post(t.ioc, [acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
  t.stop();
  if (failed) {
    std::fprintf(stderr, "node log, last lines:\n%s\n", node.LogTail(20).c_str());
    return 1;
  }

  for (const auto& w : ways) {
    const double d = percentile(w.direct, 0.5), k = percentile(w.tunnel, 0.5);
    fmt::print("{}: direct {:8.1f} MB/s   tunnel {:8.1f} MB/s   ratio tunnel/direct {:.2f}\n", w.label, d, k,
               d > 0 ? k / d : 0);
  }
  const double relayedGiB = static_cast<double>(bytes) * static_cast<double>(ways.size() * ways[0].tunnel.size()) /
                            static_cast<double>(1ULL << 30);
  fmt::print("node CPU while relaying: {:.2f} s per GiB (user + system, {:.2f} GiB relayed)\n",
             relayedGiB > 0 ? nodeCpu / relayedGiB : 0, relayedGiB);
  const double dm = percentile(openDirect, 0.5), dp = percentile(openDirect, 0.9);
  const double km = percentile(openTunnel, 0.5), kp = percentile(openTunnel, 0.9);
  fmt::print(
      "opening ({} each): direct connection median {:.3f} ms, p90 {:.3f} ms;  tunnel (connect, CONNECT, 200) "
      "median {:.3f} ms, p90 {:.3f} ms;  ratio tunnel/direct median {:.2f}, p90 {:.2f}\n",
      openDirect.size(), dm, dp, km, kp, dm > 0 ? km / dm : 0, dp > 0 ? kp / dp : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  BenchInterface iface;
  if (auto why = iface.Create(); !why.empty()) {
    fmt::print("proxy_tunnel: {}; nothing measured\n", why);
    return 0;
  }
  return run(o, iface);
}
