#pragma once
// Notices when the node's I/O threads stop turning. A timer on the I/O loop
// records a tick every second; a thread of its own checks the ticks and,
// after `limit` without one, reports the stall. A node stuck for good
// (a deadlock, a handler that never returns) then exits with a failure, so a
// supervisor can restart it instead of leaving a silent, half-alive process.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace korvel::node {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on the watchdog's thread with how long the loop has been silent.
  using StallHandler = std::function<void(Clock::duration silent)>;

  static constexpr auto kTickInterval = std::chrono::seconds(1);

  // Starts ticking on ioc and watching at once. The default handler logs the
  // stall and ends the process with exit status 1.
  Watchdog(boost::asio::io_context& ioc, Clock::duration limit, StallHandler onStall = ExitOnStall);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Stops watching; call it before the loop stops on purpose. Safe to call twice.
  void Stop();

  static void ExitOnStall(Clock::duration silent);

 private:
  // Shared with the tick handlers, which may outlive the Watchdog when the
  // loop is stalled or stopped at the time it goes.
  struct Ticker {
    explicit Ticker(boost::asio::io_context& ioc) : timer(ioc) {}
    boost::asio::steady_timer timer;
    std::atomic<Clock::rep> lastTick{Clock::now().time_since_epoch().count()};
    std::atomic<bool> stopped{false};
  };
  static void tick(const std::shared_ptr<Ticker>& ticker);
  void watch();

  std::shared_ptr<Ticker> ticker_;
  Clock::duration limit_;
  StallHandler onStall_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace korvel::node
