#pragma once
// Identifiers and secrets from the system's secure random source.
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace korvel::util {

Result<std::vector<std::uint8_t>> RandomBytes(std::size_t n);

// n random bytes as 2n lowercase hex digits.
Result<std::string> RandHex(std::size_t n);

// 12 random bytes as 24 lowercase hex digits: the id of messages, receipts
// and user folders. The random source failing is not recoverable here.
std::string NewID();

}  // namespace korvel::util
