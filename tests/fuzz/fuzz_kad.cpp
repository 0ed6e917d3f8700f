// DHT messages from hostile bytes. Whatever decodes must encode to a
// message that decodes to the same thing; the framed reader must end on
// any input.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "check.hpp"
#include "read_to_end.hpp"
#include "p2p/protocols/kad/message.hpp"

namespace {

namespace asio = boost::asio;
using p2p::ByteView;
using namespace p2p::kad;

using p2p::fuzzing::Check;

void checkDecode(ByteView input) {
  auto message = DecodeMessage(input);
  if (!message) return;
  Check(message->closerPeers.size() <= kMaxPeersPerMessage);
  Check(message->providerPeers.size() <= kMaxPeersPerMessage);
  const p2p::Bytes again = EncodeMessage(*message);
  Check(again.size() <= kMaxMessageBytes);
  auto decoded = DecodeMessage(again);
  Check(decoded.has_value() && *decoded == *message);
}

void checkRead(ByteView input) {
  Check(p2p::fuzzing::ReadFinishes(input, [](p2p::ByteStream& s) { return ReadMessage(s); }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  checkDecode(input);
  checkRead(input);
  return 0;
}
