#pragma once
// AES-256-GCM with a fresh random nonce in front: the form every sealed
// thing of ours takes (group messages, the AI key store).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace korvel::util {

inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 12;
inline constexpr std::size_t kAeadTagBytes = 16;

// nonce || ciphertext || tag, under a 32-byte key, with aad authenticated.
Result<std::vector<std::uint8_t>> SealAesGcm(std::span<const std::uint8_t> key, std::string_view aad,
                                             std::string_view plaintext);
// The plaintext of what SealAesGcm made with the same key and aad; nothing
// for anything else.
std::optional<std::string> OpenAesGcm(std::span<const std::uint8_t> key, std::string_view aad,
                                      std::span<const std::uint8_t> sealed);

}  // namespace korvel::util
