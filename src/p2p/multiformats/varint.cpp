/*
 * Writes and reads unsigned integers in 7-bit groups, for values up to 63 bits. Encoding throws on
 * a larger value, while decoding reports bad input through its Result.
 */
#include "p2p/multiformats/varint.hpp"

#include <stdexcept>

namespace p2p::multiformats {

namespace {

constexpr std::uint8_t kContinueBit = 0x80;
constexpr std::uint8_t kPayloadMask = 0x7f;

}  // namespace

void AppendVarint(Bytes& out, std::uint64_t value) {
  if (value > kMaxVarintValue) {
    throw std::out_of_range("varint value above 63 bits");
  }
  while (value >= kContinueBit) {
    // 300 gives 0x2c with the continue bit, 0xac, and then 300 >> 7 = 2, so the bytes are ac 02.
    out.push_back(static_cast<std::uint8_t>(value & kPayloadMask) | kContinueBit);
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

Bytes EncodeVarint(std::uint64_t value) {
  Bytes out;
  AppendVarint(out, value);
  return out;
}

std::size_t VarintSize(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= kContinueBit) {
    value >>= 7;
    ++size;
  }
  return size;
}

Result<DecodedVarint> DecodeVarint(ByteView input) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < input.size() && i < kMaxVarintBytes; ++i) {
    const std::uint8_t byte = input[i];
    // The last possible shift is 7 * 8 = 56, so nine groups fill 63 bits and never overflow.
    value |= static_cast<std::uint64_t>(byte & kPayloadMask) << (7 * i);
    if ((byte & kContinueBit) == 0) {
      // A zero last group means a shorter encoding existed.
      if (byte == 0 && i > 0) {
        return Fail("varint is not minimally encoded");
      }
      return DecodedVarint{value, i + 1};
    }
  }
  // Reached when no byte read ended the varint; the input size tells too long from cut off.
  if (input.size() >= kMaxVarintBytes) {
    return Fail("varint longer than 9 bytes");
  }
  return Fail("varint is truncated");
}

}  // namespace p2p::multiformats
