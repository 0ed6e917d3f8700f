// Work handed to another strand while the caller gives up on it: the caller
// must see either the result or its own timeout, and nothing may touch the
// other side's state after it finished (the sanitizer build checks that).
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "p2p/net/async_util.hpp"
#include "p2p/net/memory_pipe.hpp"
#include "p2p/net/strand_stream.hpp"
#include "support/io_fixture.hpp"

namespace p2p::net {
namespace {

using namespace std::chrono_literals;

asio::awaitable<Result<int>> finishAfter(std::chrono::microseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return 7;
}

constexpr int kRounds = 3000;

TEST(RunOn, CallerTimeoutsRacingCompletionAreSafe) {
  testing::IoThreads io(2);
  auto other = asio::make_strand(io.ioc());
  auto counts = io.Run([&]() -> asio::awaitable<std::pair<int, int>> {
    int finished = 0, timedOut = 0;
    for (int i = 0; i < kRounds; ++i) {
      // Deadline and completion land within microseconds of each other.
      const auto delay = std::chrono::microseconds(i % 40);
      auto result = co_await WithTimeout(RunOn(other, finishAfter(delay)), std::chrono::microseconds(20), "op");
      if (result) {
        EXPECT_EQ(*result, 7);
        ++finished;
      } else {
        ++timedOut;
      }
    }
    co_return std::make_pair(finished, timedOut);
  }());
  EXPECT_EQ(counts.first + counts.second, kRounds);
  EXPECT_GT(counts.first, 0);
}

TEST(StrandStream, CancelledReadResetsTheStreamAndNeverHangs) {
  testing::IoThreads io(2);
  auto home = asio::make_strand(io.ioc());
  auto [a, b] = MakeMemoryPipe(home, 1 << 16);
  auto wrapped = std::make_shared<StrandStream>(std::move(a));
  const bool ok = io.Run([&]() -> asio::awaitable<bool> {
    std::array<std::uint8_t, 16> buf;
    auto read = [&]() -> asio::awaitable<Result<std::size_t>> {
      auto [ec, n] = co_await wrapped->ReadSome(asio::buffer(buf));
      if (ec) co_return Fail(ec.message());
      co_return n;
    };
    // Nothing is ever written: the deadline must end the read.
    auto first = co_await WithTimeout(read(), 50ms, "read");
    if (first) co_return false;
    // The timed-out read took the stream down with it.
    auto second = co_await WithTimeout(read(), 2s, "read");
    co_return !second && second.error().message != "read: timed out";
  }());
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace p2p::net
