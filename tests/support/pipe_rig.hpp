#pragma once
// Two ends of an in-memory pipe on one thread. Run() stops after a time
// limit, so a side that waits forever leaves its result empty instead of
// hanging the test.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <tuple>

#include "p2p/net/memory_pipe.hpp"

namespace p2p::testing {

struct PipeRig {
  static constexpr auto kTimeout = std::chrono::seconds(5);

  boost::asio::io_context io;
  p2p::ByteStreamPtr dialer;
  p2p::ByteStreamPtr listener;

  PipeRig() { std::tie(dialer, listener) = net::MakeMemoryPipe(io.get_executor()); }

  // op is an awaitable or a function returning one; co_spawn keeps a
  // function (and so a lambda's captures) alive while it runs.
  template <class T, class Op>
  void Spawn(std::optional<T>& out, Op op) {
    boost::asio::co_spawn(io, std::move(op), [&out](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out = std::move(value);
    });
  }
  template <class Op>
  void Spawn(Op op, bool* done = nullptr) {
    boost::asio::co_spawn(io, std::move(op), [done](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      if (done) *done = true;
    });
  }
  void Run() { io.run_for(kTimeout); }
};

}  // namespace p2p::testing
