#pragma once
// Two connected in-memory ByteStreams: what one side writes the other reads.
// For tests of every layer above the transport, and for joining two stacks
// in one process. Writers wait while the other side holds `capacity` unread
// bytes, so back-pressure behaves as on a socket.
#include <utility>

#include "p2p/stream.hpp"

namespace p2p::net {

std::pair<ByteStreamPtr, ByteStreamPtr> MakeMemoryPipe(asio::any_io_executor executor,
                                                       std::size_t capacity = 1 << 20);

}  // namespace p2p::net
