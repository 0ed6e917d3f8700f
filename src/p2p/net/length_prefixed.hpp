#pragma once
// Messages framed by an unsigned varint length, as identify, the DHT and
// pubsub send them.
#include <string_view>

#include "p2p/error.hpp"
#include "p2p/net/stream.hpp"

namespace p2p::net {

// Reads one framed message of at most maxBytes. The prefix is read a byte at
// a time so nothing after the message is taken from the stream. Errors start
// with what ("identify: ...") and call the message a `unit` ("RPC"); a
// failed read is a transport error, a bad prefix or size is the peer's.
asio::awaitable<Result<Bytes>> ReadLengthPrefixed(ByteStream& stream, std::size_t maxBytes, std::string_view what,
                                                  std::string_view unit = "message");

// Writes the length and the body with one Write.
asio::awaitable<ErrorCode> WriteLengthPrefixed(ByteStream& stream, ByteView body);

}  // namespace p2p::net
