#pragma once
// The byte stream every layer of the stack speaks: a TCP socket, a secured
// connection, a multiplexed stream, a QUIC stream. It sits at the foot of the
// stack so that every floor can include it. Each connection lives on one strand and
// every operation of its streams runs there, so one reader and one writer may
// be active at the same time without locks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace p2p {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into buffer. At the end of the remote's data it
  // fails with asio::error::eof; after Reset with an error of its own.
  virtual asio::awaitable<std::pair<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buffer) = 0;
  // Writes every byte of buffer, or fails.
  virtual asio::awaitable<ErrorCode> Write(asio::const_buffer buffer) = 0;
  // Half-close: the remote reads end of stream; reading here goes on.
  virtual asio::awaitable<ErrorCode> CloseWrite() = 0;
  // Abandons the stream in both directions at once; pending and later
  // operations fail. Never blocks; safe to call twice.
  virtual void Reset() = 0;

  // The strand the stream's operations run on.
  virtual asio::any_io_executor Executor() const = 0;
};

using ByteStreamPtr = std::unique_ptr<ByteStream>;

// Fills buffer completely (eof before that is an error).
asio::awaitable<ErrorCode> ReadExactly(ByteStream& stream, asio::mutable_buffer buffer);

}  // namespace p2p
