/*
 * Creates, checks and prints peer IDs, which are kept as raw multihash bytes. Parse turns either
 * text form into bytes and ends in FromBytes, so text and binary input meet the same checks.
 * FromPublicKey builds its multihash directly. Comparison and hashing work on the stored bytes
 * alone.
 */
#include "p2p/multiformats/peer_id.hpp"

#include <cstring>

#include <fmt/format.h>

#include "p2p/multiformats/cid.hpp"
#include "p2p/multiformats/multibase.hpp"
#include "p2p/multiformats/multihash.hpp"

namespace p2p {

namespace {

// Encoded keys up to this size are inlined in the ID instead of hashed.
constexpr std::size_t kMaxInlineKeyBytes = 42;
// Far above any real form (a base32 CID of a SHA2-256 ID is 59 characters).
constexpr std::size_t kMaxPeerIdTextChars = 256;

Result<PeerId> parseCidForm(std::string_view text) {
  auto cid = multiformats::Cid::Parse(text);
  if (!cid) {
    return Fail("peer ID: " + cid.error().message);
  }
  // A CID can name other kinds of content too, so the codec has to be checked before its multihash
  // is taken as a peer ID.
  if (cid->Version() != 1 || cid->Codec() != multiformats::kCodecLibp2pKey) {
    return Fail("peer ID CID must be version 1 with the libp2p-key codec");
  }
  return PeerId::FromBytes(cid->Multihash());
}

}  // namespace

PeerId PeerId::FromPublicKey(const crypto::PublicKey& key) {
  const Bytes encoded = key.Marshal();
  if (encoded.size() <= kMaxInlineKeyBytes) {
    return PeerId(multiformats::IdentityMultihash(encoded));
  }
  return PeerId(multiformats::Sha256Multihash(encoded));
}

Result<PeerId> PeerId::FromBytes(ByteView multihash) {
  auto decoded = multiformats::DecodeMultihash(multihash);
  if (!decoded) {
    return Fail("peer ID: " + decoded.error().message);
  }
  switch (decoded->code) {
    case multiformats::kMultihashSha256:
      // DecodeMultihash only checks that the stated length matches the bytes present, so a
      // consistent 20-byte digest would get this far.
      if (decoded->digest.size() != multiformats::kSha256Bytes) {
        return Fail("peer ID: SHA2-256 digest must have 32 bytes");
      }
      break;
    case multiformats::kMultihashIdentity: {
      // Mirrors the choice in FromPublicKey. A longer key must appear as its hash, or the same key
      // could have two different IDs.
      if (decoded->digest.size() > kMaxInlineKeyBytes) {
        return Fail("peer ID: keys this long are hashed, not inlined");
      }
      if (auto key = crypto::PublicKey::Unmarshal(decoded->digest); !key) {
        return Fail("peer ID: " + key.error().message);
      }
      break;
    }
    default:
      return Fail(fmt::format("peer ID: unsupported multihash code {:#x}", decoded->code));
  }
  return PeerId(Bytes(multihash.begin(), multihash.end()));
}

Result<PeerId> PeerId::Parse(std::string_view text) {
  if (text.size() > kMaxPeerIdTextChars) {
    return Fail("peer ID text too long");
  }
  // An identity multihash starts with a zero byte, which base58 writes as '1', and a SHA2-256 one
  // starts with "Qm". No prefix in multiformats::Base is '1' or 'Q', so the forms cannot be
  // confused.
  if (!text.starts_with('1') && !text.starts_with("Qm")) {
    return parseCidForm(text);
  }
  auto bytes = multiformats::Base58Decode(text);
  if (!bytes) {
    return Fail("peer ID: " + bytes.error().message);
  }
  return FromBytes(*bytes);
}

std::string PeerId::ToBase58() const {
  return multiformats::Base58Encode(bytes_);
}

std::string PeerId::ToCid() const {
  // The multihash was checked on construction, so this cannot fail.
  return multiformats::Cid::V1(multiformats::kCodecLibp2pKey, bytes_)->ToString();
}

std::optional<crypto::PublicKey> PeerId::ExtractPublicKey() const {
  auto decoded = multiformats::DecodeMultihash(bytes_);
  // A hashed ID does not contain the key, so there is nothing to extract.
  if (!decoded || decoded->code != multiformats::kMultihashIdentity) {
    return std::nullopt;
  }
  auto key = crypto::PublicKey::Unmarshal(decoded->digest);
  if (!key) {
    return std::nullopt;
  }
  return std::move(*key);
}

bool PeerId::Matches(const crypto::PublicKey& key) const {
  // Derives the ID again from the key, which works for hashed IDs as well as inlined ones.
  return FromPublicKey(key) == *this;
}

std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) {
  // Byte-wise, shorter first on a common prefix; written out because GCC 12
  // misreads the vector comparison's bounds at -O3.
  std::size_t common = std::min(a.bytes_.size(), b.bytes_.size());
  // data() of an empty vector may be null, which memcmp must not be given even for zero bytes.
  int c = common == 0 ? 0 : std::memcmp(a.bytes_.data(), b.bytes_.data(), common);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.bytes_.size() <=> b.bytes_.size();
}

}  // namespace p2p

std::size_t std::hash<p2p::PeerId>::operator()(const p2p::PeerId& id) const noexcept {
  const auto& bytes = id.ToBytes();
  // The explicit length makes zero bytes count, and an identity multihash starts with one.
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
