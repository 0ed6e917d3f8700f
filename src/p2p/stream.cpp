/*
 * Loops over short reads, advancing the buffer past each; an empty buffer succeeds without
 * reading.
 */
#include "p2p/stream.hpp"

namespace p2p {

asio::awaitable<ErrorCode> ReadExactly(ByteStream& stream, asio::mutable_buffer buffer) {
  while (buffer.size() > 0) {
    auto [ec, n] = co_await stream.ReadSome(buffer);
    if (ec) co_return ec;
    buffer += n;
  }
  co_return ErrorCode{};
}

}  // namespace p2p
