#pragma once
// The AI providers' API keys, one per provider, sealed on disk under a key
// derived from the node's identity: only the identity that wrote the store
// can read it, and no key is ever written, logged or shown in clear.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace korvel::ai {

inline constexpr const char* kKeystoreFile = "claves_ia.cifrado";
inline constexpr const char* kUndecryptable = "no se pudo descifrar el almacén de claves (¿identidad distinta?)";
inline constexpr const char* kDamaged = "el almacén de claves de IA está dañado";

// The store's AES key for an identity (HKDF-SHA256 over its serialized
// form, with fixed labels).
Result<std::vector<std::uint8_t>> KeystoreKey(std::span<const std::uint8_t> identity);
// The associated data every seal of the store carries.
inline constexpr std::string_view kKeystoreLabel = "claves";

class Keystore {
 public:
  // Opens the store at path for the identity given in its serialized form.
  // A missing (or shorter than a nonce) file is an empty store. A file that
  // does not open under this identity fails with kUndecryptable; one that
  // opens to anything but a map of texts fails with kDamaged, rather than
  // being taken for empty and overwritten.
  static Result<std::unique_ptr<Keystore>> Open(std::filesystem::path path,
                                                std::span<const std::uint8_t> identity);

  // The provider's key; empty when none.
  std::string Get(const std::string& provider) const;
  // Stores the key (an empty one deletes it) and rewrites the file.
  Result<void> Set(const std::string& provider, const std::string& key);

 private:
  Keystore(std::filesystem::path path, std::vector<std::uint8_t> aesKey);
  Result<void> writeLocked() const;

  const std::filesystem::path path_;
  const std::vector<std::uint8_t> aesKey_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> keys_;
};

}  // namespace korvel::ai
