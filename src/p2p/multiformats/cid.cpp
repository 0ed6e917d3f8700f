/*
 * Turns content identifiers from bytes or text into checked values and writes them back. Multibase
 * text is decoded and handed on to the binary reader, which splits off version and codec and lets
 * V1 check the rest, while "Qm" text is decoded and accepted directly. Version 0 is recognised by
 * its exact byte shape, and its whole input is kept as the multihash, so writing it back adds no
 * prefix.
 */
#include "p2p/multiformats/cid.hpp"

#include <fmt/format.h>

#include "p2p/multiformats/multihash.hpp"
#include "p2p/multiformats/varint.hpp"

namespace p2p::multiformats {

namespace {

constexpr std::uint64_t kCidV1 = 1;
constexpr std::size_t kCidV0Bytes = 2 + kSha256Bytes;
constexpr std::size_t kCidV0TextChars = 46;

// The size test comes first so that the two index reads stay in range.
bool isCidV0(ByteView bytes) {
  return bytes.size() == kCidV0Bytes && bytes[0] == kMultihashSha256 && bytes[1] == kSha256Bytes;
}

}  // namespace

Result<Cid> Cid::V1(std::uint64_t codec, ByteView multihash) {
  if (codec > kMaxVarintValue) {
    return Fail("CID codec does not fit a varint");
  }
  if (auto decoded = DecodeMultihash(multihash); !decoded) {
    return Fail("CID " + decoded.error().message);
  }
  // Counts the prefix as well as the multihash, so whatever is built here also passes the size
  // limit in FromBytes once serialized.
  if (VarintSize(kCidV1) + VarintSize(codec) + multihash.size() > kMaxCidBytes) {
    return Fail(fmt::format("CID longer than {} bytes", kMaxCidBytes));
  }
  return Cid(1, codec, Bytes(multihash.begin(), multihash.end()));
}

Result<Cid> Cid::FromBytes(ByteView bytes) {
  if (bytes.size() > kMaxCidBytes) {
    return Fail(fmt::format("CID longer than {} bytes", kMaxCidBytes));
  }
  // Has to run before the varint is read: a version 0 CID starts with the SHA2-256 code 0x12,
  // which would otherwise be taken for version 18 and refused.
  if (isCidV0(bytes)) {
    return Cid(0, kCodecDagPb, Bytes(bytes.begin(), bytes.end()));
  }
  auto version = DecodeVarint(bytes);
  if (!version) {
    return Fail("CID version: " + version.error().message);
  }
  if (version->value != kCidV1) {
    return Fail(fmt::format("unsupported CID version {}", version->value));
  }
  const ByteView rest = bytes.subspan(version->size);
  auto codec = DecodeVarint(rest);
  if (!codec) {
    return Fail("CID codec: " + codec.error().message);
  }
  return V1(codec->value, rest.subspan(codec->size));
}

Result<Cid> Cid::Parse(std::string_view text) {
  if (text.size() > kMaxCidTextBytes) {
    return Fail(fmt::format("CID text longer than {} characters", kMaxCidTextBytes));
  }
  // Version 0 text has no multibase prefix, so length and "Qm" together pick the bare base58 path.
  if (text.size() == kCidV0TextChars && text.starts_with("Qm")) {
    auto bytes = Base58Decode(text);
    if (!bytes) {
      return Fail("CID: " + bytes.error().message);
    }
    if (!isCidV0(*bytes)) {
      return Fail("a version 0 CID must be a SHA2-256 multihash");
    }
    return Cid(0, kCodecDagPb, std::move(*bytes));
  }
  auto bytes = MultibaseDecode(text);
  if (!bytes) {
    return Fail("CID: " + bytes.error().message);
  }
  // A multibase-wrapped version 0 CID would be ambiguous; it is not a CID.
  if (!bytes->empty() && bytes->front() == kMultihashSha256) {
    return Fail("a version 0 CID cannot be multibase encoded");
  }
  return FromBytes(*bytes);
}

Bytes Cid::ToBytes() const {
  if (version_ == 0) {
    return multihash_;
  }
  Bytes out;
  out.reserve(VarintSize(kCidV1) + VarintSize(codec_) + multihash_.size());
  AppendVarint(out, kCidV1);
  AppendVarint(out, codec_);
  out.insert(out.end(), multihash_.begin(), multihash_.end());
  return out;
}

std::string Cid::ToString() const {
  return ToString(Base::Base32);
}

std::string Cid::ToString(Base base) const {
  if (version_ == 0) {
    return Base58Encode(multihash_);
  }
  return MultibaseEncode(base, ToBytes());
}

}  // namespace p2p::multiformats
