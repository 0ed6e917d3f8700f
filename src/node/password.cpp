/*
 * Hashes and checks panel passwords. ArgonHash draws a fresh salt and packs parameters, salt and
 * hash into one text; ArgonVerify takes that text apart, runs Argon2id again with the stored
 * parameters and compares the results. Pbkdf2Hex gives the older form, whose output carries no
 * parameters, so its constants must stay unchanged for stored values to keep matching. No state is
 * kept between calls.
 */
#include "node/password.hpp"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <cstdint>
#include <vector>

#include "util/encoding.hpp"
#include "util/random.hpp"

namespace korvel::node {
namespace {

constexpr std::uint32_t kArgonMemoryKiB = 65536;
constexpr std::uint32_t kArgonPasses = 3;
constexpr std::uint32_t kArgonLanes = 2;
constexpr std::size_t kArgonHashBytes = 32;
constexpr std::size_t kArgonSaltBytes = 16;
// Bounds for parameters read from a stored hash: 1048576 KiB is 1 GiB, sixteen times what new
// hashes use. Raising the constants for new hashes above these would make ArgonVerify refuse them.
constexpr std::uint32_t kMaxArgonMemoryKiB = 1048576;
constexpr std::uint32_t kMaxArgonPasses = 20;
constexpr int kPbkdf2Iterations = 200000;
constexpr std::size_t kPbkdf2Bytes = 32;

// The parts are views into the caller's text and must not outlive it. Empty parts are kept: "$a$b"
// gives "", "a" and "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t pos = s.find(sep);
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

// Reads "<prefix><unsigned>" and advances past it.
template <class T>
bool readNumber(std::string_view& s, std::string_view prefix, T& out) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  // A number too large for T fails here, so a lane count of 256 is refused for the 8-bit field
  // instead of wrapping to 0.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc{}) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return true;
}

struct ArgonParams {
  std::uint32_t memory = 0;
  std::uint32_t passes = 0;
  std::uint8_t lanes = 0;
};

bool parseParams(std::string_view s, ArgonParams& p) {
  return readNumber(s, "m=", p.memory) && readNumber(s, ",t=", p.passes) && readNumber(s, ",p=", p.lanes);
}

}  // namespace

Result<std::string> ArgonHash(std::string_view password) {
  auto salt = util::RandomBytes(kArgonSaltBytes);
  if (!salt) return std::unexpected(salt.error());
  std::vector<std::uint8_t> hash(kArgonHashBytes);
  int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKiB, kArgonLanes, password.data(), password.size(),
                             salt->data(), salt->size(), hash.data(), hash.size());
  if (rc != ARGON2_OK) return Fail(argon2_error_message(rc), ErrorKind::Internal);
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", static_cast<int>(ARGON2_VERSION_13), kArgonMemoryKiB,
                     kArgonPasses, kArgonLanes, util::Base64Encode(*salt, false), util::Base64Encode(hash, false));
}

bool ArgonVerify(std::string_view password, std::string_view encoded) {
  auto parts = split(encoded, '$');
  // The leading '$' makes parts[0] empty, hence six parts: empty, name, version, parameters, salt
  // and hash.
  if (parts.size() != 6 || parts[1] != "argon2id") return false;
  ArgonParams p;
  if (!parseParams(parts[3], p)) return false;
  if (p.memory == 0 || p.memory > kMaxArgonMemoryKiB || p.passes == 0 || p.passes > kMaxArgonPasses || p.lanes == 0)
    return false;
  auto salt = util::Base64Decode(parts[4], false);
  auto want = util::Base64Decode(parts[5], false);
  if (!salt || !want || want->empty()) return false;
  // Sized from the stored hash, so both buffers have equal length in the comparison below.
  std::vector<std::uint8_t> got(want->size());
  int rc = argon2id_hash_raw(p.passes, p.memory, p.lanes, password.data(), password.size(), salt->data(),
                             salt->size(), got.data(), got.size());
  return rc == ARGON2_OK && CRYPTO_memcmp(got.data(), want->data(), got.size()) == 0;
}

std::string Pbkdf2Hex(std::string_view password, std::string_view salt) {
  std::vector<std::uint8_t> out(kPbkdf2Bytes);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    kPbkdf2Iterations, EVP_sha256(), static_cast<int>(out.size()), out.data());
  return util::HexEncode(out);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths go first because CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvel::node
