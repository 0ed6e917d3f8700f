// Hole-punch messages from hostile bytes. Whatever decodes stays within the
// bounds and encodes to a message that decodes to the same thing; the
// framed reader must end on any input.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "p2p/protocols/dcutr/message.hpp"
#include "read_to_end.hpp"

namespace {

using p2p::ByteView;
using namespace p2p::dcutr;
using p2p::fuzzing::Check;

void checkDecode(ByteView input) {
  auto message = DecodeMessage(input);
  if (!message) return;
  Check(message->addrs.size() <= kMaxAddrs);
  for (const auto& a : message->addrs) Check(a.Bytes().size() <= kMaxAddrBytes);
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
