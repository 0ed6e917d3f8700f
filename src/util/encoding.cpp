/*
 * Converts bytes to hex and base64 text and back. Encoders index an alphabet by digit value;
 * decoders use 256-entry reverse tables built from the same alphabets at compile time, and give up
 * on the first bad character. The URL-safe pair only swaps two symbols and leaves the bit work to
 * the standard base64 functions.
 */
#include "util/encoding.hpp"

#include <array>

namespace korvel::util {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Pad = '=';
constexpr std::int8_t kNotADigit = -1;

// Maps every byte to its digit value, or kNotADigit.
constexpr std::array<std::int8_t, 256> digitTable(std::string_view alphabet, bool foldCase) {
  std::array<std::int8_t, 256> table{};
  // Zero is a valid digit value, so unused entries need a marker of their own.
  table.fill(kNotADigit);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    const char c = alphabet[i];
    table[static_cast<unsigned char>(c)] = static_cast<std::int8_t>(i);
    // Both cases share one value: 'a' at index 10 also puts 10 under 'A'.
    if (foldCase && c >= 'a' && c <= 'f') table[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kHexValues = digitTable(kHexDigits, true);
constexpr auto kBase64Values = digitTable(kBase64Alphabet, false);

std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The cast matters where char is signed: a byte from 0x80 up would otherwise be a negative index.
int digitValue(const std::array<std::int8_t, 256>& table, char c) { return table[static_cast<unsigned char>(c)]; }

// Strips the padding if it is exactly right; nullopt otherwise.
std::optional<std::string_view> stripPadding(std::string_view text, bool padding) {
  if (!padding) return text;  // any '=' left is caught as a bad character
  // Padded text comes in whole groups of four; empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && !text.empty() && text[text.size() - 1 - pad] == kBase64Pad) ++pad;
  text.remove_suffix(pad);
  return text;  // a third '=' stays behind and is rejected as a character
}

}  // namespace

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

std::string HexEncode(std::string_view bytes) { return HexEncode(asBytes(bytes)); }

std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digitValue(kHexValues, text[i]);
    const int lo = digitValue(kHexValues, text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4a" gives 4 << 4 | 10 = 74.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string Base64Encode(std::span<const std::uint8_t> bytes, bool padding) {
  std::string out;
  // Rounds up to whole groups, 4 bytes to 8 characters; without padding this is slightly more than
  // needed.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut from the top into four 6-bit digits: "Man" is 0x4D616E, digits
    // 19, 22, 5, 46, text "TWFu".
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64Alphabet[group >> shift & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One or two bytes remain, placed at the top of the group with zeros below. "M" gives digits 19
  // and 16, then two pads: "TQ==".
  std::uint32_t group = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
  out += kBase64Alphabet[group >> 18 & 0x3F];
  out += kBase64Alphabet[group >> 12 & 0x3F];
  if (rest == 2) out += kBase64Alphabet[group >> 6 & 0x3F];
  if (padding) out.append(3 - rest, kBase64Pad);
  return out;
}

std::string Base64Encode(std::string_view bytes, bool padding) { return Base64Encode(asBytes(bytes), padding); }

std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text, bool padding) {
  const auto body = stripPadding(text, padding);
  // A lone last character carries 6 bits, too few for a byte.
  if (!body || body->size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(body->size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bitCount = 0;
  for (char c : *body) {
    const int v = digitValue(kBase64Values, c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6 | static_cast<std::uint32_t>(v)) & 0xFFF;  // at most 12 bits pending
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      // Bits already output may still sit above the new byte; the cast drops them. For "TQ", bits
      // is 19 << 6 | 16 = 1232 and 1232 >> 4 = 77, "M". "TR" would give the same byte but leaves a
      // 1 behind, which the check after the loop rejects.
      out.push_back(static_cast<std::uint8_t>(bits >> bitCount));
    }
  }
  // The 2 or 4 bits left over are not part of any byte; they must be zero.
  if ((bits & ((1u << bitCount) - 1)) != 0) return std::nullopt;
  return out;
}

std::string Base64URLEncode(std::string_view bytes) {
  std::string out = Base64Encode(bytes, false);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> Base64URLDecode(std::string_view text) {
  // Must come before the translation, after which '+' and '-' could no longer be told apart and
  // two texts would decode to the same bytes.
  if (text.find_first_of("+/=") != std::string_view::npos) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return Base64Decode(standard, false);
}

}  // namespace korvel::util
