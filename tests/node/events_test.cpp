// The event bus never blocks the node, and background loops end on Close.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "node/node.hpp"
#include "support/temp_dir.hpp"

namespace korvel::node {
namespace {

namespace asio = boost::asio;
using korvel::testing::TempDir;

// Calls try_receive until it returns false, so it never waits and needs no running io_context. The
// queue is left empty, which is why a second count only sees events emitted after the first.
int drain(EventQueue& q) {
  int n = 0;
  while (q.try_receive([&](boost::system::error_code, Event) { ++n; })) {
  }
  return n;
}

TEST(EventBusTest, SlowSubscriberMissesEventsWithoutBlockingOthers) {
  asio::io_context ioc;
  // No thread runs this io_context, so Emit has to deliver and drop within the call itself.
  EventBus bus(ioc.get_executor());
  auto stuck = bus.Subscribe();
  auto reader = bus.Subscribe();
  int read = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    bus.Emit("pares", i);
    // Emptying the reader after each Emit keeps its queue from filling, so it must see all 1000
    // events even while the other queue is full.
    read += drain(*reader);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(read, 1000);
  // The first 64 wait for the stuck reader; the rest were dropped for it alone.
  int first = -1;
  // Value 0 shows that the oldest events are kept and later ones dropped. Taking it leaves values
  // 1 to 63, the 63 counted next.
  stuck->try_receive([&](boost::system::error_code, Event e) { first = static_cast<int>(e.Data.as_int64()); });
  EXPECT_EQ(first, 0);
  EXPECT_EQ(drain(*stuck), 63);
}

TEST(EventBusTest, UnsubscribeClosesOnceAndEndsTheReader) {
  asio::io_context ioc;
  EventBus bus(ioc.get_executor());
  auto q = bus.Subscribe();
  bus.Emit("nombres", "casa");
  // Takes "casa" out first, so the reader started below could only be given "otra".
  EXPECT_EQ(drain(*q), 1);
  bus.Unsubscribe(q);
  bus.Unsubscribe(q);  // unknown now: ignored
  bus.Emit("nombres", "otra");

  std::vector<std::string> got;
  boost::system::error_code end;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        while (true) {
          // as_tuple delivers the error as a value, so the loop can store it and return instead of
          // throwing.
          auto [ec, ev] = co_await q->async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) {
            end = ec;
            co_return;
          }
          got.push_back(std::string(ev.Data.as_string()));
        }
      },
      asio::detached);
  // Returns as soon as the reader ends; five seconds is only the cap. If the closed queue left the
  // reader waiting, end would stay clear and the last check would fail.
  ioc.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(end);
}

TEST(NodeLoopsTest, CloseCancelsAndWaitsForEveryLoop) {
  TempDir dir;
  auto n = Node::New(Config{.DataDir = dir.path().string()});
  ASSERT_TRUE(n);
  std::atomic<int> started = 0, finished = 0;
  for (int i = 0; i < 8; ++i) {
    (*n)->goLoop([&]() -> asio::awaitable<void> {
      ++started;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      try {
        while (true) {
          // An hour is far beyond the time limit below, so only cancellation can end the wait in
          // time.
          timer.expires_after(std::chrono::hours(1));
          co_await timer.async_wait(asio::use_awaitable);
        }
      } catch (...) {
        // Counts the loop as its wait is cancelled, then rethrows so that goLoop sees the
        // exception and not a normal return.
        ++finished;
        throw;
      }
    });
  }
  while (started < 8) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*n)->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // Read once, without polling: the count is 8 only if Close waited for the loops to unwind.
  EXPECT_EQ(finished, 8);
  // Loops started after Close never run.
  bool ran = false;
  (*n)->goLoop([&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  });
  EXPECT_TRUE((*n)->Close());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace korvel::node
