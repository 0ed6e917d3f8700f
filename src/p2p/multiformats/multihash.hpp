#pragma once
// Multihash: <varint hash code><varint digest length><digest>.
#include <cstddef>
#include <cstdint>
#include "p2p/error.hpp"

namespace p2p::multiformats {

inline constexpr std::uint64_t kMultihashIdentity = 0x00;  // the digest is the data itself
inline constexpr std::uint64_t kMultihashSha256 = 0x12;
inline constexpr std::size_t kSha256Bytes = 32;

struct MultihashView {
  std::uint64_t code = 0;
  ByteView digest;  // points into the decoded input
};

Bytes EncodeMultihash(std::uint64_t code, ByteView digest);
// Decodes a multihash that fills the whole input. Any hash code is accepted;
// the digest length must match what is left after the two varints.
Result<MultihashView> DecodeMultihash(ByteView multihash);

Bytes Sha256(ByteView data);  // the plain 32-byte digest
Bytes Sha256Multihash(ByteView data);
Bytes IdentityMultihash(ByteView data);

}  // namespace p2p::multiformats
