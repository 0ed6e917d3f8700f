#pragma once
// Content identifiers: a version, a content codec and a multihash.
// Version 1 is <varint 1><varint codec><multihash>; version 0 is a bare
// SHA2-256 multihash whose codec is implicitly dag-pb.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include "p2p/error.hpp"
#include "p2p/multiformats/multibase.hpp"

namespace p2p::multiformats {

inline constexpr std::uint64_t kCodecRaw = 0x55;
inline constexpr std::uint64_t kCodecDagPb = 0x70;
inline constexpr std::uint64_t kCodecLibp2pKey = 0x72;

inline constexpr std::size_t kMaxCidBytes = 1024;
inline constexpr std::size_t kMaxCidTextBytes = 4096;

class Cid {
 public:
  // A version 1 CID; fails if multihash is not one well-formed multihash.
  static Result<Cid> V1(std::uint64_t codec, ByteView multihash);
  // Binary form of either version.
  static Result<Cid> FromBytes(ByteView bytes);
  // Text form: a multibase-encoded version 1 CID, or a 46-character "Qm..."
  // version 0 CID.
  static Result<Cid> Parse(std::string_view text);

  int Version() const { return version_; }
  std::uint64_t Codec() const { return codec_; }
  const Bytes& Multihash() const { return multihash_; }

  Bytes ToBytes() const;
  // Version 1 in base32 lowercase; version 0 in bare base58btc.
  std::string ToString() const;
  // Version 1 in the given base. Version 0 has no multibase form and always
  // gives bare base58btc.
  std::string ToString(Base base) const;

  friend bool operator==(const Cid&, const Cid&) = default;
  friend auto operator<=>(const Cid&, const Cid&) = default;

 private:
  Cid(int version, std::uint64_t codec, Bytes multihash)
      : version_(version), codec_(codec), multihash_(std::move(multihash)) {}
  int version_;
  std::uint64_t codec_;
  Bytes multihash_;
};

}  // namespace p2p::multiformats
