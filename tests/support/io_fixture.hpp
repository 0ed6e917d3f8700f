#pragma once
// An io_context running on a few threads for tests, and a way to run one
// coroutine to completion from the test's own thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace p2p::testing {

class IoThreads {
 public:
  explicit IoThreads(unsigned count = 2) : work_(boost::asio::make_work_guard(ioc_)) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~IoThreads() { Stop(); }
  void Stop() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  boost::asio::io_context& ioc() { return ioc_; }

  // Runs the coroutine on a fresh strand and waits for its result.
  template <class T>
  T Run(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = boost::asio::co_spawn(boost::asio::make_strand(ioc_), std::move(op), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test coroutine timed out");
    return future.get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace p2p::testing
