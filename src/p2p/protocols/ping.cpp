/*
 * Measures a round trip by sending a random payload and waiting for the same bytes back, and
 * serves the other side by echoing payloads. Both sides put a deadline object on the stack that
 * resets the stream when time runs out, which turns a blocked read or write into an error the
 * coroutine can handle. The stream is borrowed and has to outlive the call.
 */
#include "p2p/protocols/ping.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

namespace p2p::protocols {

namespace {

using Payload = std::array<std::uint8_t, kPingPayloadBytes>;

// Resets the stream if it is still in use when time runs out: a blocked
// read then fails at once. The timer's handler runs on the stream's strand.
class ResetDeadline {
 public:
  ResetDeadline(p2p::ByteStream& stream, std::chrono::steady_clock::duration timeout)
      : state_(std::make_shared<State>(stream)) {
    state_->timer.expires_after(timeout);
    state_->timer.async_wait([state = state_](const p2p::ErrorCode& ec) {
      // Cancelling cannot recall a handler that is already queued with success, so the null stream
      // is what stops a late one from touching a stream its owner has finished with.
      if (ec || state->stream == nullptr) return;
      state->expired = true;
      state->stream->Reset();
    });
  }
  ~ResetDeadline() {
    state_->stream = nullptr;
    state_->timer.cancel();
  }
  ResetDeadline(const ResetDeadline&) = delete;
  ResetDeadline& operator=(const ResetDeadline&) = delete;

  bool Expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(p2p::ByteStream& s) : timer(s.Executor()), stream(&s) {}
    asio::steady_timer timer;
    p2p::ByteStream* stream;  // null once the owner is done with it
    bool expired = false;
  };
  // Shared with the timer's handler, which may still run after the ResetDeadline itself is gone.
  std::shared_ptr<State> state_;
};

std::unexpected<Error> pingFailure(p2p::ByteStream& stream, std::string_view what) {
  stream.Reset();
  return Fail(fmt::format("ping: {}", what));
}

}  // namespace

asio::awaitable<Result<std::chrono::microseconds>> PingOnce(p2p::ByteStream& stream,
                                                            std::chrono::steady_clock::duration timeout) {
  Payload payload;
  if (RAND_bytes(payload.data(), static_cast<int>(payload.size())) != 1) {
    co_return pingFailure(stream, "no random bytes");
  }
  ResetDeadline deadline(stream, timeout);
  const auto start = std::chrono::steady_clock::now();
  p2p::ErrorCode ec = co_await stream.Write(asio::buffer(payload));
  if (!ec) {
    Payload echo;
    ec = co_await p2p::ReadExactly(stream, asio::buffer(echo));
    if (!ec && echo != payload) co_return pingFailure(stream, "echo does not match");
  }
  // Checked before ec because the deadline's reset surfaces as an ordinary stream error, which
  // would hide that the cause was the timeout.
  if (deadline.Expired()) co_return pingFailure(stream, "timed out");
  if (ec) co_return pingFailure(stream, ec.message());
  co_return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

asio::awaitable<void> ServePing(p2p::ByteStream& stream, PingServeLimits limits) {
  // One deadline covers the whole session and is not renewed per ping.
  ResetDeadline deadline(stream, limits.maxDuration);
  for (std::size_t served = 0; served < limits.maxPings; ++served) {
    Payload payload;
    // ReadSome tells an end between payloads from one inside a payload: EOF here is a normal
    // finish, whereas EOF after, say, 10 bytes makes the read of the other 22 fail and resets the
    // stream.
    auto [ec, n] = co_await stream.ReadSome(asio::buffer(payload));
    if (ec == asio::error::eof) break;  // the dialer is done, between payloads
    if (!ec) ec = co_await p2p::ReadExactly(stream, asio::buffer(payload) + n);
    if (!ec) ec = co_await stream.Write(asio::buffer(payload));
    if (ec) {
      stream.Reset();
      co_return;
    }
  }
  co_await stream.CloseWrite();
}

}  // namespace p2p::protocols
