#include "p2p/multiformats/multibase.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "hex.hpp"

namespace p2p::multiformats {
namespace {

using test::FromHex;
using test::ToBytes;

struct EncodingCase {
  Base base;
  std::string data;
  std::string text;
};

TEST(Multibase, MatchesKnownEncodings) {
  const std::string awesome = "Multibase is awesome! \\o/";
  const EncodingCase cases[] = {
      {Base::Base16Upper, awesome, "F4D756C74696261736520697320617765736F6D6521205C6F2F"},
      {Base::Base16, awesome, "f4d756c74696261736520697320617765736f6d6521205c6f2f"},
      {Base::Base32Upper, awesome, "BJV2WY5DJMJQXGZJANFZSAYLXMVZW63LFEEQFY3ZP"},
      {Base::Base32, awesome, "bjv2wy5djmjqxgzjanfzsaylxmvzw63lfeeqfy3zp"},
      {Base::Base58Btc, awesome, "zYAjKoNbau5KiqmHPmSxYCvn66dA1vLmwbt"},
      {Base::Base64, awesome, "mTXVsdGliYXNlIGlzIGF3ZXNvbWUhIFxvLw"},
      // Every tail length of the 5- and 6-bit encodings.
      {Base::Base32, "", "b"},
      {Base::Base32, "f", "bmy"},
      {Base::Base32, "fo", "bmzxq"},
      {Base::Base32, "foo", "bmzxw6"},
      {Base::Base32, "foob", "bmzxw6yq"},
      {Base::Base32, "fooba", "bmzxw6ytb"},
      {Base::Base32, "foobar", "bmzxw6ytboi"},
      {Base::Base64, "f", "mZg"},
      {Base::Base64, "fo", "mZm8"},
      {Base::Base64, "foo", "mZm9v"},
      {Base::Base64, "foob", "mZm9vYg"},
      {Base::Base64Url, "\xfb\xff", "u-_8"},
      {Base::Base64, "\xfb\xff", "m+/8"},
      // Leading zero bytes become leading '1's.
      {Base::Base58Btc, std::string("\0\0\x01", 3), "z112"},
      {Base::Base58Btc, "", "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MultibaseEncode(c.base, ToBytes(c.data)), c.text);
    auto decoded = MultibaseDecode(c.text);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, ToBytes(c.data));
  }
}

TEST(Multibase, RejectsTextNoEncoderProduces) {
  const std::string tooLongBase58 = "z" + std::string(kMaxBase58Chars + 1, '2');
  const std::string cases[] = {
      "",
      "Zabc",               // base58flickr: not supported
      "k2jmj7l5rsw0yvb",    // base36: not supported
      "z0OIl",              // characters outside the base58 alphabet
      "bMZXQ",              // uppercase under the lowercase prefix
      "BmZXQ",              // lowercase under the uppercase prefix
      "bmzxq====",          // padding
      "mZm8=",              // padding
      "bm",                 // a lone base32 digit holds no byte
      "bmzx",               // 3 base32 digits: a whole unused digit
      "bmz",                // set bits in the unused tail
      "mZh",                // set bits in the unused tail
      "mZ",                 // a lone base64 digit
      "f0",                 // odd hex
      "fzz",                // not hex
      tooLongBase58,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 32));
    EXPECT_FALSE(MultibaseDecode(text));
  }
}

TEST(Multibase, RoundTripsRandomDataInEveryBase) {
  std::mt19937 rng(7);
  const Base bases[] = {Base::Base16, Base::Base16Upper, Base::Base32, Base::Base32Upper,
                        Base::Base58Btc, Base::Base64, Base::Base64Url};
  for (std::size_t size = 0; size < 80; ++size) {
    Bytes data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    if (size % 5 == 0 && size > 0) data[0] = 0;  // leading zeros matter to base58
    for (Base base : bases) {
      const std::string text = MultibaseEncode(base, data);
      auto decoded = MultibaseDecode(text);
      ASSERT_TRUE(decoded) << text;
      EXPECT_EQ(*decoded, data) << text;
    }
  }
}

TEST(Base58, PlainFormHasNoPrefix) {
  const Bytes multihash =
      FromHex("12209cbc07c3f991725836a3aa2a581ca2029198aa420b9d99bc0e131d9f3e2cbe47");
  EXPECT_EQ(Base58Encode(multihash), "QmYtUc4iTCbbfVSDNKvtQqrfyezPPnFvE33wFmutw9PBBk");
  EXPECT_EQ(Base58Decode("QmYtUc4iTCbbfVSDNKvtQqrfyezPPnFvE33wFmutw9PBBk").value(), multihash);
  EXPECT_TRUE(Base58Decode(std::string(kMaxBase58Chars, 'z')));
  EXPECT_FALSE(Base58Decode(std::string(kMaxBase58Chars + 1, 'z')));
}

}  // namespace
}  // namespace p2p::multiformats
