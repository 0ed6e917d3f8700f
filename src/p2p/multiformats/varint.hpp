#pragma once
// Unsigned varints: 7 bits per byte, least significant group first, high bit
// set on every byte but the last. Always minimally encoded.
#include <cstddef>
#include <cstdint>
#include "p2p/error.hpp"

namespace p2p::multiformats {

// Longer varints are refused so a peer cannot make us read without end.
inline constexpr std::size_t kMaxVarintBytes = 9;
// The largest value that fits in kMaxVarintBytes (63 bits).
inline constexpr std::uint64_t kMaxVarintValue = (std::uint64_t{1} << 63) - 1;

struct DecodedVarint {
  std::uint64_t value = 0;
  std::size_t size = 0;  // bytes consumed from the input
};

// Appends the encoding of value to out. Values above kMaxVarintValue are a
// programming error and throw std::out_of_range.
void AppendVarint(Bytes& out, std::uint64_t value);
Bytes EncodeVarint(std::uint64_t value);
std::size_t VarintSize(std::uint64_t value);

// Reads one varint from the start of input; the rest of input is ignored.
// Fails on empty or truncated input, on more than kMaxVarintBytes bytes and on
// a non-minimal encoding (a trailing zero group).
Result<DecodedVarint> DecodeVarint(ByteView input);

}  // namespace p2p::multiformats
