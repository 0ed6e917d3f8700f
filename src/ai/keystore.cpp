/*
 * Keeps provider keys in a map in memory and mirrors the whole map to one sealed JSON file.
 * Opening derives the AES key from the identity, reads and decrypts the file, then fills the map.
 * Lookups are served from the map alone, while each change reseals and rewrites the complete file
 * before it returns. One mutex guards the map across both, so a lookup waits for a write in
 * progress.
 */
#include "ai/keystore.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <boost/json.hpp>

#include "util/aead.hpp"
#include "util/state_file.hpp"

namespace korvel::ai {

namespace json = boost::json;

namespace {

// Fixed for ever: every existing store was sealed with them.
constexpr std::string_view kSalt = "korvel-ia";         // 9 bytes
constexpr std::string_view kInfo = "claves-ia-1";       // 11 bytes: the store and its format version
// Changing the length of any of the three stops the build; the check sees lengths, not letters.
static_assert(kKeystoreLabel.size() == 6 && kSalt.size() == 9 && kInfo.size() == 11);
// Far beyond any real set of keys.
constexpr std::size_t kMaxStoreBytes = 1 << 20;

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

}  // namespace

Result<std::vector<std::uint8_t>> KeystoreKey(std::span<const std::uint8_t> identity) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  // A failed fetch leaves ctx null as well, so the one check below covers both steps.
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) return Fail("HKDF no disponible", ErrorKind::Internal);
  char digest[] = "SHA256";
  // These entries only point at digest, identity and the constants, so all of them must stay alive
  // until EVP_KDF_derive returns. Length 0 for the digest makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(identity.data()),
                                        identity.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSalt.data()), kSalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo.data()), kInfo.size()),
      OSSL_PARAM_construct_end(),
  };
  std::vector<std::uint8_t> key(util::kAeadKeyBytes);
  if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1)
    return Fail("no se pudo derivar la clave del almacén", ErrorKind::Internal);
  return key;
}

Keystore::Keystore(std::filesystem::path path, std::vector<std::uint8_t> aesKey)
    : path_(std::move(path)), aesKey_(std::move(aesKey)) {}

Result<std::unique_ptr<Keystore>> Keystore::Open(std::filesystem::path path, std::span<const std::uint8_t> identity) {
  auto aesKey = KeystoreKey(identity);
  if (!aesKey) return std::unexpected(aesKey.error());
  std::unique_ptr<Keystore> store(new Keystore(std::move(path), std::move(*aesKey)));
  auto sealed = util::ReadFile(store->path_, kMaxStoreBytes);
  if (!sealed) {
    if (sealed.error().kind == ErrorKind::NotFound) return store;
    return std::unexpected(sealed.error());
  }
  // A file of exactly the nonce's length also counts as empty, since nothing sealed could follow
  // it.
  if (sealed->size() <= util::kAeadNonceBytes) return store;
  auto plain = util::OpenAesGcm(store->aesKey_, kKeystoreLabel,
                                std::span(reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size()));
  if (!plain) return Fail(kUndecryptable, ErrorKind::Internal);
  boost::system::error_code ec;
  auto v = json::parse(*plain, ec);
  if (ec || !v.is_object()) return Fail(kDamaged, ErrorKind::Internal);
  // No lock is needed while filling: nobody else holds the store yet, and an early failure
  // discards it half-filled.
  for (const auto& [provider, key] : v.as_object()) {
    if (!key.is_string()) return Fail(kDamaged, ErrorKind::Internal);
    store->keys_[std::string(provider)] = std::string(key.as_string());
  }
  return store;
}

// Returns a copy made under the lock, so a later Set cannot change what the caller holds.
std::string Keystore::Get(const std::string& provider) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(provider);
  return it == keys_.end() ? std::string() : it->second;
}

Result<void> Keystore::Set(const std::string& provider, const std::string& key) {
  std::lock_guard lock(mu_);
  // Kept for rollback: if "a" maps to "1" and Set("a", "2") fails to write, Get("a") still gives
  // "1".
  auto before = keys_;
  if (key.empty()) {
    keys_.erase(provider);
  } else {
    keys_[provider] = key;
  }
  auto written = writeLocked();
  if (!written) keys_ = std::move(before);  // memory stays what the file holds
  return written;
}

// The caller must hold mu_; locking it again here would deadlock. With no keys left it seals "{}",
// which opens again as an empty store.
Result<void> Keystore::writeLocked() const {
  json::object o;
  for (const auto& [provider, key] : keys_) o[provider] = key;
  auto sealed = util::SealAesGcm(aesKey_, kKeystoreLabel, json::serialize(o));
  if (!sealed) return std::unexpected(sealed.error());
  // Through a temporary file and a rename, mode 0600.
  return util::WriteFileAtomic(path_, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
}

}  // namespace korvel::ai
