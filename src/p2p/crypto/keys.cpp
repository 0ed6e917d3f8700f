/*
 * Decodes, encodes and uses peer keys on top of OpenSSL and protobuf. Public keys of four types
 * can be verified against, while private keys are Ed25519 only. A PublicKey keeps its raw bytes
 * and builds the OpenSSL key anew in each Verify; a PrivateKey keeps a Material with the seed, the
 * public key and a ready OpenSSL key, made once in Ed25519FromSeed. Bad input from outside comes
 * back as a failed Result or false, whereas failed key derivation, signing or random generation
 * throws.
 */
#include "p2p/crypto/keys.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "p2p/proto/keys.pb.h"

namespace p2p::crypto {

namespace {

// The size of both the seed and the public key, which is why the stored private forms are
// multiples of it.
constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;
// Bounds what a peer can make us parse; an 8192-bit RSA key is about 1 KiB.
constexpr std::size_t kMaxEncodedKeyBytes = 4096;
// Checked in Verify once the key is decoded, not in Unmarshal. The upper bound limits the work one
// signature check can cost.
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;
// A prefix byte plus the 32-byte x coordinate; the uncompressed form adds a 32-byte y, giving 65.
constexpr std::size_t kSecp256k1CompressedBytes = 33;
constexpr std::size_t kSecp256k1UncompressedBytes = 65;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL wants a non-null pointer even for an empty message.
const unsigned char* dataOrEmpty(ByteView view) {
  static constexpr unsigned char kEmpty = 0;
  return view.empty() ? &kEmpty : view.data();
}

Bytes serialize(const google::protobuf::MessageLite& message) {
  Bytes out(message.ByteSizeLong());
  message.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

// Parses without protobuf's own logging of missing required fields: hostile
// input is expected here and must stay quiet.
bool parseStrict(google::protobuf::MessageLite& message, ByteView encoded) {
  // The size test comes first, so the cast to int cannot overflow. ParsePartialFromArray skips the
  // required-field check, hence the explicit IsInitialized.
  return encoded.size() <= kMaxEncodedKeyBytes &&
         message.ParsePartialFromArray(encoded.data(), static_cast<int>(encoded.size())) &&
         message.IsInitialized();
}

// Gives null when OpenSSL refuses the seed; the caller must check.
PkeyPtr ed25519FromSeed(ByteView seed) {
  return PkeyPtr(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// OpenSSL reads size as the buffer's capacity and writes back the length it produced, so both the
// return code and the length are checked.
Bytes ed25519PublicOf(EVP_PKEY* key) {
  Bytes pub(kEd25519KeyBytes);
  std::size_t size = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &size) != 1 || size != kEd25519KeyBytes) {
    throw std::runtime_error("Ed25519 public key derivation failed");
  }
  return pub;
}

// The one-shot verify serves every key type; digest is null for Ed25519,
// which hashes internally.
bool verifyWith(EVP_PKEY* key, const EVP_MD* digest, ByteView message, ByteView signature) {
  // Only a result of 1 means a valid signature; 0 and negative values both count as a refusal.
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx.get(), dataOrEmpty(signature), signature.size(),
                                   dataOrEmpty(message), message.size()) == 1;
  ERR_clear_error();  // a bad signature is an answer, not an error to keep
  return ok;
}

// A DER SubjectPublicKeyInfo holding a key of the given OpenSSL type, with no
// trailing bytes.
PkeyPtr derPublicKey(ByteView der, const char* keyType) {
  // d2i_PUBKEY moves cursor past what it consumed. A 91-byte P-256 key followed by one stray byte
  // leaves cursor at 91, not 92, and is refused.
  const unsigned char* cursor = der.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key || cursor != der.data() + der.size() || EVP_PKEY_is_a(key.get(), keyType) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

// Takes a bare curve point, not DER, so the curve has to be named here. The length picks out the
// two accepted encodings before OpenSSL sees the bytes.
PkeyPtr secp256k1PublicKey(ByteView point) {
  if (point.size() != kSecp256k1CompressedBytes && point.size() != kSecp256k1UncompressedBytes) {
    return nullptr;
  }
  // The parameters hold pointers, not copies: group and pointCopy must stay alive until
  // EVP_PKEY_fromdata returns. They are local copies because the constructors want writable
  // pointers.
  char group[] = "secp256k1";
  Bytes pointCopy(point.begin(), point.end());
  const std::array params = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pointCopy.data(),
                                        pointCopy.size()),
      OSSL_PARAM_construct_end()};
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY,
                        const_cast<OSSL_PARAM*>(params.data())) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return PkeyPtr(raw);
}

// Only Ed25519 data has a fixed length to check. For the other types non-empty is enough here, and
// malformed data shows up later, when Verify fails to decode it. A type outside these four is
// refused.
bool validKeyData(KeyType type, const std::string& data) {
  switch (type) {
    case KeyType::Ed25519: return data.size() == kEd25519KeyBytes;
    case KeyType::RSA:
    case KeyType::Secp256k1:
    case KeyType::ECDSA: return !data.empty();
  }
  return false;
}

}  // namespace

// Building the OpenSSL key derives the public key, which costs as much as a
// signature: it is done once per key, not per signature.
struct PrivateKey::Material {
  // Not copyable, so the seed is not duplicated by accident; holders share one Material through a
  // shared_ptr, and the seed is wiped when the last one goes.
  Material() = default;
  Material(const Material&) = delete;
  Material& operator=(const Material&) = delete;
  // OPENSSL_cleanse is not optimised away, as a plain memset before destruction could be.
  ~Material() { OPENSSL_cleanse(seed.data(), seed.size()); }

  std::array<std::uint8_t, kEd25519KeyBytes> seed{};
  Bytes pub;
  PkeyPtr key;
};

// Decodes, checks the data for its type, then encodes again and compares. Fields in another order,
// or an extra unknown field, can parse well yet differ from the re-encoding, and would give one
// key two peer IDs.
Result<PublicKey> PublicKey::Unmarshal(ByteView encoded) {
  pb::PublicKey message;
  if (!parseStrict(message, encoded)) {
    return Fail("malformed public key");
  }
  const auto type = static_cast<KeyType>(message.type());
  if (!validKeyData(type, message.data())) {
    return Fail(fmt::format("invalid data for a key of type {}", static_cast<int>(type)));
  }
  PublicKey key(type, Bytes(message.data().begin(), message.data().end()));
  // Peer IDs hash the encoding, so only the one canonical form is accepted.
  if (key.Marshal() != Bytes(encoded.begin(), encoded.end())) {
    return Fail("public key is not deterministically encoded");
  }
  return key;
}

Bytes PublicKey::Marshal() const {
  pb::PublicKey message;
  message.set_type(static_cast<pb::KeyType>(type_));
  message.set_data(data_.data(), data_.size());
  return serialize(message);
}

// False covers an unusable key as well as a wrong signature; the caller cannot tell them apart.
// All types but Ed25519 are checked over the SHA-256 of the message.
bool PublicKey::Verify(ByteView message, ByteView signature) const {
  switch (type_) {
    case KeyType::Ed25519: {
      if (data_.size() != kEd25519KeyBytes || signature.size() != kEd25519SignatureBytes) {
        return false;
      }
      PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data_.data(),
                                              data_.size()));
      return key && verifyWith(key.get(), nullptr, message, signature);
    }
    case KeyType::RSA: {
      PkeyPtr key = derPublicKey(data_, "RSA");
      if (!key) {
        return false;
      }
      // The size is tested before the signature, so a key out of range never reaches the costly
      // step.
      const int bits = EVP_PKEY_get_bits(key.get());
      return bits >= kMinRsaBits && bits <= kMaxRsaBits &&
             verifyWith(key.get(), EVP_sha256(), message, signature);
    }
    case KeyType::ECDSA: {
      PkeyPtr key = derPublicKey(data_, "EC");
      return key && verifyWith(key.get(), EVP_sha256(), message, signature);
    }
    case KeyType::Secp256k1: {
      PkeyPtr key = secp256k1PublicKey(data_);
      return key && verifyWith(key.get(), EVP_sha256(), message, signature);
    }
  }
  return false;
}

PrivateKey PrivateKey::GenerateEd25519() {
  std::array<std::uint8_t, kEd25519KeyBytes> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    throw std::runtime_error("no randomness for a new key");
  }
  auto key = Ed25519FromSeed(seed);
  // Ed25519FromSeed has copied the seed into its Material by now, so the local one can be wiped.
  OPENSSL_cleanse(seed.data(), seed.size());
  return std::move(key).value();
}

Result<PrivateKey> PrivateKey::Ed25519FromSeed(ByteView seed) {
  if (seed.size() != kEd25519KeyBytes) {
    return Fail(fmt::format("an Ed25519 seed has {} bytes, not {}", kEd25519KeyBytes,
                            seed.size()));
  }
  PkeyPtr key = ed25519FromSeed(seed);
  if (!key) {
    ERR_clear_error();
    return Fail("invalid Ed25519 seed");
  }
  auto material = std::make_shared<Material>();
  std::copy(seed.begin(), seed.end(), material->seed.begin());
  // The public key must be derived before the move below, which leaves key null.
  material->pub = ed25519PublicOf(key.get());
  material->key = std::move(key);
  return PrivateKey(std::move(material));
}

// Accepts 32, 64 or 96 bytes of key data. The seed alone decides the key; stored public copies are
// compared with the derived one, not used.
Result<PrivateKey> PrivateKey::Unmarshal(ByteView encoded) {
  pb::PrivateKey message;
  if (!parseStrict(message, encoded)) {
    return Fail("malformed private key");
  }
  if (message.type() != pb::Ed25519) {
    return Fail("only Ed25519 private keys are supported");
  }
  // A view into message, which must outlive it; the cast is needed because protobuf keeps bytes as
  // char.
  const auto data = ByteView(reinterpret_cast<const std::uint8_t*>(message.data().data()),
                             message.data().size());
  // Seed alone, seed||public, or the older seed||public||public.
  if (data.size() != kEd25519KeyBytes && data.size() != 2 * kEd25519KeyBytes &&
      data.size() != 3 * kEd25519KeyBytes) {
    return Fail(fmt::format("invalid Ed25519 private key length {}", data.size()));
  }
  auto key = Ed25519FromSeed(data.first(kEd25519KeyBytes));
  if (!key) {
    return key;
  }
  // With 64 bytes this checks offset 32; with 96, offsets 32 and 64; with the seed alone it does
  // not run.
  for (std::size_t offset = kEd25519KeyBytes; offset < data.size(); offset += kEd25519KeyBytes) {
    const ByteView stored = data.subspan(offset, kEd25519KeyBytes);
    if (!std::equal(stored.begin(), stored.end(), key->material_->pub.begin())) {
      return Fail("Ed25519 private key holds a public key that does not match it");
    }
  }
  return key;
}

// Writes seed||public, 64 bytes of key data, whichever of the three forms was read.
Bytes PrivateKey::Marshal() const {
  pb::PrivateKey message;
  message.set_type(pb::Ed25519);
  std::string data(material_->seed.begin(), material_->seed.end());
  data.append(material_->pub.begin(), material_->pub.end());
  message.set_data(data);
  // set_data took its own copy, so wiping this string first does not affect what is serialised.
  OPENSSL_cleanse(data.data(), data.size());
  return serialize(message);
}

PublicKey PrivateKey::Public() const {
  return PublicKey(KeyType::Ed25519, material_->pub);
}

// Borrows the secret bytes without copying: the view is valid only while the Material lives.
ByteView PrivateKey::Seed() const { return material_->seed; }

// The digest is null because Ed25519 hashes internally. Each call makes its own context and reuses
// the stored key, so no public key is derived again. Throws instead of returning a short or empty
// signature.
Bytes PrivateKey::Sign(ByteView message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Bytes signature(kEd25519SignatureBytes);
  std::size_t size = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, material_->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, dataOrEmpty(message), message.size()) !=
          1 ||
      size != kEd25519SignatureBytes) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return signature;
}

}  // namespace p2p::crypto
