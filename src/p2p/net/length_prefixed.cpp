/*
 * Reads and writes messages as a varint length followed by the body, checking a received length
 * against the caller's limit before any memory is set aside for the body.
 */
#include "p2p/net/length_prefixed.hpp"

#include <fmt/format.h>

#include "p2p/multiformats/varint.hpp"

namespace p2p::net {

asio::awaitable<Result<Bytes>> ReadLengthPrefixed(ByteStream& stream, std::size_t maxBytes, std::string_view what,
                                                  std::string_view unit) {
  const std::string tooLarge = fmt::format("{}: {} above the size limit", what, unit);
  Bytes prefix;
  // With maxBytes 1000 the prefix may take 2 bytes; if the second still has its high bit set, the
  // read fails without waiting for a third.
  const std::size_t prefixLimit = multiformats::VarintSize(maxBytes);
  while (prefix.empty() || (prefix.back() & 0x80) != 0) {
    if (prefix.size() == prefixLimit) co_return Fail(tooLarge);
    std::uint8_t byte = 0;
    const ErrorCode ec = co_await ReadExactly(stream, asio::buffer(&byte, 1));
    if (ec) co_return FailTransport(fmt::format("{}: read failed: {}", what, ec.message()));
    prefix.push_back(byte);
  }
  auto length = multiformats::DecodeVarint(prefix);
  if (!length) co_return Fail(fmt::format("{}: bad length prefix: {}", what, length.error().message));
  if (length->value > maxBytes) co_return Fail(tooLarge);
  Bytes body(static_cast<std::size_t>(length->value));
  const ErrorCode ec = co_await ReadExactly(stream, asio::buffer(body));
  if (ec) co_return FailTransport(fmt::format("{}: read failed: {}", what, ec.message()));
  co_return body;
}

asio::awaitable<ErrorCode> WriteLengthPrefixed(ByteStream& stream, ByteView body) {
  // framed lives in the coroutine frame, so the buffer stays valid until Write completes.
  Bytes framed = multiformats::EncodeVarint(body.size());
  framed.insert(framed.end(), body.begin(), body.end());
  co_return co_await stream.Write(asio::buffer(framed));
}

}  // namespace p2p::net
