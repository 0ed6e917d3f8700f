/*
 * Joins two stream ends through a pair of byte queues, each written by one end and read by the
 * other. A reader waits on readable while its queue is empty, a writer on writable while its queue
 * is full, and the opposite end cancels that timer after changing the queue. The waiter then
 * checks the state again, since a wakeup does not say what changed. Nothing is locked, so both
 * ends must run on one thread or strand.
 */
#include "p2p/net/memory_pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>

namespace p2p::net {
namespace {

// One direction of the pipe. Waiting uses a timer that never expires and is
// cancelled to wake the waiter.
struct Channel {
  explicit Channel(asio::any_io_executor ex) : readable(ex), writable(ex) {
    readable.expires_at(asio::steady_timer::time_point::max());
    writable.expires_at(asio::steady_timer::time_point::max());
  }
  std::deque<char> data;
  bool closed = false;  // writer half-closed
  bool reset = false;
  asio::steady_timer readable;
  asio::steady_timer writable;
};

struct Shared {
  explicit Shared(asio::any_io_executor ex, std::size_t cap) : executor(ex), capacity(cap), ab(ex), ba(ex) {}
  asio::any_io_executor executor;
  std::size_t capacity;
  Channel ab;  // written by side A, read by side B
  Channel ba;
};

// False when the waiting coroutine itself was cancelled (a deadline), as
// opposed to being woken by the other side.
asio::awaitable<bool> waitOn(asio::steady_timer& timer) {
  // as_tuple returns the wait's error as a value: cancelling the timer is the normal wakeup and
  // must not throw.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

class PipeEnd final : public ByteStream {
 public:
  // shared_ is declared before the two references, so it is already set when they are bound to its
  // channels.
  PipeEnd(std::shared_ptr<Shared> shared, bool isA)
      : shared_(std::move(shared)), in_(isA ? shared_->ba : shared_->ab), out_(isA ? shared_->ab : shared_->ba) {}
  // Dropping one end resets both directions, and the peer then gets connection_reset even if bytes
  // are still queued for it.
  ~PipeEnd() override { Reset(); }

  asio::awaitable<std::pair<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buffer) override {
    auto keep = shared_;
    while (in_.data.empty() && !in_.closed && !in_.reset) {
      const bool woken = co_await waitOn(in_.readable);
      if (!woken) co_return std::pair{ErrorCode(asio::error::operation_aborted), std::size_t{0}};
    }
    if (in_.reset) co_return std::pair{ErrorCode(asio::error::connection_reset), std::size_t{0}};
    // Reached with an empty queue only once the writer has closed, so eof comes after the last
    // queued byte.
    if (in_.data.empty()) co_return std::pair{ErrorCode(asio::error::eof), std::size_t{0}};
    std::size_t n = std::min(buffer.size(), in_.data.size());
    std::copy_n(in_.data.begin(), n, static_cast<char*>(buffer.data()));
    in_.data.erase(in_.data.begin(), in_.data.begin() + static_cast<std::ptrdiff_t>(n));
    in_.writable.cancel();
    co_return std::pair{ErrorCode{}, n};
  }

  asio::awaitable<ErrorCode> Write(asio::const_buffer buffer) override {
    auto keep = shared_;
    const char* p = static_cast<const char*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
      if (out_.reset) co_return asio::error::connection_reset;
      if (out_.closed) co_return asio::error::broken_pipe;
      if (out_.data.size() >= shared_->capacity) {
        const bool woken = co_await waitOn(out_.writable);
        if (!woken) co_return asio::error::operation_aborted;
        continue;
      }
      // With capacity 4 and an empty queue, 10 bytes go in as 4, 4 and 2 if the reader empties the
      // queue each time.
      std::size_t n = std::min(left, shared_->capacity - out_.data.size());
      out_.data.insert(out_.data.end(), p, p + n);
      p += n;
      left -= n;
      out_.readable.cancel();
    }
    co_return ErrorCode{};
  }

  asio::awaitable<ErrorCode> CloseWrite() override {
    out_.closed = true;
    // Wakes a reader waiting on an empty queue, which would otherwise not notice the end.
    out_.readable.cancel();
    co_return ErrorCode{};
  }

  void Reset() override {
    // Readers and writers waiting on either channel are woken, this end's own included.
    for (Channel* c : {&in_, &out_}) {
      c->reset = true;
      c->readable.cancel();
      c->writable.cancel();
    }
  }

  asio::any_io_executor Executor() const override { return shared_->executor; }

 private:
  std::shared_ptr<Shared> shared_;
  Channel& in_;
  Channel& out_;
};

}  // namespace

std::pair<ByteStreamPtr, ByteStreamPtr> MakeMemoryPipe(asio::any_io_executor executor, std::size_t capacity) {
  auto shared = std::make_shared<Shared>(executor, capacity);
  return {std::make_unique<PipeEnd>(shared, true), std::make_unique<PipeEnd>(shared, false)};
}

}  // namespace p2p::net
