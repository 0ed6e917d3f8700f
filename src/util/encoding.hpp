#pragma once
// Byte-to-text encodings: hexadecimal and base64 (standard alphabet).
// Decoders are strict, so that one byte string has exactly one accepted text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::util {

// Lower-case hex, two digits per byte.
std::string HexEncode(std::span<const std::uint8_t> bytes);
std::string HexEncode(std::string_view bytes);

// Accepts upper and lower case digits; nullopt on an odd length or any other
// character (no white space, no "0x" prefix).
std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text);

// Base64 with the alphabet A-Z a-z 0-9 + /. With padding the text is a
// multiple of 4 long, filled with '='; without, the '=' are left out.
std::string Base64Encode(std::span<const std::uint8_t> bytes, bool padding = true);
std::string Base64Encode(std::string_view bytes, bool padding = true);

// The inverse of Base64Encode with the same padding choice, and nothing else:
// rejects characters outside the alphabet (white space and the URL-safe '-'
// and '_' included), missing or misplaced '=' when padding is on, any '=' when
// it is off, a final group of a single character, and unused low bits in the
// last character that are not zero.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text, bool padding = true);

// The URL-safe alphabet ('-' and '_' for '+' and '/'), without padding; the
// decoder refuses '+', '/' and '='.
std::string Base64URLEncode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> Base64URLDecode(std::string_view text);

}  // namespace korvel::util
