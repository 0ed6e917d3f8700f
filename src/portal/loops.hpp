#pragma once
// The event loops that carry the portal's connections: one thread and one
// io_context each, so that a connection's reads, writes and the resumption
// of its handlers stay on one thread. A shared multi-threaded io_context
// hands completions between its threads, and on a busy gateway that cost
// more than the requests themselves.
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace korvel::portal {

class Loops {
 public:
  explicit Loops(unsigned count);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // The loop for the next connection, in turn. After Stop it still names a
  // loop, one that runs nothing.
  boost::asio::io_context& Next();

  // Lets the loops end once nothing refers to them any more, waiting up to
  // limit in all. Work of another executor may still hold a loop (a handler
  // waiting on the node): such a loop is stopped, and never destroyed, since
  // freeing it would leave that work pointing at nothing.
  void Stop(std::chrono::milliseconds limit);

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> next_{0};
};

// One loop per core, at most a few: the portal serves one household.
unsigned DefaultLoopCount();

}  // namespace korvel::portal
