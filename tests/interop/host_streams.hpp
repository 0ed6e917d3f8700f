#pragma once
// Our host's side of the test protocols against a peer that serves them (a
// js test peer, over whatever transport): an echo, many echoes at once, the
// test pattern into a sink and out of a source, and a stream the peer
// resets. Each runs to its end on the io threads and returns what a test
// compares.
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "support/io_fixture.hpp"
#include "support/test_protocols.hpp"

namespace p2p::testing {

// Protocol lists live outside coroutines: GCC 12 cannot compile braced lists
// inside them.
inline const std::vector<std::string> kEchoOnly = {kEchoProtocol};
inline const std::vector<std::string> kSinkOnly = {kSinkProtocol};
inline const std::vector<std::string> kSourceOnly = {kSourceProtocol};
inline const std::vector<std::string> kAbortOnly = {kAbortProtocol};

inline constexpr auto kOpenLimit = std::chrono::seconds(10);
inline constexpr auto kTransferLimit = std::chrono::seconds(180);

// What the peer's echo sent back for lines, our write side closed after
// them; "no stream: ..." when none opened.
inline std::string EchoFrom(IoThreads& io, Host& host, const PeerId& peer, const std::string& lines) {
  return io.Run([&]() -> asio::awaitable<std::string> {
    auto s = co_await host.NewStream(peer, kEchoOnly, kOpenLimit);
    if (!s) co_return "no stream: " + s.error().message;
    co_await s->stream->Write(asio::buffer(lines));
    co_await s->stream->CloseWrite();
    co_return co_await ReadAll(*s->stream);
  }());
}

// How many of count echo streams, all open at once, gave back their own line.
inline int ConcurrentEchoes(IoThreads& io, Host& host, const PeerId& peer, int count,
                            std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::atomic<int> good = 0;
  std::vector<std::future<void>> futures;
  for (int i = 0; i < count; ++i)
    futures.push_back(asio::co_spawn(
        asio::make_strand(io.ioc()),
        [&, i]() -> asio::awaitable<void> {
          auto s = co_await host.NewStream(peer, kEchoOnly, std::chrono::seconds(20));
          if (!s) co_return;
          const std::string line = "{\"n\":" + std::to_string(i) + "}\n";
          co_await s->stream->Write(asio::buffer(line));
          co_await s->stream->CloseWrite();
          const std::string back = co_await ReadAll(*s->stream);
          if (back == line) ++good;
        },
        asio::use_future));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto& f : futures)
    if (f.wait_until(deadline) != std::future_status::ready) throw std::runtime_error("echo streams timed out");
  return good;
}

// The sink's reply line after the first bytes of the test pattern.
inline std::string SendToSink(IoThreads& io, Host& host, const PeerId& peer, std::size_t bytes) {
  return io.Run(
      [&]() -> asio::awaitable<std::string> {
        auto s = co_await host.NewStream(peer, kSinkOnly, kOpenLimit);
        if (!s) co_return "no stream: " + s.error().message;
        co_await WritePattern(*s->stream, bytes);
        co_await s->stream->CloseWrite();
        co_return co_await ReadAll(*s->stream);
      }(),
      kTransferLimit);
}

// "<count> <sha256 hex>" of what the source sent when asked for bytes.
inline std::string FetchFromSource(IoThreads& io, Host& host, const PeerId& peer, std::size_t bytes) {
  return io.Run(
      [&]() -> asio::awaitable<std::string> {
        auto s = co_await host.NewStream(peer, kSourceOnly, kOpenLimit);
        if (!s) co_return "no stream: " + s.error().message;
        const std::string request = "{\"bytes\":" + std::to_string(bytes) + "}\n";
        co_await s->stream->Write(asio::buffer(request));
        Sha256Stream h;
        std::vector<char> buf(256 * 1024);
        std::size_t total = 0;
        while (true) {
          auto [ec, n] = co_await s->stream->ReadSome(asio::buffer(buf));
          if (ec) break;
          h.Update(buf.data(), n);
          total += n;
        }
        co_return std::to_string(total) + " " + h.HexDigest();
      }(),
      kTransferLimit);
}

// "<bytes read> eof|error": how a stream to the peer's abort protocol ended.
inline std::string ReadUntilAbort(IoThreads& io, Host& host, const PeerId& peer) {
  return io.Run([&]() -> asio::awaitable<std::string> {
    auto s = co_await host.NewStream(peer, kAbortOnly, kOpenLimit);
    if (!s) co_return "no stream: " + s.error().message;
    co_await s->stream->Write(asio::buffer(std::string("{}\n")));
    std::size_t total = 0;
    std::vector<char> buf(4096);
    while (true) {
      auto [ec, n] = co_await s->stream->ReadSome(asio::buffer(buf));
      if (ec) co_return std::to_string(total) + (ec == asio::error::eof ? " eof" : " error");
      total += n;
    }
  }());
}

}  // namespace p2p::testing
