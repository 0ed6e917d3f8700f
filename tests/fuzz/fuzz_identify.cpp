// Identify messages from hostile bytes. Whatever decodes must encode to a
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
#include "p2p/protocols/identify.hpp"

namespace {

namespace asio = boost::asio;
using p2p::ByteView;
using namespace p2p::protocols;

using p2p::fuzzing::Check;

void checkDecode(ByteView input) {
  auto info = DecodeIdentify(input);
  if (!info) return;
  Check(info->listenAddrs.size() <= kMaxIdentifyListenAddrs);
  Check(info->protocols.size() <= kMaxIdentifyProtocols);
  auto again = DecodeIdentify(EncodeIdentify(*info));
  Check(again.has_value() && *again == *info);
  if (info->publicKey) Check(IdentifyKeyMatches(*info, p2p::PeerId::FromPublicKey(*info->publicKey)));
}

void checkRead(ByteView input) {
  Check(p2p::fuzzing::ReadFinishes(input, [](p2p::ByteStream& s) { return ReadIdentify(s); }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  checkDecode(input);
  checkRead(input);
  return 0;
}
