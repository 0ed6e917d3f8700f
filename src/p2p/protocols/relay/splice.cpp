/*
 * Runs one pump per direction between two streams and ties their fates together. End of stream
 * closes only the target's write side, so the other direction keeps flowing. An error, a spent
 * byte budget or the timer resets both streams, which fails the other pump's pending operation and
 * lets Run finish.
 */
#include "p2p/protocols/relay/splice.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

namespace p2p::relay {

Splice::Splice(std::shared_ptr<p2p::ByteStream> a, std::shared_ptr<p2p::ByteStream> b, asio::any_io_executor strand)
    : a_(std::move(a)), b_(std::move(b)), strand_(std::move(strand)) {}

void Splice::ResetBoth() {
  if (reset_) return;
  reset_ = true;
  a_->Reset();
  b_->Reset();
}

void Splice::ResetFromAnywhere() {
  // Posting brings the call onto the strand, which guards reset_ without a lock; the captured self
  // keeps the object alive until then.
  asio::post(strand_, [self = shared_from_this()] { self->ResetBoth(); });
}

asio::awaitable<void> Splice::Run(SpliceLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  asio::steady_timer timer(strand_);
  if (limits.duration > std::chrono::steady_clock::duration::zero()) {
    timer.expires_after(limits.duration);
    timer.async_wait([self](const p2p::ErrorCode& ec) {
      if (!ec) self->ResetBoth();
    });
  }
  co_await (pump(a_, b_, limits) && pump(b_, a_, limits));
  timer.cancel();
}

asio::awaitable<void> Splice::pump(std::shared_ptr<p2p::ByteStream> from, std::shared_ptr<p2p::ByteStream> to,
                                   SpliceLimits limits) {
  std::vector<std::uint8_t> buf(std::max<std::size_t>(limits.bufferBytes, 1));
  std::uint64_t total = 0;
  while (true) {
    auto [ec, n] = co_await from->ReadSome(asio::buffer(buf));
    if (ec == asio::error::eof) {
      co_await to->CloseWrite();
      co_return;
    }
    if (ec) {
      ResetBoth();
      co_return;
    }
    // With a limit of 100 and 90 bytes already sent, a read of 20 forwards 10 and then resets;
    // reaching exactly 100 does not reset.
    const bool over = limits.dataBytes != 0 && total + n > limits.dataBytes;
    const std::size_t take = over ? static_cast<std::size_t>(limits.dataBytes - total) : n;
    if (take > 0) {
      const auto wec = co_await to->Write(asio::buffer(buf.data(), take));
      if (wec) {
        ResetBoth();
        co_return;
      }
      total += take;
    }
    if (over) {
      ResetBoth();
      co_return;
    }
  }
}

}  // namespace p2p::relay
