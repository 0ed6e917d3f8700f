/*
 * Converts binary data to and from text in hex, base32, base58 and base64. Bases whose digit is a
 * whole number of bits go through encodeBits and decodeBits, which take the alphabet or its
 * reverse table plus the digit width. Base58 has no such alignment, so it converts the input as
 * one big number, digit by digit. MultibaseEncode and MultibaseDecode pick the coder and add or
 * strip the prefix character. The tables are compile-time constants, so calls share no mutable
 * state, and bad text comes back as a failed Result.
 */
#include "p2p/multiformats/multibase.hpp"

#include <array>
#include <fmt/format.h>

namespace p2p::multiformats {

namespace {

constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase32Lower = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kBase32Upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kBase64Std =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64UrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHexLower = "0123456789abcdef";
constexpr std::string_view kHexUpper = "0123456789ABCDEF";

constexpr int kNotInAlphabet = -1;

// Reverse lookup table: character -> digit value, or kNotInAlphabet.
using DigitTable = std::array<int, 256>;

constexpr DigitTable makeDigitTable(std::string_view alphabet) {
  DigitTable table{};
  // Zero is a real digit value, so the zero-initialised table cannot stand for "absent" and must
  // be overwritten first.
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  return table;
}

constexpr DigitTable kBase58Digits = makeDigitTable(kBase58Alphabet);
constexpr DigitTable kBase32LowerDigits = makeDigitTable(kBase32Lower);
constexpr DigitTable kBase32UpperDigits = makeDigitTable(kBase32Upper);
constexpr DigitTable kBase64StdDigits = makeDigitTable(kBase64Std);
constexpr DigitTable kBase64UrlDigits = makeDigitTable(kBase64UrlSafe);
constexpr DigitTable kHexLowerDigits = makeDigitTable(kHexLower);
constexpr DigitTable kHexUpperDigits = makeDigitTable(kHexUpper);

int digitOf(const DigitTable& table, char c) {
  // Where char is signed, a byte above 0x7f would be a negative index; the cast keeps it within
  // the 256 entries.
  return table[static_cast<unsigned char>(c)];
}

// Base 2^n encodings (hex, base32, base64) share one bit-stream coder.
std::string encodeBits(ByteView data, std::string_view alphabet, int bitsPerDigit) {
  std::string out;
  // Rounds up to count the partial last digit: one byte in base32 needs (8 + 4) / 5 = 2 digits.
  out.reserve((data.size() * 8 + bitsPerDigit - 1) / bitsPerDigit);
  const unsigned mask = (1u << bitsPerDigit) - 1;
  unsigned buffer = 0;
  int buffered = 0;
  for (std::uint8_t byte : data) {
    // Bits already written are left to shift out at the top. Only the low `buffered` bits matter,
    // at most 5 + 8 = 13 of them, and the mask below hides the rest.
    buffer = (buffer << 8) | byte;
    buffered += 8;
    while (buffered >= bitsPerDigit) {
      buffered -= bitsPerDigit;
      out.push_back(alphabet[(buffer >> buffered) & mask]);
    }
  }
  // Leftover bits become the high bits of a last digit, filled with zeros. In base32 the byte 0xff
  // gives 31 ('7'), then the remaining 111 becomes 11100 = 28 ('4'), so the text is "74".
  if (buffered > 0) {
    out.push_back(alphabet[(buffer << (bitsPerDigit - buffered)) & mask]);
  }
  return out;
}

Result<Bytes> decodeBits(std::string_view text, const DigitTable& digits, int bitsPerDigit) {
  Bytes out;
  out.reserve(text.size() * bitsPerDigit / 8);
  unsigned buffer = 0;
  int buffered = 0;
  for (char c : text) {
    const int digit = digitOf(digits, c);
    if (digit == kNotInAlphabet) {
      return Fail(fmt::format("invalid character {:?} in encoded text", c));
    }
    buffer = (buffer << bitsPerDigit) | static_cast<unsigned>(digit);
    buffered += bitsPerDigit;
    if (buffered >= 8) {
      buffered -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> buffered));
    }
    // Drops the bits just written, so that after the loop the buffer holds nothing but the unused
    // tail and can be compared with zero.
    buffer &= (1u << buffered) - 1;
  }
  // A whole unused digit, or set bits in the unused tail, means the text was
  // not produced by an encoder.
  if (buffered >= bitsPerDigit || buffer != 0) {
    // Hex "abc" ends with 4 unused bits, a whole digit, and is refused. Base32 "74" leaves two
    // zero bits and passes, while "75" leaves 01 and is refused.
    return Fail("encoded text has an invalid length or trailing bits");
  }
  return out;
}

}  // namespace

// Leading zero bytes do not change the value of the number, so they are counted apart and written
// as one '1' each. The work grows with the square of the input length, and no limit is applied
// here.
std::string Base58Encode(ByteView data) {
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) {
    ++zeros;
  }
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<std::uint8_t> digits;
  digits.reserve((data.size() - zeros) * 137 / 100 + 1);
  for (std::size_t i = zeros; i < data.size(); ++i) {
    unsigned carry = data[i];
    // Multiplies the number so far by 256 and adds the new byte. For the bytes 01 00 the digits go
    // from [1] to [24, 4], since 256 = 4 * 58 + 24, and come out reversed as "5R".
    for (auto& digit : digits) {
      carry += static_cast<unsigned>(digit) << 8;
      digit = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, kBase58Alphabet[0]);
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    out.push_back(kBase58Alphabet[*it]);
  }
  return out;
}

Result<Bytes> Base58Decode(std::string_view text) {
  // Checked before any work, because the nested loops below are what make long text expensive.
  if (text.size() > kMaxBase58Chars) {
    return Fail(fmt::format("base58 text longer than {} characters", kMaxBase58Chars));
  }
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == kBase58Alphabet[0]) {
    ++ones;
  }
  // Base-256 digits, least significant first; log(58)/log(256) < 0.74.
  Bytes bytes;
  bytes.reserve((text.size() - ones) * 74 / 100 + 1);
  for (std::size_t i = ones; i < text.size(); ++i) {
    const int value = digitOf(kBase58Digits, text[i]);
    if (value == kNotInAlphabet) {
      return Fail(fmt::format("invalid base58 character {:?}", text[i]));
    }
    unsigned carry = static_cast<unsigned>(value);
    // The reverse step: multiplies the number so far by 58 and adds the digit. "5R" gives 4 * 58 +
    // 24 = 256, stored as [0, 1] and returned as 01 00.
    for (auto& byte : bytes) {
      carry += static_cast<unsigned>(byte) * 58;
      byte = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // The first digit after the ones is not zero, so the number itself has no leading zero byte and
  // the ones alone decide how many are put back.
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::string MultibaseEncode(Base base, ByteView data) {
  std::string body;
  switch (base) {
    case Base::Base16: body = encodeBits(data, kHexLower, 4); break;
    case Base::Base16Upper: body = encodeBits(data, kHexUpper, 4); break;
    case Base::Base32: body = encodeBits(data, kBase32Lower, 5); break;
    case Base::Base32Upper: body = encodeBits(data, kBase32Upper, 5); break;
    case Base::Base58Btc: body = Base58Encode(data); break;
    case Base::Base64: body = encodeBits(data, kBase64Std, 6); break;
    case Base::Base64Url: body = encodeBits(data, kBase64UrlSafe, 6); break;
  }
  return static_cast<char>(base) + body;
}

Result<Bytes> MultibaseDecode(std::string_view text) {
  if (text.empty()) {
    return Fail("empty multibase text");
  }
  const std::string_view body = text.substr(1);
  // Base has char as its fixed underlying type, so casting an arbitrary character is well defined;
  // one that matches no case falls through to the failure below.
  switch (static_cast<Base>(text.front())) {
    case Base::Base16: return decodeBits(body, kHexLowerDigits, 4);
    case Base::Base16Upper: return decodeBits(body, kHexUpperDigits, 4);
    case Base::Base32: return decodeBits(body, kBase32LowerDigits, 5);
    case Base::Base32Upper: return decodeBits(body, kBase32UpperDigits, 5);
    case Base::Base58Btc: return Base58Decode(body);
    case Base::Base64: return decodeBits(body, kBase64StdDigits, 6);
    case Base::Base64Url: return decodeBits(body, kBase64UrlDigits, 6);
  }
  return Fail(fmt::format("unsupported multibase prefix {:?}", text.front()));
}

}  // namespace p2p::multiformats
