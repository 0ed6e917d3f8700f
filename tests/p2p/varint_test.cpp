/*
 * Checks the varint codec both ways against fixed hex strings, then gives the decoder malformed
 * input and the encoder a value one past kMaxVarintValue. A decoding failure comes back as a false
 * result, while encoding out of range throws.
 */
#include "p2p/multiformats/varint.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "hex.hpp"

namespace p2p::multiformats {
namespace {

using test::FromHex;
using test::ToHex;

struct VarintCase {
  std::uint64_t value;
  const char* hex;
};

TEST(Varint, EncodesAndDecodesKnownValues) {
  const VarintCase cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {255, "ff01"},
      {300, "ac02"},
      {16384, "808001"},
      {kMaxVarintValue, "ffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ToHex(EncodeVarint(c.value)), c.hex);
    // Two hex digits make one byte. 300 is 0b10'0101100: the low seven bits, 2c, go first with the
    // continuation bit set (ac), then 02, so "ac02" has size 4 / 2 = 2.
    EXPECT_EQ(VarintSize(c.value), std::string_view(c.hex).size() / 2);
    auto decoded = DecodeVarint(FromHex(c.hex));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->value, c.value);
    EXPECT_EQ(decoded->size, std::string_view(c.hex).size() / 2);
  }
}

TEST(Varint, DecodeStopsAtTheFirstVarint) {
  // The trailing ff belongs to whatever follows: the reported size tells a caller to advance by 2
  // bytes, not 3.
  auto decoded = DecodeVarint(FromHex("ac02ff"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->value, 300u);
  EXPECT_EQ(decoded->size, 2u);
}

TEST(Varint, RejectsMalformedInput) {
  const char* cases[] = {
      "",                      // empty
      "80",                    // truncated
      "ff80",                  // truncated after two bytes
      "8100",                  // 1 with a trailing zero group
      "8000",                  // 0 in two bytes
      "ff8000",                // trailing zero group after a real one
      "ffffffffffffffff80",    // nine bytes, still continuing
      "ffffffffffffffffff01",  // ten bytes
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(DecodeVarint(FromHex(hex)));
  }
}

TEST(Varint, RefusesToEncodeBeyondSixtyThreeBits) {
  EXPECT_THROW(EncodeVarint(kMaxVarintValue + 1), std::out_of_range);
}

}  // namespace
}  // namespace p2p::multiformats
