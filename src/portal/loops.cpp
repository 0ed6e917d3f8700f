/*
 * Runs a fixed set of io_contexts, each on a thread of its own, and deals them out in turn. A work
 * guard keeps an idle loop running until Stop drops it; the loop then ends when its work is done,
 * or is stopped at the deadline. Each thread reports its end through done, and stuck tells the
 * destructor which loops to leave allocated.
 */
#include "portal/loops.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "util/log.hpp"

namespace korvel::portal {

namespace asio = boost::asio;

namespace {
constexpr unsigned kMaxLoops = 4;
}

struct Loops::Loop {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
  std::mutex mu;
  std::condition_variable ended;
  bool done = false;
  bool stuck = false;
  std::thread thread;
};

Loops::Loops(unsigned count) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->thread = std::thread([l = loop.get()] {
      l->ioc.run();
      std::lock_guard lock(l->mu);
      l->done = true;
      l->ended.notify_all();
    });
    loops_.push_back(std::move(loop));
  }
}

Loops::~Loops() {
  // After an earlier Stop the threads are already joined and are skipped.
  Stop(std::chrono::milliseconds(0));
  for (auto& loop : loops_)
    if (loop->stuck) (void)loop.release();
}

asio::io_context& Loops::Next() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->ioc;
}

void Loops::Stop(std::chrono::milliseconds limit) {
  // One deadline serves all loops: with 500 ms, a first loop taking 400 leaves 100 for the rest.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Every loop may drain at once; then each is waited for in turn.
  for (auto& loop : loops_) loop->work.reset();
  for (auto& loop : loops_) {
    if (!loop->thread.joinable()) continue;
    bool idle;
    {
      std::unique_lock lock(loop->mu);
      idle = loop->ended.wait_until(lock, deadline, [&] { return loop->done; });
    }
    if (!idle) loop->ioc.stop();
    loop->thread.join();
    if (!idle) {
      loop->stuck = true;
      util::Log("portal: un bucle seguía con trabajo pendiente al cerrar; queda parado hasta el final del proceso");
    }
  }
}

// hardware_concurrency may be 0 when unknown, which gives 1; 16 cores give 4.
unsigned DefaultLoopCount() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxLoops); }

}  // namespace korvel::portal
