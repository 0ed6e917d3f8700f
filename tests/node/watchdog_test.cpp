// The watchdog tells a loop that turns from one whose threads are stuck, and
// a stuck node ends with a failure and a log line that names the stall.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "node/watchdog.hpp"
#include "support/eventually.hpp"

namespace korvel::node {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using p2p::testing::Eventually;

constexpr auto kLimit = 2s;

// An io_context on one thread, as a node's loop but smaller; Block() makes
// a handler hold that thread until Release().
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~Loop() {
    Release();
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  asio::io_context& ioc() { return ioc_; }
  void Block() {
    asio::post(ioc_, [gate = release_.get_future().share()] { gate.wait(); });
  }
  void Release() {
    if (!released_.exchange(true)) release_.set_value();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::promise<void> release_;
  std::atomic<bool> released_{false};
  std::thread thread_;
};

TEST(WatchdogTest, QuietWhileTheLoopTurnsAndReportsAStall) {
  Loop loop;
  std::atomic<int> stalls{0};
  std::atomic<long> silentMs{0};
  Watchdog dog(loop.ioc(), kLimit, [&](Watchdog::Clock::duration silent) {
    silentMs = std::chrono::duration_cast<std::chrono::milliseconds>(silent).count();
    ++stalls;
  });
  // Longer than the limit, with the loop free: no report.
  std::this_thread::sleep_for(kLimit + 1500ms);
  EXPECT_EQ(stalls, 0);

  loop.Block();
  ASSERT_TRUE(Eventually([&] { return stalls > 0; }, 10s));
  EXPECT_GE(silentMs, std::chrono::duration_cast<std::chrono::milliseconds>(kLimit).count());
  EXPECT_EQ(stalls, 1) << "one report per stall: the process is expected to end there";
  dog.Stop();
}

TEST(WatchdogTest, StopsWithoutWaitingForAStalledOrStoppedLoop) {
  for (bool stopLoop : {false, true}) {
    SCOPED_TRACE(stopLoop ? "loop stopped" : "loop stalled");
    Loop loop;
    std::atomic<int> stalls{0};
    auto dog = std::make_unique<Watchdog>(loop.ioc(), 30s, [&](Watchdog::Clock::duration) { ++stalls; });
    if (stopLoop) loop.ioc().stop();
    else loop.Block();
    const auto start = std::chrono::steady_clock::now();
    dog.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(stalls, 0);
  }
}

TEST(WatchdogDeathTest, StuckThreadsEndTheProcessWithAFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Loop loop;
        loop.Block();
        Watchdog dog(loop.ioc(), kLimit);
        std::this_thread::sleep_for(kLimit + 20s);
      },
      ::testing::ExitedWithCode(1), "los hilos de E/S llevan [0-9]+ s sin responder");
}

}  // namespace
}  // namespace korvel::node
