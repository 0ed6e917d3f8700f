#pragma once
// An io_context run by a few threads, and a way to wait for a coroutine on it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

namespace korvel::bench {

class Threads {
 public:
  explicit Threads(unsigned n) : work_(boost::asio::make_work_guard(ioc)) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  ~Threads() { stop(); }
  // Nothing runs after this, so what the threads used may be destroyed.
  void stop() {
    work_.reset();
    ioc.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(boost::asio::make_strand(ioc), std::move(op), boost::asio::use_future).get();
  }
  boost::asio::io_context ioc;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace korvel::bench
