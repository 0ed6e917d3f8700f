// yamux: arbitrary bytes from the remote side of a session, with an
// application that accepts, echoes and opens streams. The session must not
// crash, must stay within its limits, and once closed must end every
// coroutine and release its connection. The frame decoder alone: whatever
// it accepts re-encodes to the same bytes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "p2p/mux/yamux.hpp"
#include "p2p/net/memory_pipe.hpp"

namespace {

namespace asio = boost::asio;
using p2p::mux::Session;
using p2p::ByteStream;
using p2p::ByteStreamPtr;
using p2p::ErrorCode;

constexpr std::size_t kMaxHandlers = 200'000;
constexpr std::size_t kMaxStreams = 16;
constexpr std::uint32_t kMaxWindowBytes = 1 << 20;

void checkDecoder(const std::uint8_t* data, std::size_t size) {
  for (std::size_t offset = 0; offset + p2p::mux::kFrameHeaderBytes <= size; offset += p2p::mux::kFrameHeaderBytes) {
    const p2p::ByteView bytes(data + offset, p2p::mux::kFrameHeaderBytes);
    auto header = p2p::mux::DecodeFrameHeader(bytes);
    if (!header) continue;
    const auto encoded = p2p::mux::EncodeFrameHeader(*header);
    if (!std::equal(encoded.begin(), encoded.end(), bytes.begin())) std::abort();
  }
}

// Counts live connections, to show that the session let go of its own.
class CountedStream final : public ByteStream {
 public:
  CountedStream(ByteStreamPtr inner, int* alive) : inner_(std::move(inner)), alive_(alive) { ++*alive_; }
  ~CountedStream() override { --*alive_; }
  asio::awaitable<std::pair<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer b) override {
    return inner_->ReadSome(b);
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer b) override { return inner_->Write(b); }
  asio::awaitable<ErrorCode> CloseWrite() override { return inner_->CloseWrite(); }
  void Reset() override { inner_->Reset(); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }

 private:
  ByteStreamPtr inner_;
  int* alive_;
};

asio::awaitable<void> echo(ByteStreamPtr s) {
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    auto [ec, n] = co_await s->ReadSome(asio::buffer(buffer));
    if (ec) break;
    const auto failed = co_await s->Write(asio::buffer(buffer.data(), n));
    if (failed) co_return;
  }
  co_await s->CloseWrite();
}

asio::awaitable<void> acceptAll(std::shared_ptr<Session> session) {
  for (;;) {
    auto s = co_await session->AcceptStream();
    if (!s) co_return;
    asio::co_spawn(session->Executor(), echo(std::move(*s)), asio::detached);
  }
}

asio::awaitable<void> openOne(std::shared_ptr<Session> session) {
  auto s = co_await session->OpenStream();
  if (!s) co_return;
  std::vector<std::uint8_t> hello(4096, 0x42);
  const auto failed = co_await (*s)->Write(asio::buffer(hello));
  if (failed) co_return;
  co_await echo(std::move(*s));
}

asio::awaitable<void> feed(ByteStream* remote, std::vector<std::uint8_t> input) {
  co_await remote->Write(asio::buffer(input));
}

// Reads whatever the session sends, so that it never waits on a full pipe.
asio::awaitable<void> drain(ByteStream* remote, bool* done) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await remote->ReadSome(asio::buffer(buffer));
    if (ec) break;
  }
  *done = true;
}

void runBounded(asio::io_context& io) {
  io.restart();
  for (std::size_t i = 0; i < kMaxHandlers && io.poll_one() > 0; ++i) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkDecoder(data, size);
  if (size == 0) return 0;

  asio::io_context io;
  int alive = 0;
  auto [local, remote] = p2p::net::MakeMemoryPipe(io.get_executor());
  const p2p::mux::YamuxConfig cfg{
      .maxWindowBytes = kMaxWindowBytes,
      .maxStreams = kMaxStreams,
      .maxAcceptBacklog = 4,
      .maxAckBacklog = 4,
      .keepAliveInterval = std::chrono::milliseconds(0),
  };
  // The first byte picks the side; the rest is what the peer sends.
  auto session = Session::Create(std::make_unique<CountedStream>(std::move(local), &alive), data[0] & 1, cfg);
  session->Start();
  bool drained = false;
  asio::co_spawn(io, acceptAll(session), asio::detached);
  asio::co_spawn(io, openOne(session), asio::detached);
  asio::co_spawn(io, feed(remote.get(), std::vector<std::uint8_t>(data + 1, data + size)), asio::detached);
  asio::co_spawn(io, drain(remote.get(), &drained), asio::detached);
  runBounded(io);

  if (session->NumStreams() > kMaxStreams) std::abort();
  if (session->BufferedBytes() > kMaxStreams * kMaxWindowBytes) std::abort();

  session->Close();
  runBounded(io);
  if (!drained) std::abort();  // the session's end reached the peer
  remote.reset();
  session.reset();
  runBounded(io);
  if (alive != 0) std::abort();  // some coroutine still holds the session
  return 0;
}
