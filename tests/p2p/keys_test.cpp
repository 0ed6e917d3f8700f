/*
 * Tests how keys are encoded, decoded and used for signatures. Fixed encodings must decode and
 * come back byte for byte, while malformed or ambiguous ones must be refused. Ed25519 keys sign
 * through the code under test; for RSA, ECDSA and secp256k1 OpenSSL generates the key and signs,
 * and only Verify is exercised. PublicKey objects are also built directly from raw bytes,
 * bypassing Unmarshal, to show that Verify makes its own checks.
 */
#include "p2p/crypto/keys.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>

#include "hex.hpp"

namespace p2p::crypto {
namespace {

using test::FromHex;
using test::ToBytes;
using test::ToHex;

// These strings hold the complete encoding, type and length included, in lowercase hex, because
// they are compared directly with what ToHex returns.
constexpr const char* kEd25519Private =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be"
    "8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr const char* kEd25519Public =
    "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr const char* kSecp256k1Public =
    "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99";
constexpr const char* kEcdsaPublic =
    "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83ab"
    "ab44abf3161f162a4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c"
    "409e62";

TEST(Keys, KnownEd25519PairDecodesAndReencodesExactly) {
  auto priv = PrivateKey::Unmarshal(FromHex(kEd25519Private));
  ASSERT_TRUE(priv) << priv.error().message;
  EXPECT_EQ(ToHex(priv->Marshal()), kEd25519Private);
  EXPECT_EQ(ToHex(priv->Public().Marshal()), kEd25519Public);

  auto pub = PublicKey::Unmarshal(FromHex(kEd25519Public));
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, priv->Public());
  const Bytes message = ToBytes("libp2p");
  // The signature comes from the decoded private key and is checked with a public key decoded
  // separately, so the two encodings must describe one pair.
  EXPECT_TRUE(pub->Verify(message, priv->Sign(message)));
}

TEST(Keys, PublicKeysOfEveryTypeRoundTrip) {
  const struct {
    const char* hex;
    KeyType type;
  } cases[] = {
      {kEd25519Public, KeyType::Ed25519},
      {kSecp256k1Public, KeyType::Secp256k1},
      {kEcdsaPublic, KeyType::ECDSA},
  };
  for (const auto& c : cases) {
    // The trace adds the key's hex to any failure message, which the loop would otherwise leave
    // out.
    SCOPED_TRACE(c.hex);
    auto key = PublicKey::Unmarshal(FromHex(c.hex));
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->Type(), c.type);
    EXPECT_EQ(ToHex(key->Marshal()), c.hex);
  }
}

// A widely published seed, key and signature tie our output to other Ed25519 code.
TEST(Keys, Ed25519SignatureMatchesTheStandardVector) {
  auto key = PrivateKey::Ed25519FromSeed(
      FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(key);
  EXPECT_EQ(ToHex(key->Public().Raw()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signing is deterministic, so a key and a message have exactly one correct signature to
  // compare with. The message here is empty.
  EXPECT_EQ(ToHex(key->Sign({})),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc6"
            "1e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST(Keys, GeneratedKeyRoundTripsAndSignaturesBindKeyAndMessage) {
  const PrivateKey key = PrivateKey::GenerateEd25519();
  auto reloaded = PrivateKey::Unmarshal(key.Marshal());
  ASSERT_TRUE(reloaded);
  // Comparing the seeds shows that the private half survived, which equal public keys alone would
  // only suggest.
  EXPECT_EQ(Bytes(reloaded->Seed().begin(), reloaded->Seed().end()),
            Bytes(key.Seed().begin(), key.Seed().end()));
  auto pub = PublicKey::Unmarshal(key.Public().Marshal());
  ASSERT_TRUE(pub);

  const Bytes message = ToBytes("hola");
  Bytes signature = reloaded->Sign(message);
  EXPECT_EQ(signature.size(), 64u);
  EXPECT_TRUE(pub->Verify(message, signature));
  // "hola" and "holA" differ in a single bit, the smallest change a message can have.
  EXPECT_FALSE(pub->Verify(ToBytes("holA"), signature));
  EXPECT_FALSE(PrivateKey::GenerateEd25519().Public().Verify(message, signature));
  // Flips one bit in place, so the checks that need the intact signature have to come before this.
  signature[10] ^= 0x01;
  EXPECT_FALSE(pub->Verify(message, signature));
}

TEST(Keys, VerifyRejectsWrongSizesWithoutCrashing) {
  const PrivateKey key = PrivateKey::GenerateEd25519();
  const Bytes message = ToBytes("m");
  const Bytes signature = key.Sign(message);
  const PublicKey good = key.Public();
  // A valid signature has 64 bytes; these sizes lie just beside it, at nothing, and at double the
  // length.
  for (std::size_t size : {0u, 1u, 63u, 65u, 128u}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(good.Verify(message, Bytes(size, 0)));
  }
  // The constructor takes data of any length, so Verify itself must notice a key that is not 32
  // bytes long.
  for (std::size_t size : {0u, 31u, 33u}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(PublicKey(KeyType::Ed25519, Bytes(size, 1)).Verify(message, signature));
  }
  // Garbage keys of the other types fail as well.
  for (KeyType type : {KeyType::RSA, KeyType::ECDSA, KeyType::Secp256k1}) {
    // For secp256k1, 33 bytes starting with 2 have the shape of a compressed point, so a check of
    // length and first byte alone would let them through.
    EXPECT_FALSE(PublicKey(type, Bytes(33, 2)).Verify(message, signature));
  }
  EXPECT_FALSE(PublicKey(static_cast<KeyType>(9), Bytes(32, 0)).Verify(message, signature));
}

// One key should have one accepted encoding. An ordinary protobuf parser would take swapped
// fields, an extra field or a long varint, so parsing without an error is not enough. In the
// varint case the type 1 is written as 81 00, two bytes where 01 would do.
TEST(Keys, UnmarshalIsStrict) {
  const char* publicCases[] = {
      "",
      "0801",                                                              // no data
      "12201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",  // no type
      "0809122000000000000000000000000000000000000000000000000000000000000000",  // unknown type
      "0801121f1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce2",  // 31 bytes
      "0801120100",                                                        // 1 byte
      "08021200",                                                          // empty secp256k1 data
      // Fields in the wrong order.
      "12201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e0801",
      // An extra field.
      "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e1801",
      // The type written with a non-minimal varint.
      "08810012201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
      // Trailing garbage that is not a valid field.
      "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27eff",
  };
  for (const char* hex : publicCases) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(PublicKey::Unmarshal(FromHex(hex)));
  }
  // Each pair 08 08 reads as field 1 with value 8, so the input is 2500 well-formed fields that
  // still make no key.
  EXPECT_FALSE(PublicKey::Unmarshal(Bytes(5000, 0x08)));
}

TEST(Keys, PrivateKeyForms) {
  const Bytes full = FromHex(kEd25519Private);
  // The encoding is 4 header bytes, then 32 bytes of seed and 32 of public key, 68 in total.
  const Bytes seed(full.begin() + 4, full.begin() + 36);
  const Bytes pub(full.begin() + 36, full.end());
  // Writes the header by hand to produce forms that Marshal does not: 08, the type, 12, the data
  // length. For seed||pub||pub the length byte is 0x60, that is 96.
  auto encode = [](ByteView data, int type = 1) {
    Bytes out(4 + data.size());
    out[0] = 0x08;
    out[1] = static_cast<std::uint8_t>(type);
    out[2] = 0x12;
    out[3] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), out.begin() + 4);
    return out;
  };
  auto concat = [](std::initializer_list<ByteView> parts) {
    Bytes out;
    for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  Bytes otherPub = pub;
  // One flipped bit keeps the length right but leaves a public key that does not belong to the
  // seed.
  otherPub[0] ^= 1;

  // Seed alone and the older seed||pub||pub form load the same key.
  for (const Bytes& data : {seed, concat({seed, pub, pub})}) {
    auto key = PrivateKey::Unmarshal(encode(data));
    ASSERT_TRUE(key) << key.error().message;
    // Whichever form was loaded, Marshal writes seed||pub, so older encodings are converted on the
    // way through.
    EXPECT_EQ(key->Marshal(), full);
  }
  // The entry with type 2 holds the same 64 bytes that load under type 1, so only the type can
  // refuse it.
  const Bytes rejected[] = {
      encode(concat({seed, otherPub})),        // public half does not match
      encode(concat({seed, pub, otherPub})),   // the two copies differ
      encode(concat({seed, pub}), 2),          // not Ed25519
      encode(Bytes(31, 1)),
      encode(concat({seed, pub, pub, pub})),
      FromHex("0802122053DADF1D5A164D6B4ACDB15E24AA4C5B1D3461BDBD42ABEDB0A4404D56CED8FB"),
      {},
  };
  for (const Bytes& encoded : rejected) {
    SCOPED_TRACE(ToHex(encoded));
    EXPECT_FALSE(PrivateKey::Unmarshal(encoded));
  }
  EXPECT_FALSE(PrivateKey::Ed25519FromSeed(Bytes(31, 0)));
}

// Keys of the other types come from peers; we only verify their signatures,
// so the signing side here is OpenSSL itself.
struct PkeyFree {
  // A deleter type without state lets a Pkey be built from the pointer alone; a function pointer
  // would have to be passed in each time.
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Signs in two calls: the first has no buffer and only reports the largest possible size, the
// second writes the signature and sets its real size.
Bytes opensslSignSha256(EVP_PKEY* key, ByteView message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &size, message.data(), message.size()), 1);
  Bytes signature(size);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()), 1);
  // ECDSA signatures are DER encoded and vary in length, so the unused end has to be cut off or it
  // would count as part of the signature.
  signature.resize(size);
  return signature;
}

// With a null pointer to start from, i2d_PUBKEY allocates the buffer itself. The caller owns it
// and must release it with OPENSSL_free, after the bytes are copied out.
Bytes spkiOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key, &der);
  Bytes out(der, der + size);
  OPENSSL_free(der);
  return out;
}

Bytes compressedPointOf(EVP_PKEY* key) {
  // This changes a setting on the key object itself, so later exports of its point are compressed
  // as well.
  EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed");
  // An uncompressed point on a 256-bit curve takes 1 + 32 + 32 = 65 bytes, so the buffer is large
  // enough for either form; the compressed one uses 33.
  Bytes point(65);
  std::size_t size = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                  point.size(), &size);
  point.resize(size);
  return point;
}

TEST(Keys, VerifiesSignaturesFromOtherKeyTypes) {
  const struct {
    const char* name;
    KeyType type;
    std::function<Pkey()> generate;
    std::function<Bytes(EVP_PKEY*)> publicData;
  } cases[] = {
      {"RSA", KeyType::RSA, [] { return Pkey(EVP_RSA_gen(2048)); }, spkiOf},
      {"ECDSA", KeyType::ECDSA, [] { return Pkey(EVP_EC_gen("P-256")); }, spkiOf},
      {"Secp256k1", KeyType::Secp256k1, [] { return Pkey(EVP_EC_gen("secp256k1")); },
       compressedPointOf},
  };
  const Bytes message = ToBytes("signed by a peer");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pkey pkey = c.generate();
    ASSERT_TRUE(pkey);
    const PublicKey key(c.type, c.publicData(pkey.get()));
    // Keys built from OpenSSL's data must also pass the strict decoder, not just verify.
    ASSERT_TRUE(PublicKey::Unmarshal(key.Marshal()));
    Bytes signature = opensslSignSha256(pkey.get(), message);
    EXPECT_TRUE(key.Verify(message, signature));
    EXPECT_FALSE(key.Verify(ToBytes("signed by a peeR"), signature));
    // Changing the last byte leaves the DER structure of an ECDSA signature intact, so the refusal
    // has to come from the curve arithmetic and not from parsing.
    signature.back() ^= 0x01;
    EXPECT_FALSE(key.Verify(message, signature));
    // The DER key under the wrong type tag does not verify.
    const KeyType wrong = c.type == KeyType::RSA ? KeyType::ECDSA : KeyType::RSA;
    EXPECT_FALSE(PublicKey(wrong, key.Raw()).Verify(message, signature));
  }
}

TEST(Keys, RefusesShortRsaKeys) {
  // The key and the signature are both genuine, and the 2048-bit key above verifies the same way,
  // so the size alone decides this refusal.
  Pkey weak(EVP_RSA_gen(1024));
  ASSERT_TRUE(weak);
  const Bytes message = ToBytes("m");
  EXPECT_FALSE(PublicKey(KeyType::RSA, spkiOf(weak.get()))
                   .Verify(message, opensslSignSha256(weak.get(), message)));
}

}  // namespace
}  // namespace p2p::crypto
