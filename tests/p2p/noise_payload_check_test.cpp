// The check of a remote's signature over its static key is remembered: a
// peer keeps its static key, so it sends the same payload on every
// connection. What is remembered must answer only for exactly the identity
// key, static key and signature that were checked.
#include <gtest/gtest.h>

#include <algorithm>

#include "p2p/crypto/noise.hpp"
#include "support/io_tasks.hpp"

namespace p2p::crypto {
namespace {

using p2p::testing::SeededKey;

Bytes signedStatic(const PrivateKey& identity, const Bytes& staticKey) {
  const std::string_view prefix = "noise-libp2p-static-key:";
  Bytes data(prefix.begin(), prefix.end());
  data.insert(data.end(), staticKey.begin(), staticKey.end());
  return identity.Sign(data);
}

// The payload with one byte of its signature changed.
Bytes withBadSignature(Bytes payload, const Bytes& signature) {
  auto at = std::search(payload.begin(), payload.end(), signature.begin(), signature.end());
  if (at == payload.end()) ADD_FAILURE() << "signature not found in the payload";
  else at[10] ^= 0x01;
  return payload;
}

TEST(NoisePayloadCheck, ARememberedCheckAnswersOnlyForWhatWasChecked) {
  const PrivateKey identity = SeededKey(21);
  const PrivateKey other = SeededKey(22);
  const Bytes staticKey(32, 0x51);
  const Bytes otherStatic(32, 0x52);
  const Bytes payload = EncodeNoisePayload(identity, staticKey, {});

  // Twice: the second answer comes from what the first check left.
  for (int round = 0; round < 2; ++round) {
    auto decoded = DecodeNoisePayload(payload, staticKey);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->key, identity.Public());
  }

  // The same static key with anything else in the payload is checked anew.
  EXPECT_FALSE(DecodeNoisePayload(withBadSignature(payload, signedStatic(identity, staticKey)), staticKey));
  EXPECT_FALSE(DecodeNoisePayload(EncodeNoisePayload(other, otherStatic, {}), staticKey));
  auto sameStaticOtherIdentity = DecodeNoisePayload(EncodeNoisePayload(other, staticKey, {}), staticKey);
  ASSERT_TRUE(sameStaticOtherIdentity) << sameStaticOtherIdentity.error().message;
  EXPECT_EQ(sameStaticOtherIdentity->key, other.Public());

  // And the remembered payload proves nothing about another static key.
  EXPECT_FALSE(DecodeNoisePayload(payload, otherStatic));
}

}  // namespace
}  // namespace p2p::crypto
