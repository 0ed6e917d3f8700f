// DNS messages from anyone on the link. Whatever decodes must encode (with
// names compressed afresh) to bytes that decode to the same message, and
// the name helpers must not crash.
#include <cstdint>
#include <cstdlib>

#include "check.hpp"
#include "p2p/discovery/dns_message.hpp"

namespace {

namespace dns = p2p::discovery::dns;

using p2p::fuzzing::Check;

void exerciseName(const dns::Name& name) {
  (void)name.ToString();
  const auto labels = name.Labels();
  auto rebuilt = dns::Name::FromLabels(labels);
  Check(rebuilt.has_value() && *rebuilt == name && rebuilt->Wire() == name.Wire());
  Check(name.Parent().Wire().size() < name.Wire().size() || name.IsRoot());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = dns::Decode(p2p::ByteView(data, size));
  if (!message) return 0;
  for (const auto& q : message->questions) exerciseName(q.name);
  for (const auto* section : {&message->answers, &message->authorities, &message->additionals}) {
    for (const auto& r : *section) {
      exerciseName(r.name);
      if (const auto* target = std::get_if<dns::Name>(&r.data)) exerciseName(*target);
    }
  }
  // Decoded TXT strings are at most 255 bytes, so only the size bound may
  // stop the encoder (decompressed names can outgrow the input).
  auto encoded = dns::Encode(*message);
  if (!encoded) return 0;
  auto again = dns::Decode(*encoded);
  Check(again.has_value() && *again == *message);
  return 0;
}
