// Throughput of a yamux session, next to the same connection used bare:
// an in-memory pipe and a TCP connection over loopback, one thread.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <vector>

#include "p2p/mux/yamux.hpp"
#include "p2p/net/memory_pipe.hpp"
#include "p2p/net/tcp_stream.hpp"

namespace {

namespace asio = boost::asio;
using p2p::ByteStream;
using p2p::ByteStreamPtr;
using Clock = std::chrono::steady_clock;

// With several streams each one sends kTotalBytes / streams, so the stream count must divide 2^30
// evenly or the check on the received total fails: 8 streams carry 128 MiB each.
constexpr std::size_t kTotalBytes = std::size_t{1} << 30;
constexpr std::size_t kWriteBytes = std::size_t{1} << 20;
constexpr double kMiB = 1024.0 * 1024.0;

// Takes a bare pointer, so whoever spawns this must keep the stream alive until the coroutine
// ends. Slices are at most kWriteBytes, the last one whatever remains.
asio::awaitable<void> sendBytes(ByteStream* s, std::size_t total) {
  std::vector<std::uint8_t> buffer(kWriteBytes, 0xab);
  for (std::size_t sent = 0; sent < total;) {
    const auto n = std::min(buffer.size(), total - sent);
    const auto ec = co_await s->Write(asio::buffer(buffer.data(), n));
    if (ec) co_return;
    sent += n;
  }
  // drain has no byte target and stops only when a read reports an error, so this end of stream is
  // what lets the other side finish.
  co_await s->CloseWrite();
}

// Adds to a counter that several drains may share; it needs no lock because a single thread runs
// the io_context.
asio::awaitable<void> drain(ByteStream* s, std::size_t* received) {
  std::vector<std::uint8_t> buffer(kWriteBytes);
  for (;;) {
    auto [ec, n] = co_await s->ReadSome(asio::buffer(buffer));
    if (ec) co_return;
    *received += n;
  }
}

struct Connection {
  ByteStreamPtr a;
  ByteStreamPtr b;
};

Connection memoryConnection(asio::io_context& io) {
  auto [a, b] = p2p::net::MakeMemoryPipe(io.get_executor());
  return {std::move(a), std::move(b)};
}

Connection tcpConnection(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  // The blocking connect can finish before accept is called, since the kernel completes the
  // handshake for a listening socket. That is why one thread can do both ends in turn. Port 0 lets
  // the system pick a free port.
  client.connect(acceptor.local_endpoint());
  auto server = acceptor.accept();
  return {std::make_unique<p2p::net::TcpStream>(std::move(client)),
          std::make_unique<p2p::net::TcpStream>(std::move(server))};
}

// MiB/s moving kTotalBytes from one end to the other.
double bare(asio::io_context& io, Connection conn) {
  std::size_t received = 0;
  const auto start = Clock::now();
  // The raw pointers stay valid because conn is held by value here until after io.run() returns.
  asio::co_spawn(io, sendBytes(conn.a.get(), kTotalBytes), asio::detached);
  asio::co_spawn(io, drain(conn.b.get(), &received), asio::detached);
  // main reuses one io_context for all runs. Once it has run out of work it counts as stopped, and
  // without restart() the next run() would return at once.
  io.restart();
  io.run();
  const std::chrono::duration<double> took = Clock::now() - start;
  if (received != kTotalBytes) std::fprintf(stderr, "bare transfer lost data\n");
  return static_cast<double>(received) / kMiB / took.count();
}

// These wrappers take the stream by value, which keeps it in the coroutine frame until the
// transfer ends. The loops that spawn them move on at once and could not hold it.
asio::awaitable<void> sendOwned(ByteStreamPtr s, std::size_t total) { co_await sendBytes(s.get(), total); }
asio::awaitable<void> drainOwned(ByteStreamPtr s, std::size_t* received) { co_await drain(s.get(), received); }

// Drains every stream; the last one to end closes the session.
asio::awaitable<void> acceptAndDrain(std::shared_ptr<p2p::mux::Session> session, int streams, std::size_t* received,
                                     int* finished) {
  for (int i = 0; i < streams; ++i) {
    auto s = co_await session->AcceptStream();
    if (!s) co_return;
    // The handler runs once per stream, when its drain has ended, and its copy of the shared
    // pointer keeps the session alive until then.
    asio::co_spawn(session->Executor(), drainOwned(std::move(*s), received), [=](std::exception_ptr) {
      if (++*finished == streams) session->Close();
    });
  }
}

asio::awaitable<void> openAndSend(std::shared_ptr<p2p::mux::Session> session, int streams) {
  for (int i = 0; i < streams; ++i) {
    auto s = co_await session->OpenStream();
    if (!s) co_return;
    asio::co_spawn(session->Executor(), sendOwned(std::move(*s), kTotalBytes / streams), asio::detached);
  }
}

double yamux(asio::io_context& io, Connection conn, int streams) {
  auto client = p2p::mux::Session::Create(std::move(conn.a), true);
  auto server = p2p::mux::Session::Create(std::move(conn.b), false);
  client->Start();
  server->Start();
  std::size_t received = 0;
  int finished = 0;
  // The clock starts after both Start() calls, but opening the streams is part of the measured
  // time.
  const auto start = Clock::now();
  asio::co_spawn(io, openAndSend(client, streams), asio::detached);
  asio::co_spawn(io, acceptAndDrain(server, streams, &received, &finished), asio::detached);
  io.restart();
  io.run();
  const std::chrono::duration<double> took = Clock::now() - start;
  if (received != kTotalBytes) std::fprintf(stderr, "yamux transfer lost data: %zu of %zu\n", received, kTotalBytes);
  return static_cast<double>(received) / kMiB / took.count();
}

// A ratio of 1 means the session costs nothing: 1500 MiB/s over a 3000 MiB/s baseline prints 0.50.
void report(const char* what, double measured, const char* baselineName, double baseline) {
  fmt::print("{:<36} {:8.0f} MiB/s   ({} {:.0f} MiB/s, ratio {:.2f})\n", what, measured, baselineName, baseline,
             measured / baseline);
}

}  // namespace

int main() {
  asio::io_context io;
  fmt::print("moving {} MiB per run, one thread\n", kTotalBytes >> 20);
  // Each run gets a fresh connection, because sending ends by closing the write side. One bare
  // figure serves as the baseline for both stream counts.
  const double pipe = bare(io, memoryConnection(io));
  report("yamux, memory pipe, 1 stream", yamux(io, memoryConnection(io), 1), "bare pipe", pipe);
  report("yamux, memory pipe, 8 streams", yamux(io, memoryConnection(io), 8), "bare pipe", pipe);
  const double tcp = bare(io, tcpConnection(io));
  report("yamux, TCP loopback, 1 stream", yamux(io, tcpConnection(io), 1), "bare TCP", tcp);
  report("yamux, TCP loopback, 8 streams", yamux(io, tcpConnection(io), 8), "bare TCP", tcp);
  return 0;
}
