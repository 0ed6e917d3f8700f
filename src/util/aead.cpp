/*
 * Encrypts and authenticates bytes with AES-256-GCM through OpenSSL's EVP calls. Sealing writes
 * nonce, ciphertext and tag into one buffer, and opening finds them again by position alone, so
 * both functions depend on the same size constants. Every call creates its own cipher context, and
 * nothing is kept between calls.
 */
#include "util/aead.hpp"

#include <openssl/evp.h>

#include <memory>

#include "util/random.hpp"

namespace korvel::util {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::vector<std::uint8_t>> SealAesGcm(std::span<const std::uint8_t> key, std::string_view aad,
                                             std::string_view plaintext) {
  if (key.size() != kAeadKeyBytes) return Fail("clave de cifrado no válida", ErrorKind::Internal);
  // GCM breaks down if a nonce repeats under one key, so each call draws a new one; sealing the
  // same text twice therefore gives different bytes.
  auto nonce = RandomBytes(kAeadNonceBytes);
  if (!nonce) return std::unexpected(nonce.error());
  // GCM ciphertext is as long as its plaintext, so the size is exact: 5 bytes of text give 12 + 5
  // + 16 = 33.
  std::vector<std::uint8_t> out(kAeadNonceBytes + plaintext.size() + kAeadTagBytes);
  std::copy(nonce->begin(), nonce->end(), out.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order is fixed: key and nonce, aad, text, final step, and only then can the tag be read.
  // The null output pointer marks the aad as authenticated but not encrypted.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce->data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out.data() + kAeadNonceBytes, &len, bytesOf(plaintext),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kAeadNonceBytes + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAeadTagBytes,
                          out.data() + kAeadNonceBytes + plaintext.size()) == 1;
  if (!ok) return Fail("no se pudo cifrar", ErrorKind::Internal);
  return out;
}

std::optional<std::string> OpenAesGcm(std::span<const std::uint8_t> key, std::string_view aad,
                                      std::span<const std::uint8_t> sealed) {
  // The length check keeps the subtraction below from wrapping around; exactly 28 bytes is a
  // sealed empty text.
  if (key.size() != kAeadKeyBytes || sealed.size() < kAeadNonceBytes + kAeadTagBytes) return std::nullopt;
  const std::size_t textBytes = sealed.size() - kAeadNonceBytes - kAeadTagBytes;
  std::string plain(textBytes, '\0');
  // Copied because the ctrl call takes a non-const pointer.
  std::vector<std::uint8_t> tag(sealed.end() - kAeadTagBytes, sealed.end());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The final step compares the tag. Until it succeeds, plain holds unverified text and must not
  // leave this function.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        sealed.data() + kAeadNonceBytes, static_cast<int>(textBytes)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAeadTagBytes, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

}  // namespace korvel::util
