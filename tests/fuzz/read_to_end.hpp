#pragma once
// Feeds fuzz input to a framed reader over an in-memory pipe and reports
// whether the read finished (with a value or an error) once the input ended.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "p2p/error.hpp"
#include "p2p/net/memory_pipe.hpp"

namespace p2p::fuzzing {

// read: ByteStream& -> awaitable<Result<T>>.
template <class Read>
bool ReadFinishes(ByteView input, Read read) {
  namespace asio = boost::asio;
  asio::io_context io;
  auto [writer, reader] = net::MakeMemoryPipe(io.get_executor());
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await writer->Write(asio::buffer(input.data(), input.size()));
        co_await writer->CloseWrite();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto result = co_await read(*reader);
        (void)result;
        finished = true;
      },
      asio::detached);
  io.run();
  return finished;
}

}  // namespace p2p::fuzzing
