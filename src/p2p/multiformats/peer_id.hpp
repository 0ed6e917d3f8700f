#pragma once
// Peer IDs: the multihash of a peer's encoded public key.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "p2p/crypto/keys.hpp"
#include "p2p/error.hpp"

namespace p2p {

class PeerId {
 public:
  // Identity multihash when the encoded key is at most 42 bytes (Ed25519),
  // SHA2-256 multihash otherwise.
  static PeerId FromPublicKey(const crypto::PublicKey& key);
  // From the binary multihash; checks that it is a well-formed identity or
  // SHA2-256 multihash (and, for identity, that it holds a valid key).
  static Result<PeerId> FromBytes(ByteView multihash);
  // Legacy base58btc text ("12D3Koo...", "Qm...") or a CIDv1 with the
  // libp2p-key codec in any supported multibase.
  static Result<PeerId> Parse(std::string_view text);

  std::string ToBase58() const;  // the usual text form
  std::string ToCid() const;     // CIDv1 libp2p-key, base32 lower
  const Bytes& ToBytes() const { return bytes_; }
  // The key inlined in an identity multihash, if any.
  std::optional<crypto::PublicKey> ExtractPublicKey() const;
  // True when this ID belongs to the key.
  bool Matches(const crypto::PublicKey& key) const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend std::strong_ordering operator<=>(const PeerId& a, const PeerId& b);

 private:
  explicit PeerId(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::PeerId> {
  std::size_t operator()(const p2p::PeerId& id) const noexcept;
};
