#pragma once
// libp2p public and private keys in their protobuf encodings. Ed25519 signs and
// verifies; RSA, Secp256k1 and ECDSA keys are parsed (so their peer IDs can be
// handled) but cannot sign here.
#include <compare>
#include <memory>

#include "p2p/error.hpp"

namespace p2p::crypto {

enum class KeyType : int { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

class PublicKey {
 public:
  PublicKey(KeyType type, Bytes data) : type_(type), data_(std::move(data)) {}

  // Parses the protobuf PublicKey message (strict: both fields required).
  static Result<PublicKey> Unmarshal(ByteView encoded);
  // The deterministic protobuf encoding: field 1 then field 2, nothing else.
  Bytes Marshal() const;

  KeyType Type() const { return type_; }
  const Bytes& Raw() const { return data_; }  // the key bytes inside the message
  // False for a bad signature and for key types we cannot verify.
  bool Verify(ByteView message, ByteView signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  KeyType type_;
  Bytes data_;
};

class PrivateKey {
 public:
  static PrivateKey GenerateEd25519();
  // From a 32-byte Ed25519 seed.
  static Result<PrivateKey> Ed25519FromSeed(ByteView seed);
  // Parses the protobuf PrivateKey message; only Ed25519 is accepted. The data
  // is the 64-byte private||public form (a 32-byte seed is accepted too).
  static Result<PrivateKey> Unmarshal(ByteView encoded);
  Bytes Marshal() const;

  PublicKey Public() const;
  Bytes Sign(ByteView message) const;  // 64-byte Ed25519 signature
  ByteView Seed() const;

 private:
  // The seed, the public key and the OpenSSL key built from them once:
  // immutable, so copies share it and any thread may sign with it.
  struct Material;
  explicit PrivateKey(std::shared_ptr<const Material> material) : material_(std::move(material)) {}
  std::shared_ptr<const Material> material_;
};

}  // namespace p2p::crypto
