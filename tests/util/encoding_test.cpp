#include "util/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::util {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> allBytes() {
  std::vector<std::uint8_t> v;
  for (int i = 0; i < 256; ++i) v.push_back(static_cast<std::uint8_t>(i));
  return v;
}

struct KnownVector {
  std::string_view data;
  std::string_view hex;
  std::string_view base64;
  std::string_view base64Raw;  // without padding
};

// The standard test vectors, plus one that uses the two non-alphanumeric
// characters of the alphabet.
constexpr KnownVector kKnownVectors[] = {
    {"", "", "", ""},
    {"f", "66", "Zg==", "Zg"},
    {"fo", "666f", "Zm8=", "Zm8"},
    {"foo", "666f6f", "Zm9v", "Zm9v"},
    {"foob", "666f6f62", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "666f6f6261", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "666f6f626172", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "fbffbf", "+/+/", "+/+/"},
    {"\xfb\xef", "fbef", "++8=", "++8"},
};

TEST(Encoding, KnownVectors) {
  for (const auto& v : kKnownVectors) {
    SCOPED_TRACE(v.hex);
    const auto data = bytesOf(v.data);
    EXPECT_EQ(HexEncode(data), v.hex);
    EXPECT_EQ(HexEncode(v.data), v.hex);
    EXPECT_EQ(HexDecode(v.hex), data);
    EXPECT_EQ(Base64Encode(data), v.base64);
    EXPECT_EQ(Base64Encode(v.data), v.base64);
    EXPECT_EQ(Base64Encode(data, false), v.base64Raw);
    EXPECT_EQ(Base64Decode(v.base64), data);
    EXPECT_EQ(Base64Decode(v.base64Raw, false), data);
  }
}

TEST(Encoding, RoundTripsEveryByteAtEveryTailLength) {
  const auto all = allBytes();
  for (std::size_t len = 250; len <= all.size(); ++len) {
    const std::vector<std::uint8_t> data(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_EQ(HexDecode(HexEncode(data)), data);
    EXPECT_EQ(Base64Decode(Base64Encode(data)), data);
    EXPECT_EQ(Base64Decode(Base64Encode(data, false), false), data);
  }
}

TEST(Encoding, HexDecodeAcceptsEitherCase) {
  EXPECT_EQ(HexDecode("666F6F"), bytesOf("foo"));
  EXPECT_EQ(HexDecode("aBcDeF"), (std::vector<std::uint8_t>{0xab, 0xcd, 0xef}));
}

TEST(Encoding, HexDecodeRejects) {
  using namespace std::string_view_literals;
  for (std::string_view bad : {"0"sv, "abc"sv, "0g"sv, "g0"sv, "zz"sv, " 00"sv, "00 "sv, "0x00"sv, "-1"sv, "\0\0"sv}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(HexDecode(bad));
  }
}

TEST(Encoding, Base64DecodeRejectsWithPadding) {
  for (std::string_view bad : {
           "Zg",         // padding missing
           "Zg=",        // length not a multiple of 4
           "Z===",       // three pad characters
           "====",       // nothing but padding
           "Zg==Zg==",   // padding in the middle
           "Zg=a",       // data after padding
           "Zh==",       // unused bits set
           "Zm9=",       // unused bits set
           "Zm9vYmF=",   // unused bits set
           "Zm 9v",      // white space
           "Zm9v\n",     // line break
           "Zm-_",       // URL-safe alphabet
           "Zm9v====",   // a whole group of padding
           "Zm9v*A==",   // character outside the alphabet
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad));
  }
}

TEST(Encoding, Base64DecodeRejectsWithoutPadding) {
  for (std::string_view bad : {"Zg==", "Zm8=", "Z", "Zm9vY", "Zh", "Zm9", "Zm9v\r\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad, false));
  }
}

}  // namespace
}  // namespace korvel::util
