/*
 * Converts between hex text and bytes for tests; FromHex takes either letter case and throws on
 * bad input, while ToHex writes lower case, so upper-case text does not survive a round trip
 * unchanged.
 */
#pragma once
// Hex helpers so test vectors read as they are usually written.
#include <stdexcept>
#include <string>
#include <string_view>
#include "p2p/error.hpp"

namespace p2p::test {

inline Bytes FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex in test vector");
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex in test vector");
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // The first digit is the high half: "a5" gives 10 << 4 | 5, which is 165.
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline std::string ToHex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace p2p::test
