/*
 * Pins the multihash byte format to fixed hex strings: what the encoders build is compared as hex
 * and then decoded again, while malformed inputs written by hand must be refused by the same
 * decoder.
 */
#include "p2p/multiformats/multihash.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"

namespace p2p::multiformats {
namespace {

using test::FromHex;
using test::ToBytes;
using test::ToHex;

TEST(Multihash, Sha256OfKnownInput) {
  const Bytes multihash = Sha256Multihash(ToBytes("multihash"));
  EXPECT_EQ(ToHex(multihash),
            "12209cbc07c3f991725836a3aa2a581ca2029198aa420b9d99bc0e131d9f3e2cbe47");
  auto decoded = DecodeMultihash(multihash);
  ASSERT_TRUE(decoded);
  // The two leading bytes go into other fields: 12 is the code, 20 the digest length of 32, so the
  // digest starts at the third byte.
  EXPECT_EQ(decoded->code, kMultihashSha256);
  EXPECT_EQ(ToHex(decoded->digest),
            "9cbc07c3f991725836a3aa2a581ca2029198aa420b9d99bc0e131d9f3e2cbe47");
}

TEST(Multihash, IdentityCarriesTheDataAndLargeCodesRoundTrip) {
  EXPECT_EQ(ToHex(IdentityMultihash(ToBytes("abc"))), "0003616263");
  EXPECT_EQ(ToHex(IdentityMultihash({})), "0000");
  // Codes and lengths are varints, not single bytes.
  const Bytes digest(200, 0xaa);
  // In groups of seven bits from the low end, 0xb220 is 20, 64, 02, written as a0 e4 02 with the
  // continuation bits set; the length 200 becomes c8 01.
  const Bytes encoded = EncodeMultihash(0xb220, digest);
  EXPECT_EQ(ToHex(ByteView(encoded).first(5)), "a0e402c801");
  auto decoded = DecodeMultihash(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->code, 0xb220u);
  EXPECT_EQ(Bytes(decoded->digest.begin(), decoded->digest.end()), digest);
}

TEST(Multihash, RejectsMalformedInput) {
  const char* cases[] = {
      "",            // nothing
      "12",          // no length
      "1280",        // truncated length
      "1203aabb",    // shorter than its length
      "1201aabb",    // longer than its length
      "8000",        // non-minimal code
      "00800000",    // non-minimal length
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(DecodeMultihash(FromHex(hex)));
  }
}

}  // namespace
}  // namespace p2p::multiformats
