/*
 * Draws random bytes from OpenSSL and turns them into hex strings and identifiers.
 */
#include "util/random.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "util/encoding.hpp"

namespace korvel::util {

Result<std::vector<std::uint8_t>> RandomBytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // Zero bytes succeed without asking the random source.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    return Fail("fuente aleatoria no disponible", ErrorKind::Internal);
  return out;
}

Result<std::string> RandHex(std::size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return std::unexpected(bytes.error());
  return HexEncode(*bytes);
}

std::string NewID() {
  auto id = RandHex(12);
  // The plain return type cannot carry an Error, so failure throws; success gives 24 hex digits.
  if (!id) throw std::runtime_error(id.error().message);
  return *id;
}

}  // namespace korvel::util
