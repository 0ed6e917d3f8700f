/*
 * Packs a hash code and digest into a multihash and takes one apart again, using the varint
 * functions for both leading numbers. The SHA-256 and identity helpers just choose the code and
 * digest for EncodeMultihash.
 */
#include "p2p/multiformats/multihash.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "p2p/multiformats/varint.hpp"

namespace p2p::multiformats {

Bytes EncodeMultihash(std::uint64_t code, ByteView digest) {
  Bytes out;
  // Exact size, so one allocation is enough: a SHA-256 multihash takes 1 + 1 + 32 = 34 bytes.
  out.reserve(VarintSize(code) + VarintSize(digest.size()) + digest.size());
  AppendVarint(out, code);
  AppendVarint(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Result<MultihashView> DecodeMultihash(ByteView multihash) {
  auto code = DecodeVarint(multihash);
  if (!code) {
    return Fail("multihash code: " + code.error().message);
  }
  const ByteView rest = multihash.subspan(code->size);
  auto length = DecodeVarint(rest);
  if (!length) {
    return Fail("multihash length: " + length.error().message);
  }
  const ByteView digest = rest.subspan(length->size);
  // Equality refuses both a cut-off digest and extra bytes after it. An empty digest with length 0
  // passes.
  if (length->value != digest.size()) {
    return Fail(fmt::format("multihash says {} digest bytes but holds {}", length->value,
                            digest.size()));
  }
  return MultihashView{code->value, digest};
}

Bytes Sha256(ByteView data) {
  Bytes digest(kSha256Bytes);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

Bytes Sha256Multihash(ByteView data) {
  return EncodeMultihash(kMultihashSha256, Sha256(data));
}

Bytes IdentityMultihash(ByteView data) {
  return EncodeMultihash(kMultihashIdentity, data);
}

}  // namespace p2p::multiformats
