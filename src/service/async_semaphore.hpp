#pragma once
// A counting semaphore for coroutines: Acquire waits without blocking a
// thread, and a cancelled waiter simply gives up its place. With a count of
// one it is the lock for work that spans co_awaits (a std::mutex must never
// be held across one).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>

namespace korvel::service {

class AsyncSemaphore {
 public:
  AsyncSemaphore(boost::asio::any_io_executor ex, std::size_t count) : slots_(ex, count) {}

  // False when the wait was cancelled (no slot taken).
  boost::asio::awaitable<bool> Acquire() {
    auto [ec] =
        co_await slots_.async_send(boost::system::error_code{}, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }
  void Release() {
    slots_.try_receive([](boost::system::error_code) {});
  }

  // Releases on scope exit, when it holds a slot.
  struct Held {
    AsyncSemaphore* s = nullptr;
    Held() = default;
    explicit Held(AsyncSemaphore* sem) : s(sem) {}
    Held(Held&& o) noexcept : s(o.s) { o.s = nullptr; }
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (s) s->Release();
    }
  };

 private:
  // Each slot taken is one buffered message; releasing takes one out and
  // lets the next waiting sender in.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
};

}  // namespace korvel::service
