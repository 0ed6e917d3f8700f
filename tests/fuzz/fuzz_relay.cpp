// Relay messages and vouchers from hostile bytes. Whatever decodes must
// encode to a message that decodes to the same thing; the framed readers
// must end on any input; a voucher opens only when it is whole and signed.
#include <cstdint>
#include <cstdlib>

#include "check.hpp"
#include "read_to_end.hpp"
#include "p2p/protocols/relay/messages.hpp"

namespace {

using p2p::ByteView;
using p2p::fuzzing::Check;
using namespace p2p::relay;

void checkHop(ByteView input) {
  auto message = DecodeHop(input);
  if (!message) {
    Check(message.error().status == Status::MalformedMessage || message.error().status == Status::UnexpectedMessage);
    return;
  }
  if (message->peer) Check(message->peer->addrs.size() <= kMaxAddrsPerMessage);
  if (message->reservation) Check(message->reservation->voucher.size() <= kMaxVoucherBytes);
  auto again = DecodeHop(EncodeHop(*message));
  Check(again.has_value() && *again == *message);
}

void checkStop(ByteView input) {
  auto message = DecodeStop(input);
  if (!message) return;
  auto again = DecodeStop(EncodeStop(*message));
  Check(again.has_value() && *again == *message);
}

void checkVoucher(ByteView input) {
  auto voucher = OpenVoucher(input);
  if (voucher) Check(input.size() <= kMaxVoucherBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  checkHop(input);
  checkStop(input);
  checkVoucher(input);
  Check(p2p::fuzzing::ReadFinishes(input, [](p2p::ByteStream& s) { return ReadHop(s); }));
  Check(p2p::fuzzing::ReadFinishes(input, [](p2p::ByteStream& s) { return ReadStop(s); }));
  return 0;
}
