#pragma once
// Text encodings of binary data, and multibase: the same encodings with a
// leading character that names the encoding.
#include <cstddef>
#include <string>
#include <string_view>
#include "p2p/error.hpp"

namespace p2p::multiformats {

// Each value is the prefix character of its multibase form.
enum class Base : char {
  Base16 = 'f',       // lowercase hex
  Base16Upper = 'F',  // uppercase hex
  Base32 = 'b',       // lowercase, no padding
  Base32Upper = 'B',  // uppercase, no padding
  Base58Btc = 'z',    // bitcoin alphabet
  Base64 = 'm',       // standard alphabet, no padding
  Base64Url = 'u',    // URL-safe alphabet, no padding
};

// Base58 decoding costs time quadratic in the length, so longer text is
// refused outright.
inline constexpr std::size_t kMaxBase58Chars = 4096;

// Base58 (bitcoin alphabet) without a multibase prefix, as in peer IDs.
std::string Base58Encode(ByteView data);
Result<Bytes> Base58Decode(std::string_view text);

// Encodes data in the base and puts the base's prefix in front.
std::string MultibaseEncode(Base base, ByteView data);
// Decodes text whose first character names one of the bases above. Decoding
// is strict: characters outside the alphabet (wrong case included), padding
// and non-zero leftover bits are refused, so every accepted text is the one
// MultibaseEncode would produce.
Result<Bytes> MultibaseDecode(std::string_view text);

}  // namespace p2p::multiformats
