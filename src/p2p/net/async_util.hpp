#pragma once
// Small coroutine tools shared by the stack: deadlines and a one-shot result
// that any number of coroutines, on any strands, can wait for.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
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
