// Peer ID text parsing (with the CID and multibase layers under it), binary
// peer IDs and key decoding. Accepted input must round-trip exactly.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "check.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/cid.hpp"
#include "p2p/multiformats/multibase.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace {

using p2p::fuzzing::Check;

void checkPeerId(const p2p::PeerId& id) {
  Check(p2p::PeerId::Parse(id.ToBase58()).value() == id);
  Check(p2p::PeerId::Parse(id.ToCid()).value() == id);
  Check(p2p::PeerId::FromBytes(id.ToBytes()).value() == id);
  if (auto key = id.ExtractPublicKey()) {
    Check(id.Matches(*key));
  }
}

void fuzzText(std::string_view text) {
  if (auto id = p2p::PeerId::Parse(text)) {
    checkPeerId(*id);
  }
  if (auto cid = p2p::multiformats::Cid::Parse(text)) {
    Check(p2p::multiformats::Cid::FromBytes(cid->ToBytes()).value() == *cid);
    Check(p2p::multiformats::Cid::Parse(cid->ToString()).value() == *cid);
  }
  if (auto decoded = p2p::multiformats::MultibaseDecode(text)) {
    // Strict decoding means the text is exactly what the encoder writes.
    const auto base = static_cast<p2p::multiformats::Base>(text.front());
    Check(p2p::multiformats::MultibaseEncode(base, *decoded) == text);
  }
}

void fuzzBinary(p2p::ByteView bytes) {
  if (auto id = p2p::PeerId::FromBytes(bytes)) {
    checkPeerId(*id);
  }
  if (auto key = p2p::crypto::PublicKey::Unmarshal(bytes)) {
    const p2p::Bytes encoded = key->Marshal();
    Check(std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end()));
    // Any key from a peer may meet any signature; nothing may crash.
    (void)key->Verify(bytes, bytes.first(std::min<std::size_t>(bytes.size(), 64)));
    Check(p2p::PeerId::FromPublicKey(*key).Matches(*key));
  }
  if (auto key = p2p::crypto::PrivateKey::Unmarshal(bytes)) {
    auto reloaded = p2p::crypto::PrivateKey::Unmarshal(key->Marshal());
    Check(reloaded.has_value() && reloaded->Public() == key->Public());
    const p2p::Bytes signature = key->Sign(bytes);
    Check(key->Public().Verify(bytes, signature));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzText(std::string_view(reinterpret_cast<const char*>(data), size));
  fuzzBinary(p2p::ByteView(data, size));
  return 0;
}
