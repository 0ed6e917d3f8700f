#pragma once
// Messages framed by an unsigned varint length, as identify, the DHT and
// pubsub send them.
#include <boost/asio/error.hpp>
#include <string_view>

#include "p2p/error.hpp"
#include "p2p/stream.hpp"

namespace p2p::net {

// Reads one framed message of at most maxBytes. The prefix is read a byte at
// a time so nothing after the message is taken from the stream. Errors start
// with what ("identify: ...") and call the message a `unit` ("RPC"); a
// failed read is a transport error, a bad prefix or size is the peer's.
asio::awaitable<Result<Bytes>> ReadLengthPrefixed(ByteStream& stream, std::size_t maxBytes, std::string_view what,
                                                  std::string_view unit = "message");

// Writes the length and the body with one Write.
asio::awaitable<ErrorCode> WriteLengthPrefixed(ByteStream& stream, ByteView body);

// One framed protobuf message read and decoded by decode (Bytes -> Result<Message>).
template <class Message, class Decode>
asio::awaitable<Result<Message>> ReadDecoded(ByteStream& stream, std::size_t maxBytes, std::string_view what,
                                             Decode decode) {
  auto body = co_await ReadLengthPrefixed(stream, maxBytes, what);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return decode(*body);
}

// One message encoded by encode and framed; a body over maxBytes is not sent.
template <class Message, class Encode>
asio::awaitable<ErrorCode> WriteEncoded(ByteStream& stream, const Message& message, std::size_t maxBytes,
                                        Encode encode) {
  const Bytes body = encode(message);
  if (body.size() > maxBytes) co_return ErrorCode(boost::asio::error::message_size);
  co_return co_await WriteLengthPrefixed(stream, body);
}

}  // namespace p2p::net
