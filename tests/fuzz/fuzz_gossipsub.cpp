// Pubsub RPCs from hostile bytes. Whatever decodes must encode to an RPC that
// decodes to the same thing, and checking the signatures of its messages must
// end with an answer, never a crash.
#include <cstdint>
#include <cstdlib>

#include "check.hpp"
#include "p2p/protocols/gossipsub/rpc.hpp"
#include "p2p/protocols/gossipsub/signing.hpp"

namespace {

using namespace p2p::gossipsub;

using p2p::fuzzing::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rpc = DecodeRpc(p2p::ByteView(data, size));
  if (!rpc) return 0;
  Check(rpc->subscriptions.size() <= kMaxSubscriptionsPerRpc);
  Check(rpc->publish.size() <= kMaxMessagesPerRpc);
  const p2p::Bytes encoded = EncodeRpc(*rpc);
  // Re-encoding writes fields the input may have left out, so it can grow.
  if (encoded.size() <= kMaxRpcBytes) {
    auto again = DecodeRpc(encoded);
    Check(again.has_value() && *again == *rpc);
  }
  for (const auto& message : rpc->publish) {
    (void)Verify(message);
    (void)MessageId(message);
  }
  return 0;
}
