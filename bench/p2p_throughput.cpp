// One stream, N bytes over loopback: our stack (TCP + Noise + yamux) next to
// raw TCP and next to js-libp2p, all measured in this run. Also connection
// handshakes per second next to raw TCP connects.
#include "bench_threads.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "p2p/host.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Raw TCP and our stack write and read with buffers of this same size, so the ratio between them
// does not come from different chunking.
constexpr std::size_t kChunkBytes = 1 << 20;
const std::string kSink = "/bench/sink/1.0.0";
const std::vector<std::string> kSinkOnly = {kSink};

struct Options {
  std::size_t bytes = std::size_t{1} << 30;
  int handshakes = 200;
  bool js = true;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--bytes=", 0) == 0) o.bytes = std::stoull(a.substr(8));
    if (a.rfind("--handshakes=", 0) == 0) o.handshakes = std::stoi(a.substr(13));
    if (a == "--no-js") o.js = false;
  }
  return o;
}

// Megabytes here are decimal: the default 1 GiB moved in one second gives 1073.7 MB/s.
double mbps(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

using korvel::bench::Threads;

// Raw TCP: the ceiling any stack on top of it can reach.
double rawTcp(std::size_t bytes) {
  // Declared first and so destroyed last: the acceptor and the sockets below use its io_context.
  Threads t(2);
  asio::ip::tcp::acceptor acceptor(t.ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  // The receiver runs on its own strand beside the sender, and its future reports when it has
  // counted all the bytes.
  auto receiver = asio::co_spawn(
      asio::make_strand(t.ioc),
      [&]() -> asio::awaitable<void> {
        auto s = co_await acceptor.async_accept(asio::use_awaitable);
        std::vector<char> buf(kChunkBytes);
        std::size_t got = 0;
        while (got < bytes) got += co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
      },
      asio::use_future);
  auto start = Clock::now();
  t.run([&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    std::vector<char> buf(kChunkBytes, 'x');
    // The last write is cut to what is left, so exactly the given number of bytes goes out:
    // 2,500,000 are sent as 1,048,576 twice and then 402,848.
    for (std::size_t sent = 0; sent < bytes; sent += buf.size())
      co_await asio::async_write(s, asio::buffer(buf.data(), std::min(buf.size(), bytes - sent)), asio::use_awaitable);
  }());
  // Waiting for the receiver before reading the clock counts delivery too, not just handing the
  // data to the kernel. It also rethrows an exception from the receiver.
  receiver.get();
  return mbps(bytes, Clock::now() - start);
}

// Port 0 lets the system pick a free port, so two hosts can listen on the same address; the
// dialler takes the real port from Addrs().
constexpr const char* kTcpListen = "/ip4/127.0.0.1/tcp/0";
constexpr const char* kQuicListen = "/ip4/127.0.0.1/udp/0/quic-v1";

std::shared_ptr<p2p::Host> makeHost(asio::io_context& ioc, const char* listen = kTcpListen) {
  p2p::HostOptions o;
  o.listenAddrs = {*p2p::Multiaddr::Parse(listen)};
  return *p2p::Host::Create(ioc, std::move(o));
}

// Both hosts listen on the same kind of address, so the listen string picks the transport being
// measured. A failed connection or transfer gives 0.
double ours(std::size_t bytes, const char* listen) {
  Threads t(2);
  auto a = makeHost(t.ioc, listen);
  auto b = makeHost(t.ioc, listen);
  // The sink reads until ReadSome reports an error, which includes the end of the stream, and only
  // then replies. The reply thus tells the sender that reading is over.
  b->SetStreamHandler(kSink, [](p2p::net::IncomingStream in) -> asio::awaitable<void> {
    std::vector<char> buf(kChunkBytes);
    while (true) {
      const auto [ec, n] = co_await in.stream->ReadSome(asio::buffer(buf));
      if (ec) break;
    }
    co_await in.stream->Write(asio::buffer("ok", 2));
    co_await in.stream->CloseWrite();
  });
  auto connected = t.run(a->Connect(p2p::PeerAddrs{b->ID(), b->Addrs()}, 10s));
  if (!connected) {
    std::fprintf(stderr, "connect: %s\n", connected.error().message.c_str());
    return 0;
  }
  // The connection is already up, so its handshake is not timed, but opening the stream is.
  auto start = Clock::now();
  bool ok = t.run([&]() -> asio::awaitable<bool> {
    auto s = co_await a->NewStream(b->ID(), kSinkOnly, 10s);
    if (!s) co_return false;
    std::vector<char> buf(kChunkBytes, 'x');
    for (std::size_t sent = 0; sent < bytes; sent += buf.size()) {
      const auto ec = co_await s->stream->Write(asio::buffer(buf.data(), std::min(buf.size(), bytes - sent)));
      if (ec) co_return false;
    }
    // Closing the write side ends the sink's read loop; without it the sink would keep waiting for
    // data and the reply below would not come.
    co_await s->stream->CloseWrite();
    char reply[2];
    const auto readEc = co_await p2p::ReadExactly(*s->stream, asio::buffer(reply));
    co_return !readEc;
  }());
  // Taken before the hosts close, so neither closing nor the pause after it counts against the
  // rate.
  auto elapsed = Clock::now() - start;
  a->Close();
  b->Close();
  std::this_thread::sleep_for(50ms);
  return ok ? mbps(bytes, elapsed) : 0;
}

double jsToJs(std::size_t bytes) {
  std::string cmd = std::string("node ") + KORVEL_SOURCE_DIR + "/tests/interop/throughput.mjs --bytes " +
                    std::to_string(bytes) + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  // Parsing starts at the last opening brace, which skips any lines printed before the result.
  // This needs a flat object: with a nested one, the search would land inside it.
  auto pos = out.rfind('{');
  if (pos == std::string::npos) return 0;
  try {
    return boost::json::parse(out.substr(pos)).at("MBps").to_number<double>();
  } catch (...) {
    // Bad JSON, a missing key and a value that is not a number all end as 0, like a failed start,
    // and main then prints a ratio of 0.
    return 0;
  }
}

// Connections per second: dial, upgrade (Noise + yamux), close.
double handshakesPerSecond(int count) {
  Threads t(2);
  auto b = makeHost(t.ioc);
  auto a = makeHost(t.ioc);
  auto start = Clock::now();
  int done = 0;
  // Connections are made one after another, so this is the inverse of the time for a full cycle,
  // not a parallel rate. A failed dial ends the loop and the rate covers the cycles done so far.
  for (int i = 0; i < count; ++i) {
    if (!t.run(a->Connect(p2p::PeerAddrs{b->ID(), b->Addrs()}, 10s))) break;
    ++done;
    // The loop waits until the host sees the peer as gone, so that the next Connect has to dial
    // and shake hands again. This wait is part of the measured time.
    a->Network().ClosePeer(b->ID());
    while (a->ConnectednessOf(b->ID()) != p2p::Connectedness::NotConnected) std::this_thread::yield();
  }
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

double tcpConnectsPerSecond(int count) {
  Threads t(2);
  asio::ip::tcp::acceptor acceptor(t.ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    t.run([&]() -> asio::awaitable<void> {
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      // One coroutine can do both ends in turn because the listening socket's backlog completes
      // the connect before anything accepts it. Both sockets close when the coroutine ends.
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      auto peer = co_await acceptor.async_accept(asio::use_awaitable);
    }());
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  std::printf("payload: %zu bytes, one stream, loopback\n", o.bytes);
  // Raw TCP goes first because the lines after it print their ratio to it. The targets are only
  // printed: missing one does not change the exit status.
  double raw = rawTcp(o.bytes);
  std::printf("raw TCP:              %8.1f MB/s\n", raw);
  double ourRate = ours(o.bytes, kTcpListen);
  std::printf("ours (noise+yamux):   %8.1f MB/s   ratio to raw TCP %.2f (target >= 0.50)\n", ourRate, ourRate / raw);
  double quicRate = ours(o.bytes, kQuicListen);
  std::printf("ours (quic):          %8.1f MB/s   ratio to raw TCP %.2f, to noise+yamux %.2f\n", quicRate,
              quicRate / raw, ourRate > 0 ? quicRate / ourRate : 0);
  if (o.js) {
    double js = jsToJs(o.bytes);
    std::printf("js-libp2p to js:      %8.1f MB/s   ours / js = %.1f (target >= 3)\n", js, js > 0 ? ourRate / js : 0);
  }
  double hs = handshakesPerSecond(o.handshakes);
  double tcp = tcpConnectsPerSecond(o.handshakes);
  std::printf("handshakes:           %8.1f /s     raw TCP connects %.1f /s, ratio %.3f\n", hs, tcp, hs / tcp);
  return 0;
}
