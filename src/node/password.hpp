#pragma once
// Panel password hashing: Argon2id for new hashes, PBKDF2 for the older form.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace korvel::node {

// "$argon2id$v=19$m=65536,t=3,p=2$<salt>$<hash>" (Base64 without padding).
Result<std::string> ArgonHash(std::string_view password);

// Checks a password against an encoded Argon2id hash; refuses absurd
// parameters so a stored hash cannot make verification exhaust the machine.
bool ArgonVerify(std::string_view password, std::string_view encoded);

// Lowercase hex of PBKDF2-HMAC-SHA256 (200000 iterations, 32 bytes).
std::string Pbkdf2Hex(std::string_view password, std::string_view salt);

// Equal strings, in time that does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace korvel::node
