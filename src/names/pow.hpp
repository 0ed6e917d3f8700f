#pragma once
// The proof of work of name records: SHA-256 over name "|" owner "|" nonce
// (8 bytes big-endian) must start with a number of zero bits.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "names/record.hpp"

namespace korvel::names {

using Digest = std::array<std::uint8_t, 32>;

// The plain definition, one full hash.
Digest PowDigest(std::string_view name, std::string_view owner, std::uint64_t nonce);
// Leading zero bits, from the most significant bit of the first byte (256
// for an all-zero digest).
int LeadingZeroBits(const Digest& d);
bool PowSatisfied(std::string_view name, std::string_view owner, std::uint64_t nonce, int bits);

// The smallest nonce >= 0 whose digest has at least `bits` leading zero
// bits: the same answer as trying 0, 1, 2, ... in turn, found by every
// thread of `search` at once from a precomputed state of the fixed prefix.
// Nothing when cancelled.
std::optional<std::uint64_t> SearchNonce(std::string_view name, std::string_view owner, int bits,
                                         const PowSearch& search = {});

}  // namespace korvel::names
