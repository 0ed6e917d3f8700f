// multistream-select from hostile bytes: the decoder on its own, then both
// sides of a negotiation fed the input over an in-memory pipe. A listener
// that agrees must have taken exactly the bytes up to its echo and left the
// rest in the stream.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "p2p/net/memory_pipe.hpp"
#include "p2p/net/multistream.hpp"

namespace {

namespace asio = boost::asio;
using p2p::Bytes;
using p2p::ByteView;
using namespace p2p::net;

// Runs the whole input through three separate checks: as a sequence of framed messages, as what a
// dialer sends to a listener, and as what a listener answers to a dialer. Each negotiation gets
// its own io_context and pipe, with one coroutine feeding the input and another negotiating until
// no work is left. These names are what the listener accepts and what the dialer offers, so an
// agreement must name one of them.
const std::vector<std::string> kProtocols = {"/ipfs/ping/1.0.0", "/yamux/1.0.0", "/noise"};

using p2p::fuzzing::Check;

void checkDecoder(ByteView input) {
  while (!input.empty()) {
    auto decoded = DecodeMultistreamMessage(input, kMaxMultistreamListBytes);
    // A nonzero moreBytes means the message is still incomplete, so decoding stops there just as
    // it does on an error.
    if (!decoded || decoded->moreBytes != 0) {
      Check(!decoded || decoded->moreBytes > 0);
      return;
    }
    Check(decoded->size <= input.size());
    Bytes reencoded;
    AppendMultistreamMessage(reencoded, decoded->body);
    Check(std::equal(reencoded.begin(), reencoded.end(), input.begin(), input.begin() + decoded->size));
    if (auto list = DecodeMultistreamList(decoded->body)) {
      // The list encoder returns the framed message, so it is compared with reencoded and not with
      // the bare body.
      Check(EncodeMultistreamList(*list) == reencoded);
    }
    input = input.subspan(decoded->size);
  }
}

asio::awaitable<void> feed(ByteStream& stream, ByteView input) {
  co_await stream.Write(asio::buffer(input.data(), input.size()));
  // Closing the write side lets the reader see an end instead of waiting for bytes that never
  // come.
  co_await stream.CloseWrite();
}

asio::awaitable<Bytes> drain(ByteStream& stream) {
  Bytes out;
  std::uint8_t chunk[512];
  for (;;) {
    auto [ec, n] = co_await stream.ReadSome(asio::buffer(chunk));
    if (ec) co_return out;
    out.insert(out.end(), chunk, chunk + n);
  }
}

void checkListener(ByteView input) {
  asio::io_context io;
  auto [dialer, listener] = MakeMemoryPipe(io.get_executor());
  std::optional<p2p::Result<std::string>> agreed;
  std::optional<Bytes> rest;
  asio::co_spawn(io, feed(*dialer, input), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        agreed = co_await Negotiate(
            *listener,
            [](std::string_view p) { return std::find(kProtocols.begin(), kProtocols.end(), p) != kProtocols.end(); },
            [] { return kProtocols; });
        if (*agreed) rest = co_await drain(*listener);
      },
      asio::detached);
  io.run();
  // An empty agreed after run returns means the negotiation never finished; a refusal still sets
  // it, to an error.
  Check(agreed.has_value());
  if (!*agreed) return;
  Check(std::find(kProtocols.begin(), kProtocols.end(), **agreed) != kProtocols.end());
  Check(rest && rest->size() < input.size());
  Check(std::equal(rest->begin(), rest->end(), input.end() - static_cast<std::ptrdiff_t>(rest->size())));
  Bytes echo;
  AppendMultistreamMessage(echo, **agreed);
  // With 100 bytes of input and 30 left over, consumedEnd is at offset 70. Agreeing on /noise
  // takes an 8-byte echo (length byte, name, newline), so offsets 62 to 69 must hold it.
  const auto consumedEnd = input.end() - static_cast<std::ptrdiff_t>(rest->size());
  Check(std::equal(echo.rbegin(), echo.rend(), std::make_reverse_iterator(consumedEnd)));
}

void checkDialer(ByteView input) {
  asio::io_context io;
  auto [dialer, listener] = MakeMemoryPipe(io.get_executor());
  std::optional<p2p::Result<std::string>> agreed;
  // Written at the listener's end, the input reaches the dialer as its peer's replies.
  asio::co_spawn(io, feed(*listener, input), asio::detached);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { agreed = co_await SelectOneOf(*dialer, kProtocols); }, asio::detached);
  io.run();
  Check(agreed.has_value());
  if (*agreed) Check(std::find(kProtocols.begin(), kProtocols.end(), **agreed) != kProtocols.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  checkDecoder(input);
  checkListener(input);
  checkDialer(input);
  return 0;
}
