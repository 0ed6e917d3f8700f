#pragma once
// Small coroutine tools shared by the stack: deadlines and a one-shot result
// that any number of coroutines, on any strands, can wait for.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "p2p/error.hpp"

namespace p2p::net {

namespace asio = boost::asio;

// Runs op with a deadline; when time runs out op is cancelled and the result
// is an error saying what timed out.
template <class T>
asio::awaitable<Result<T>> WithTimeout(asio::awaitable<Result<T>> op, std::chrono::steady_clock::duration timeout,
                                       const char* what) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto winner = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return Fail(std::string(what) + ": timed out");
}

namespace detail {

// Lives as long as either side of a RunOn needs it; `done` is touched only
// on the target executor.
struct CrossCancel {
  asio::cancellation_signal signal;
  bool done = false;
};

template <class T>
asio::awaitable<T> runMarkingDone(std::shared_ptr<CrossCancel> state, asio::awaitable<T> op) {
  struct MarkDone {
    CrossCancel& state;
    ~MarkDone() { state.done = true; }
  } mark{*state};
  co_return co_await std::move(op);
}

}  // namespace detail

// Runs op on ex (a strand) and resumes the caller on its own executor. A
// cancelled caller cancels op on ex, and never after op has finished: plain
// co_spawn may deliver the signal to state that is already gone.
template <class T>
asio::awaitable<T> RunOn(asio::any_io_executor ex, asio::awaitable<T> op) {
  auto state = std::make_shared<detail::CrossCancel>();
  auto callerState = co_await asio::this_coro::cancellation_state;
  auto slot = callerState.slot();
  if (slot.is_connected()) {
    slot.assign([ex, state](asio::cancellation_type type) {
      asio::dispatch(ex, [state, type] {
        if (!state->done) state->signal.emit(type);
      });
    });
  }
  auto innerSlot = state->signal.slot();
  T result = co_await asio::co_spawn(ex, detail::runMarkingDone(state, std::move(op)),
                                     asio::bind_cancellation_slot(innerSlot, asio::use_awaitable));
  if (slot.is_connected()) slot.clear();
  co_return result;
}

// Starts a coroutine on ex from code that may hold a lock. co_spawn itself
// runs the coroutine on the caller's stack up to its first suspension
// whenever ex is idle or is the caller's own strand, and so under any lock
// the caller holds; a post always leaves the caller first.
template <class Op, class Token>
void Spawn(asio::any_io_executor ex, Op op, Token token) {
  asio::post(ex, [ex, op = std::move(op), token = std::move(token)]() mutable {
    asio::co_spawn(ex, std::move(op), std::move(token));
  });
}

// A value set once and awaited by many. Waiters may be cancelled (their wait
// then fails) without disturbing the others.
template <class T>
class SharedResult {
 public:
  void Set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_ = std::move(value);
    for (auto& w : waiters_) w->try_send(boost::system::error_code{}, *value_);
    waiters_.clear();
  }

  // Empty optional when the wait was cancelled.
  asio::awaitable<std::optional<T>> Wait() {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Channel> ch;
    {
      std::lock_guard lock(mu_);
      if (value_) co_return *value_;
      ch = std::make_shared<Channel>(executor, 1);
      waiters_.push_back(ch);
    }
    auto [ec, value] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(value);
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
  std::mutex mu_;
  std::optional<T> value_;
  std::vector<std::shared_ptr<Channel>> waiters_;
};

}  // namespace p2p::net
