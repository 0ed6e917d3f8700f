#include "p2p/crypto/noise.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "p2p/crypto/bounded_memo.hpp"
#include "p2p/proto/noise.pb.h"

namespace p2p::crypto {

namespace {

constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr std::string_view kStaticKeySignaturePrefix = "noise-libp2p-static-key:";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kFrameHeaderBytes = 2;
constexpr std::size_t kMaxFramePlainBytes = kNoiseMaxMessageBytes - kNoiseTagBytes;
// Frames encrypted into one buffer and handed to the raw stream in one Write.
constexpr std::size_t kWriteBatchFrames = 16;
// Room for two whole frames, so a partial frame always fits after compaction.
constexpr std::size_t kReadBufferBytes = 2 * (kFrameHeaderBytes + kNoiseMaxMessageBytes);
// Idle and chatty connections keep a small buffer; the first frame that does
// not fit grows it to kReadBufferBytes, so bulk transfers read two frames at a
// time. It shrinks back when small frames follow and it has been read out:
// one large message must not cost a connection that buffer for life.
constexpr std::size_t kInitialReadBufferBytes = 4096;
constexpr std::size_t kSmallFrameBytes = kInitialReadBufferBytes / 2;
// The same for the write buffer: one above this is released after a small write.
constexpr std::size_t kKeepWriteBufferBytes = 16 * 1024;
// The last nonce is reserved: a stream that reaches it must stop.
constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();

using Hash = std::array<std::uint8_t, kHashBytes>;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL wants a non-null pointer even for empty input.
const unsigned char* dataOrEmpty(ByteView view) {
  static constexpr unsigned char kEmpty = 0;
  return view.empty() ? &kEmpty : view.data();
}

ByteView asBytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

template <std::size_t N>
void cleanse(std::array<std::uint8_t, N>& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
}

// Fetched once: OpenSSL otherwise looks algorithms up by name on every use,
// which costs more than hashing a handshake's few bytes. Never freed, as
// OpenSSL may clean up before static destructors run.
const EVP_MD* sha256Algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::runtime_error("SHA-256 is not available");
  return md;
}

const EVP_CIPHER* chachaPolyAlgorithm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (cipher == nullptr) throw std::runtime_error("ChaCha20-Poly1305 is not available");
  return cipher;
}

// Contexts that OpenSSL would otherwise make anew for every operation, one
// set per thread: making them costs more than a handshake's hashing, and
// looking an algorithm up by name (as making a key from raw bytes does)
// costs a tenth of a Diffie-Hellman operation.
struct ThreadContexts {
  MdCtxPtr hash{EVP_MD_CTX_new()};
  PkeyCtxPtr x25519Import{EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr)};
  PkeyCtxPtr x25519Generate = [] {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) != 1) ctx.reset();
    return ctx;
  }();
};

ThreadContexts& threadContexts() {
  thread_local ThreadContexts contexts;
  return contexts;
}

Hash sha256(std::initializer_list<ByteView> parts) {
  EVP_MD_CTX* ctx = threadContexts().hash.get();
  bool ok = ctx && EVP_DigestInit_ex(ctx, sha256Algorithm(), nullptr) == 1;
  for (const ByteView part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  Hash out{};
  if (!ok || EVP_DigestFinal_ex(ctx, out.data(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
  return out;
}

Hash sha256(ByteView a, ByteView b) { return sha256({a, b}); }

// HMAC written out over the fetched hash: OpenSSL's one-shot HMAC fetches
// its algorithms anew on every call, four times the cost of the hashing.
Hash hmacSha256(ByteView key, ByteView data) {
  constexpr std::size_t kBlockBytes = 64;
  std::array<std::uint8_t, kBlockBytes> inner{};
  std::array<std::uint8_t, kBlockBytes> outer{};
  Hash longKey{};
  if (key.size() > kBlockBytes) {
    longKey = sha256({key});
    key = longKey;
  }
  std::copy(key.begin(), key.end(), inner.begin());
  outer = inner;
  for (auto& b : inner) b ^= 0x36;
  for (auto& b : outer) b ^= 0x5c;
  Hash innerHash = sha256({inner, data});
  Hash out = sha256({outer, innerHash});
  cleanse(inner);
  cleanse(outer);
  cleanse(innerHash);
  cleanse(longKey);
  return out;
}

// The two-output HKDF of the handshake: chaining key and ikm in, two keys out.
std::pair<Hash, Hash> hkdf2(const Hash& chainingKey, ByteView ikm) {
  Hash temp = hmacSha256(chainingKey, ikm);
  const std::uint8_t one = 0x01;
  Hash first = hmacSha256(temp, ByteView(&one, 1));
  std::array<std::uint8_t, kHashBytes + 1> input{};
  std::copy(first.begin(), first.end(), input.begin());
  input.back() = 0x02;
  Hash second = hmacSha256(temp, input);
  cleanse(temp);
  cleanse(input);
  return {first, second};
}

// One direction's key and nonce counter. The OpenSSL context is made once and
// only re-nonced per message, which keeps the transport free of allocations.
class CipherState {
 public:
  CipherState() = default;
  CipherState(CipherState&&) noexcept = default;
  CipherState& operator=(CipherState&&) noexcept = default;
  ~CipherState() { cleanse(key_); }

  void InitializeKey(const NoiseKey& key) {
    key_ = key;
    hasKey_ = true;
    nonce_ = 0;
    loadedFor_ = -1;
  }
  bool HasKey() const { return hasKey_; }

  // Encrypts size bytes from in to out (which may be in) and appends the tag:
  // out holds size + 16 bytes. False only when the nonces are used up.
  bool Encrypt(ByteView ad, const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    int written = 0;
    if (!begin(1, ad) ||
        EVP_CipherUpdate(ctx_.get(), out, &written, dataOrEmpty(ByteView(in, size)), static_cast<int>(size)) != 1 ||
        EVP_CipherFinal_ex(ctx_.get(), out + written, &written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kNoiseTagBytes, out + size) != 1) {
      ERR_clear_error();
      return false;
    }
    ++nonce_;
    return true;
  }

  // Checks and decrypts size bytes (ciphertext and tag) from in to out (which
  // may be in); out receives size - 16 bytes. The nonce only advances on success.
  bool Decrypt(ByteView ad, const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    if (size < kNoiseTagBytes) return false;
    const std::size_t plainSize = size - kNoiseTagBytes;
    std::array<std::uint8_t, kNoiseTagBytes> tag{};
    std::memcpy(tag.data(), in + plainSize, tag.size());
    int written = 0;
    const bool ok = begin(0, ad) &&
                    EVP_CipherUpdate(ctx_.get(), out, &written, dataOrEmpty(ByteView(in, plainSize)),
                                     static_cast<int>(plainSize)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kNoiseTagBytes, tag.data()) == 1 &&
                    EVP_CipherFinal_ex(ctx_.get(), out + written, &written) == 1;
    if (!ok) {
      ERR_clear_error();
      return false;
    }
    ++nonce_;
    return true;
  }

 private:
  bool begin(int encrypt, ByteView ad) {
    if (!hasKey_ || nonce_ == kMaxNonce) return false;
    // Four zero bytes, then the counter in little-endian order.
    std::array<std::uint8_t, kNonceBytes> nonce{};
    for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
    if (!ctx_) {
      ctx_.reset(EVP_CIPHER_CTX_new());
      if (!ctx_) return false;
    }
    const bool fresh = loadedFor_ != encrypt;
    if (EVP_CipherInit_ex2(ctx_.get(), fresh ? chachaPolyAlgorithm() : nullptr, fresh ? key_.data() : nullptr,
                           nonce.data(), encrypt, nullptr) != 1) {
      loadedFor_ = -1;
      return false;
    }
    loadedFor_ = encrypt;
    int ignored = 0;
    return ad.empty() || EVP_CipherUpdate(ctx_.get(), nullptr, &ignored, ad.data(), static_cast<int>(ad.size())) == 1;
  }

  CipherCtxPtr ctx_;
  NoiseKey key_{};
  bool hasKey_ = false;
  std::uint64_t nonce_ = 0;
  int loadedFor_ = -1;  // the direction the context holds the key for
};

// A remote X25519 public key, parsed once for every exchange that uses it.
class X25519Remote {
 public:
  X25519Remote() = default;
  explicit X25519Remote(const NoiseKey& publicBytes) {
    NoiseKey copy = publicBytes;  // OpenSSL's parameters take a non-const pointer
    const std::array params = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy.data(), copy.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX* ctx = threadContexts().x25519Import.get();
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params.data())) == 1) {
      pkey_.reset(key);
    } else {
      ERR_clear_error();
    }
  }
  bool Valid() const { return pkey_ != nullptr; }
  EVP_PKEY* Get() const { return pkey_.get(); }

 private:
  PkeyPtr pkey_;
};

class X25519Key {
 public:
  // Any 32 bytes make a private key (X25519 clamps them).
  static X25519Key FromPrivate(const NoiseKey& privateBytes) {
    X25519Key key;
    key.pkey_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateBytes.data(), privateBytes.size()));
    std::size_t size = key.public_.size();
    if (!key.pkey_ || EVP_PKEY_get_raw_public_key(key.pkey_.get(), key.public_.data(), &size) != 1 ||
        size != key.public_.size()) {
      throw std::runtime_error("X25519 key creation failed");
    }
    return key;
  }

  static X25519Key Generate() {
    X25519Key key;
    EVP_PKEY* made = nullptr;
    EVP_PKEY_CTX* ctx = threadContexts().x25519Generate.get();
    if (ctx && EVP_PKEY_generate(ctx, &made) == 1) key.pkey_.reset(made);
    std::size_t size = key.public_.size();
    if (!key.pkey_ || EVP_PKEY_get_raw_public_key(key.pkey_.get(), key.public_.data(), &size) != 1 ||
        size != key.public_.size()) {
      throw std::runtime_error("X25519 key generation failed");
    }
    return key;
  }

  const NoiseKey& Public() const { return public_; }

  // Fails for a remote key of low order, whose shared secret is all zero.
  // ctx is this key's derivation context, made on first use: a handshake
  // that derives twice with one key sets it up once.
  std::optional<NoiseKey> Dh(const X25519Remote& remote, PkeyCtxPtr& ctx) const {
    if (!ctx) {
      ctx.reset(EVP_PKEY_CTX_new(pkey_.get(), nullptr));
      if (ctx && EVP_PKEY_derive_init(ctx.get()) != 1) ctx.reset();
    }
    NoiseKey shared{};
    std::size_t size = shared.size();
    // OpenSSL's own check of the peer key is skipped: the all-zero test
    // below is the one that matters for X25519.
    const bool ok = remote.Valid() && ctx && EVP_PKEY_derive_set_peer_ex(ctx.get(), remote.Get(), 0) == 1 &&
                    EVP_PKEY_derive(ctx.get(), shared.data(), &size) == 1 && size == shared.size();
    ERR_clear_error();
    const NoiseKey zero{};
    if (!ok || CRYPTO_memcmp(shared.data(), zero.data(), zero.size()) == 0) {
      cleanse(shared);
      return std::nullopt;
    }
    return shared;
  }

 private:
  PkeyPtr pkey_;
  NoiseKey public_{};
};

// The chaining key, the transcript hash and the handshake's cipher.
class SymmetricState {
 public:
  SymmetricState() {
    // Names of up to 32 bytes are used as they are, zero-padded; longer ones hashed.
    if (kProtocolName.size() <= kHashBytes) {
      std::copy(kProtocolName.begin(), kProtocolName.end(), hash_.begin());
    } else {
      hash_ = sha256(asBytes(kProtocolName), {});
    }
    chainingKey_ = hash_;
  }
  ~SymmetricState() { cleanse(chainingKey_); }

  const Hash& HandshakeHash() const { return hash_; }

  void MixHash(ByteView data) { hash_ = sha256(hash_, data); }

  void MixKey(ByteView ikm) {
    auto [chainingKey, key] = hkdf2(chainingKey_, ikm);
    chainingKey_ = chainingKey;
    cipher_.InitializeKey(key);
    cleanse(chainingKey);
    cleanse(key);
  }

  // Appends the (encrypted, once there is a key) plaintext to out.
  bool EncryptAndHash(ByteView plaintext, Bytes& out) {
    const std::size_t start = out.size();
    if (!cipher_.HasKey()) {
      out.insert(out.end(), plaintext.begin(), plaintext.end());
    } else {
      out.resize(start + plaintext.size() + kNoiseTagBytes);
      if (!cipher_.Encrypt(hash_, plaintext.data(), plaintext.size(), out.data() + start)) return false;
    }
    MixHash(ByteView(out).subspan(start));
    return true;
  }

  std::optional<Bytes> DecryptAndHash(ByteView ciphertext) {
    Bytes plaintext;
    if (!cipher_.HasKey()) {
      plaintext.assign(ciphertext.begin(), ciphertext.end());
    } else {
      if (ciphertext.size() < kNoiseTagBytes) return std::nullopt;
      plaintext.resize(ciphertext.size() - kNoiseTagBytes);
      if (!cipher_.Decrypt(hash_, ciphertext.data(), ciphertext.size(), plaintext.data())) {
        return std::nullopt;
      }
    }
    MixHash(ciphertext);
    return plaintext;
  }

  // The initiator's sending key comes first.
  std::pair<NoiseKey, NoiseKey> Split() const { return hkdf2(chainingKey_, {}); }

 private:
  Hash chainingKey_{};
  Hash hash_{};
  CipherState cipher_;
};

NoiseKey toKey(ByteView bytes) {
  NoiseKey key{};
  std::copy_n(bytes.begin(), key.size(), key.begin());
  return key;
}

Bytes staticKeySignedData(ByteView staticKey) {
  Bytes data(kStaticKeySignaturePrefix.size() + staticKey.size());
  std::copy(staticKey.begin(), staticKey.end(),
            std::copy(kStaticKeySignaturePrefix.begin(), kStaticKeySignaturePrefix.end(), data.begin()));
  return data;
}

}  // namespace

Bytes EncodeNoisePayload(const PrivateKey& identity, ByteView localStatic, const std::vector<std::string>& muxers) {
  pb::NoiseHandshakePayload payload;
  const Bytes key = identity.Public().Marshal();
  const Bytes signature = identity.Sign(staticKeySignedData(localStatic));
  payload.set_identity_key(key.data(), key.size());
  payload.set_identity_sig(signature.data(), signature.size());
  if (!muxers.empty()) {
    auto* extensions = payload.mutable_extensions();
    for (const auto& muxer : muxers) extensions->add_stream_muxers(muxer);
  }
  Bytes out(payload.ByteSizeLong());
  payload.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

namespace {

// Signatures over remote static keys that were found valid. A peer keeps its
// static key for all its sessions, as we do, so the payload it sends is the
// same on every connection; checking the same signature over the same bytes
// again cannot give another answer, and it costs as much as three of the
// handshake's Diffie-Hellman operations. An entry answers only for exactly
// the identity key and signature that were checked.
class VerifiedStatics {
 public:
  bool Contains(ByteView remoteStatic, ByteView identityKey, ByteView signature) const {
    const auto found = memo_.Find(toKey(remoteStatic));
    return found && std::ranges::equal(found->identityKey, identityKey) &&
           std::ranges::equal(found->signature, signature);
  }

  void Add(ByteView remoteStatic, ByteView identityKey, ByteView signature) {
    memo_.Add(toKey(remoteStatic),
              Entry{Bytes(identityKey.begin(), identityKey.end()), Bytes(signature.begin(), signature.end())});
  }

 private:
  struct Entry {
    Bytes identityKey;
    Bytes signature;
  };
  // About 200 bytes each; a node meets fewer peers than this between restarts.
  BoundedMemo<NoiseKey, Entry, 1024> memo_;
};

VerifiedStatics& verifiedStatics() {
  // Never destroyed: handshakes on other threads may outlive static destructors.
  static auto* const statics = new VerifiedStatics();
  return *statics;
}

}  // namespace

Result<NoiseIdentity> DecodeNoisePayload(ByteView payload, ByteView remoteStatic) {
  pb::NoiseHandshakePayload message;
  if (payload.size() > kNoiseMaxMessageBytes ||
      !message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return Fail("malformed noise handshake payload");
  }
  if (!message.has_identity_key() || !message.has_identity_sig()) {
    return Fail("noise handshake payload lacks the identity key or its signature");
  }
  const ByteView identityKey = asBytes(message.identity_key());
  const ByteView signature = asBytes(message.identity_sig());
  auto key = PublicKey::Unmarshal(identityKey);
  if (!key) return Fail("noise handshake payload: " + key.error().message);
  const bool known = remoteStatic.size() == kKeyBytes && verifiedStatics().Contains(remoteStatic, identityKey, signature);
  if (!known) {
    if (!key->Verify(staticKeySignedData(remoteStatic), signature)) {
      return Fail("noise handshake: the identity signature over the static key is invalid");
    }
    if (remoteStatic.size() == kKeyBytes) verifiedStatics().Add(remoteStatic, identityKey, signature);
  }
  std::vector<std::string> muxers(message.extensions().stream_muxers().begin(),
                                  message.extensions().stream_muxers().end());
  PeerId peer = PeerId::FromPublicKey(*key);
  return NoiseIdentity{std::move(*key), std::move(peer), std::move(muxers)};
}

namespace {

// Our static key and the payload that signs it. The identity's signature,
// not the key's age, is what the remote trusts, so one static key serves
// every session of an identity: a handshake then costs neither a second key
// generation nor a signature.
struct LocalStatic {
  X25519Key key;
  Bytes payload;
};

constexpr std::size_t kMaxSharedStatics = 16;

std::shared_ptr<const LocalStatic> makeLocalStatic(X25519Key key, const PrivateKey& identity,
                                                   const std::vector<std::string>& muxers) {
  Bytes payload = EncodeNoisePayload(identity, key.Public(), muxers);
  return std::make_shared<const LocalStatic>(LocalStatic{std::move(key), std::move(payload)});
}

// The static key of an identity announcing these muxers, made on first use.
// The table stays small (a process has an identity or two); tests that make
// many identities just start it over.
std::shared_ptr<const LocalStatic> sharedLocalStatic(const PrivateKey& identity,
                                                     const std::vector<std::string>& muxers) {
  static std::mutex mu;
  // Never destroyed: handshakes on other threads may outlive static destructors.
  static auto* const table = new std::map<std::string, std::shared_ptr<const LocalStatic>>();
  const PublicKey publicKey = identity.Public();
  std::string name(publicKey.Raw().begin(), publicKey.Raw().end());
  for (const auto& muxer : muxers) {
    name.push_back('\n');  // never part of a protocol id
    name += muxer;
  }
  {
    std::lock_guard lock(mu);
    if (auto it = table->find(name); it != table->end()) return it->second;
  }
  auto made = makeLocalStatic(X25519Key::Generate(), identity, muxers);
  std::lock_guard lock(mu);
  if (table->size() >= kMaxSharedStatics) table->clear();
  return table->emplace(std::move(name), std::move(made)).first->second;  // the first one made wins
}

}  // namespace

struct NoiseHandshake::State {
  State(Role r, std::optional<PeerId> expected, std::shared_ptr<const LocalStatic> s, X25519Key e)
      : role(r), expectedRemote(std::move(expected)), localStatic(std::move(s)), localEphemeral(std::move(e)) {}
  ~State() {
    cleanse(remoteStatic);
    cleanse(remoteEphemeral);
  }

  Role role;
  std::optional<PeerId> expectedRemote;
  std::shared_ptr<const LocalStatic> localStatic;
  X25519Key localEphemeral;
  NoiseKey remoteStatic{};
  NoiseKey remoteEphemeral{};
  X25519Remote remoteStaticKey;
  X25519Remote remoteEphemeralKey;
  PkeyCtxPtr staticCtx;
  PkeyCtxPtr ephemeralCtx;
  SymmetricState symmetric;
  std::optional<NoiseIdentity> remote;
  int step = 0;  // messages exchanged so far
  bool failed = false;

  bool mixDh(const X25519Key& local, PkeyCtxPtr& ctx, const X25519Remote& remotePublic) {
    auto shared = local.Dh(remotePublic, ctx);
    if (!shared) return false;
    symmetric.MixKey(*shared);
    cleanse(*shared);
    return true;
  }
  bool mixEphemeralDh(const X25519Remote& remotePublic) { return mixDh(localEphemeral, ephemeralCtx, remotePublic); }
  bool mixStaticDh(const X25519Remote& remotePublic) { return mixDh(localStatic->key, staticCtx, remotePublic); }

  void setRemoteEphemeral(ByteView bytes) {
    remoteEphemeral = toKey(bytes);
    remoteEphemeralKey = X25519Remote(remoteEphemeral);
  }
  void setRemoteStatic(ByteView bytes) {
    remoteStatic = toKey(bytes);
    remoteStaticKey = X25519Remote(remoteStatic);
  }

  Result<Bytes> writeFirst() {  // -> e
    Bytes out(localEphemeral.Public().begin(), localEphemeral.Public().end());
    symmetric.MixHash(out);
    symmetric.EncryptAndHash({}, out);
    return out;
  }

  Result<Bytes> writeSecond() {  // <- e, ee, s, es
    Bytes out(localEphemeral.Public().begin(), localEphemeral.Public().end());
    symmetric.MixHash(out);
    if (!mixEphemeralDh(remoteEphemeralKey)) return Fail("noise handshake: weak remote ephemeral key");
    if (!symmetric.EncryptAndHash(localStatic->key.Public(), out)) return Fail("noise handshake: encryption failed");
    if (!mixStaticDh(remoteEphemeralKey)) return Fail("noise handshake: weak remote ephemeral key");
    return appendPayload(std::move(out));
  }

  Result<Bytes> writeThird() {  // -> s, se
    Bytes out;
    out.reserve(kKeyBytes + localStatic->payload.size() + 2 * kNoiseTagBytes);
    if (!symmetric.EncryptAndHash(localStatic->key.Public(), out)) return Fail("noise handshake: encryption failed");
    if (!mixStaticDh(remoteEphemeralKey)) return Fail("noise handshake: weak remote ephemeral key");
    return appendPayload(std::move(out));
  }

  Result<Bytes> appendPayload(Bytes out) {
    if (!symmetric.EncryptAndHash(localStatic->payload, out)) return Fail("noise handshake: encryption failed");
    if (out.size() > kNoiseMaxMessageBytes) return Fail("noise handshake: our payload is too large");
    return out;
  }

  Result<void> readFirst(ByteView message) {  // -> e
    if (message.size() < kKeyBytes) return Fail("noise handshake: first message too short");
    setRemoteEphemeral(message);
    symmetric.MixHash(message.first(kKeyBytes));
    // The first message carries no payload worth reading, but it is part of the transcript.
    symmetric.DecryptAndHash(message.subspan(kKeyBytes));
    return {};
  }

  Result<void> readSecond(ByteView message) {  // <- e, ee, s, es
    if (message.size() < kKeyBytes + kKeyBytes + 2 * kNoiseTagBytes) {
      return Fail("noise handshake: second message too short");
    }
    setRemoteEphemeral(message);
    symmetric.MixHash(message.first(kKeyBytes));
    if (!mixEphemeralDh(remoteEphemeralKey)) return Fail("noise handshake: weak remote ephemeral key");
    return readStaticAndPayload(message.subspan(kKeyBytes));
  }

  Result<void> readThird(ByteView message) {  // -> s, se
    if (message.size() < kKeyBytes + 2 * kNoiseTagBytes) return Fail("noise handshake: third message too short");
    return readStaticAndPayload(message);
  }

  // s, then the DH of our ephemeral key with the remote static (es for the
  // initiator, se for the responder), then the payload.
  Result<void> readStaticAndPayload(ByteView message) {
    auto staticKey = symmetric.DecryptAndHash(message.first(kKeyBytes + kNoiseTagBytes));
    if (!staticKey) return Fail("noise handshake: cannot decrypt the remote static key");
    setRemoteStatic(*staticKey);
    if (!mixEphemeralDh(remoteStaticKey)) return Fail("noise handshake: weak remote static key");
    auto payload = symmetric.DecryptAndHash(message.subspan(kKeyBytes + kNoiseTagBytes));
    if (!payload) return Fail("noise handshake: cannot decrypt the remote payload");
    auto identityResult = DecodeNoisePayload(*payload, remoteStatic);
    if (!identityResult) return std::unexpected(identityResult.error());
    if (expectedRemote && identityResult->peer != *expectedRemote) {
      return Fail(fmt::format("noise handshake: remote peer mismatch: expected {}, got {}", expectedRemote->ToBase58(),
                              identityResult->peer.ToBase58()));
    }
    remote = std::move(*identityResult);
    return {};
  }
};

NoiseHandshake::NoiseHandshake(Role role, PrivateKey identity, NoiseOptions options,
                               std::optional<PeerId> expectedRemote, std::optional<NoiseFixedKeys> fixedKeys) {
  auto localStatic = fixedKeys
                         ? makeLocalStatic(X25519Key::FromPrivate(fixedKeys->staticPrivate), identity, options.muxers)
                         : sharedLocalStatic(identity, options.muxers);
  X25519Key localEphemeral = fixedKeys ? X25519Key::FromPrivate(fixedKeys->ephemeralPrivate) : X25519Key::Generate();
  state_ = std::make_unique<State>(role, std::move(expectedRemote), std::move(localStatic), std::move(localEphemeral));
  state_->symmetric.MixHash({});  // empty prologue
}

NoiseHandshake::~NoiseHandshake() = default;
NoiseHandshake::NoiseHandshake(NoiseHandshake&&) noexcept = default;
NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&&) noexcept = default;

bool NoiseHandshake::Done() const { return state_->step == 3; }

bool NoiseHandshake::WantsToWrite() const {
  return !Done() && (state_->role == Role::Initiator) == (state_->step % 2 == 0);
}

Result<Bytes> NoiseHandshake::WriteMessage() {
  State& s = *state_;
  if (s.failed) return Fail("noise handshake already failed");
  if (!WantsToWrite()) return Fail("noise handshake: not our turn to write");
  Result<Bytes> out = s.step == 0 ? s.writeFirst() : s.step == 1 ? s.writeSecond() : s.writeThird();
  if (!out) {
    s.failed = true;
    return out;
  }
  ++s.step;
  return out;
}

Result<void> NoiseHandshake::ReadMessage(ByteView message) {
  State& s = *state_;
  if (s.failed) return Fail("noise handshake already failed");
  if (Done() || WantsToWrite()) return Fail("noise handshake: not our turn to read");
  Result<void> result = message.size() > kNoiseMaxMessageBytes ? Fail("noise handshake: message too large")
                        : s.step == 0                          ? s.readFirst(message)
                        : s.step == 1                          ? s.readSecond(message)
                                                               : s.readThird(message);
  if (!result) {
    s.failed = true;
    return result;
  }
  ++s.step;
  return result;
}

Result<NoiseSession> NoiseHandshake::Finish() {
  State& s = *state_;
  if (s.failed || !Done() || !s.remote) return Fail("noise handshake is not complete");
  auto [initiatorKey, responderKey] = s.symmetric.Split();
  const bool initiator = s.role == Role::Initiator;
  NoiseSession session{initiator ? initiatorKey : responderKey, initiator ? responderKey : initiatorKey,
                       s.symmetric.HandshakeHash(), *s.remote};
  cleanse(initiatorKey);
  cleanse(responderKey);
  return session;
}

namespace {

using p2p::ErrorCode;

ErrorCode protocolError() { return make_error_code(boost::system::errc::bad_message); }

// Transport frames over the raw stream. One reader and one writer may run at
// once (on the connection's strand); each has its own cipher and buffer.
class NoiseStream final : public p2p::ByteStream {
 public:
  // early: ciphertext that arrived with the handshake's last message.
  NoiseStream(p2p::ByteStreamPtr raw, const NoiseSession& session, ByteView early = {}) : raw_(std::move(raw)) {
    send_.InitializeKey(session.sendKey);
    receive_.InitializeKey(session.receiveKey);
    if (!early.empty()) {
      readBuffer_.resize(std::max(kInitialReadBufferBytes, early.size()));
      std::copy(early.begin(), early.end(), readBuffer_.begin());
      readEnd_ = early.size();
    }
  }

  asio::awaitable<std::pair<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) co_return std::pair{ErrorCode{}, std::size_t{0}};
    while (plainBegin_ == plainEnd_) {
      if (readError_) co_return std::pair{readError_, std::size_t{0}};
      bool opened = false;
      if (auto ec = openNextFrame(opened)) co_return std::pair{failBoth(ec), std::size_t{0}};
      if (opened) continue;  // an empty frame is legal: look for the next one
      if (auto ec = co_await fill()) co_return std::pair{ec, std::size_t{0}};
    }
    const std::size_t n = std::min(buffer.size(), plainEnd_ - plainBegin_);
    std::memcpy(buffer.data(), readBuffer_.data() + plainBegin_, n);
    plainBegin_ += n;
    co_return std::pair{ErrorCode{}, n};
  }

  asio::awaitable<ErrorCode> Write(asio::const_buffer buffer) override {
    const auto* data = static_cast<const std::uint8_t*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
      if (writeError_) co_return writeError_;
      const std::size_t batch = std::min(left, kWriteBatchFrames * kMaxFramePlainBytes);
      const std::size_t frames = (batch + kMaxFramePlainBytes - 1) / kMaxFramePlainBytes;
      writeBuffer_.resize(batch + frames * (kFrameHeaderBytes + kNoiseTagBytes));
      std::uint8_t* out = writeBuffer_.data();
      for (std::size_t done = 0; done < batch;) {
        const std::size_t plain = std::min(batch - done, kMaxFramePlainBytes);
        const std::size_t sealed = plain + kNoiseTagBytes;
        out[0] = static_cast<std::uint8_t>(sealed >> 8);
        out[1] = static_cast<std::uint8_t>(sealed);
        if (!send_.Encrypt({}, data + done, plain, out + kFrameHeaderBytes)) {
          co_return failBoth(make_error_code(boost::system::errc::value_too_large));
        }
        out += kFrameHeaderBytes + sealed;
        done += plain;
      }
      if (auto ec = co_await raw_->Write(asio::buffer(writeBuffer_))) {
        // Part of a batch may have gone out: the nonces no longer line up.
        writeError_ = ec;
        co_return ec;
      }
      data += batch;
      left -= batch;
    }
    if (writeBuffer_.capacity() > kKeepWriteBufferBytes && buffer.size() <= kSmallFrameBytes) writeBuffer_ = {};
    co_return ErrorCode{};
  }

  asio::awaitable<ErrorCode> CloseWrite() override {
    if (writeError_) co_return writeError_;
    co_return co_await raw_->CloseWrite();
  }

  void Reset() override {
    if (!readError_ || readError_ == asio::error::eof) readError_ = asio::error::operation_aborted;
    if (!writeError_) writeError_ = asio::error::operation_aborted;
    plainBegin_ = plainEnd_ = 0;
    raw_->Reset();
  }

  asio::any_io_executor Executor() const override { return raw_->Executor(); }

 private:
  std::size_t frameSize() const { return std::size_t{readBuffer_[readBegin_]} << 8 | readBuffer_[readBegin_ + 1]; }

  // Decrypts the next whole buffered frame in place, if there is one.
  ErrorCode openNextFrame(bool& opened) {
    if (readEnd_ - readBegin_ < kFrameHeaderBytes) return {};
    const std::size_t size = frameSize();
    if (size < kNoiseTagBytes) return protocolError();
    if (readEnd_ - readBegin_ < kFrameHeaderBytes + size) return {};
    std::uint8_t* frame = readBuffer_.data() + readBegin_ + kFrameHeaderBytes;
    if (!receive_.Decrypt({}, frame, size, frame)) return protocolError();
    plainBegin_ = readBegin_ + kFrameHeaderBytes;
    plainEnd_ = plainBegin_ + size - kNoiseTagBytes;
    readBegin_ += kFrameHeaderBytes + size;
    lastFrameBytes_ = size;
    opened = true;
    return {};
  }

  // Reads more ciphertext after what is buffered.
  asio::awaitable<ErrorCode> fill() {
    if (readBegin_ == readEnd_ && readBuffer_.size() != kInitialReadBufferBytes && lastFrameBytes_ <= kSmallFrameBytes) {
      readBuffer_ = Bytes(kInitialReadBufferBytes);
      readBegin_ = readEnd_ = plainBegin_ = plainEnd_ = 0;
    }
    if (readBegin_ > 0) {
      std::memmove(readBuffer_.data(), readBuffer_.data() + readBegin_, readEnd_ - readBegin_);
      readEnd_ -= readBegin_;
      readBegin_ = plainBegin_ = plainEnd_ = 0;
    }
    std::size_t needed = readEnd_ + 1;
    if (readEnd_ >= kFrameHeaderBytes) needed = std::max(needed, kFrameHeaderBytes + frameSize());
    if (needed > readBuffer_.size()) readBuffer_.resize(kReadBufferBytes);
    auto [ec, n] = co_await raw_->ReadSome(asio::buffer(readBuffer_.data() + readEnd_, readBuffer_.size() - readEnd_));
    if (readError_) co_return readError_;                                             // reset while we waited
    if (ec == asio::error::eof && readEnd_ > 0) co_return failBoth(protocolError());  // truncated frame
    if (ec) {
      readError_ = ec;
      co_return ec;
    }
    readEnd_ += n;
    co_return ErrorCode{};
  }

  // A peer that breaks the framing or the encryption loses the connection.
  ErrorCode failBoth(ErrorCode ec) {
    readError_ = ec;
    if (!writeError_) writeError_ = ec;
    plainBegin_ = plainEnd_ = 0;
    raw_->Reset();
    return ec;
  }

  p2p::ByteStreamPtr raw_;
  CipherState send_;
  CipherState receive_;
  Bytes writeBuffer_;
  Bytes readBuffer_;           // ciphertext; frames are decrypted in place
  std::size_t readBegin_ = 0;  // first byte not yet decrypted
  std::size_t readEnd_ = 0;
  std::size_t plainBegin_ = 0;  // decrypted bytes not yet handed out
  std::size_t plainEnd_ = 0;
  std::size_t lastFrameBytes_ = 0;
  ErrorCode readError_;
  ErrorCode writeError_;
};

Error ioError(const char* what, ErrorCode ec) {
  return Error{fmt::format("noise handshake: {}: {}", what, ec.message())};
}

// Handshake messages are read into one buffer, as much at a time as the
// socket has: a message then takes one read, not one for its length and one
// for the rest, and what follows the last message (the initiator's first
// transport frames) goes on to the channel.
struct HandshakeInbox {
  Bytes bytes = Bytes(kInitialReadBufferBytes);
  std::size_t begin = 0;  // first byte not consumed
  std::size_t end = 0;

  std::size_t Buffered() const { return end - begin; }
  ByteView Unread() const { return ByteView(bytes).subspan(begin, Buffered()); }
};

// Reads until at least n bytes are buffered.
asio::awaitable<ErrorCode> fillInbox(p2p::ByteStream& raw, HandshakeInbox& in, std::size_t n) {
  if (in.begin + n > in.bytes.size()) {
    std::memmove(in.bytes.data(), in.bytes.data() + in.begin, in.Buffered());
    in.end -= in.begin;
    in.begin = 0;
    if (n > in.bytes.size()) in.bytes.resize(n);
  }
  while (in.Buffered() < n) {
    auto [ec, got] = co_await raw.ReadSome(asio::buffer(in.bytes.data() + in.end, in.bytes.size() - in.end));
    if (ec) co_return ec;
    in.end += got;
  }
  co_return ErrorCode{};
}

// The next message, without its length prefix; it stays in the inbox until
// the next call. The length field cannot exceed the largest message, so it
// bounds the read.
asio::awaitable<std::pair<ErrorCode, ByteView>> nextMessage(p2p::ByteStream& raw, HandshakeInbox& in) {
  const ErrorCode headerEc = co_await fillInbox(raw, in, kFrameHeaderBytes);
  if (headerEc) co_return std::pair{headerEc, ByteView{}};
  const std::size_t size = std::size_t{in.bytes[in.begin]} << 8 | in.bytes[in.begin + 1];
  const ErrorCode bodyEc = co_await fillInbox(raw, in, kFrameHeaderBytes + size);
  if (bodyEc) co_return std::pair{bodyEc, ByteView{}};
  const ByteView message = ByteView(in.bytes).subspan(in.begin + kFrameHeaderBytes, size);
  in.begin += kFrameHeaderBytes + size;
  co_return std::pair{ErrorCode{}, message};
}

asio::awaitable<Result<SecureConn>> runHandshake(p2p::ByteStreamPtr raw, NoiseHandshake handshake) {
  std::optional<Error> error;
  HandshakeInbox inbox;
  Bytes frame;
  while (!handshake.Done() && !error) {
    if (handshake.WantsToWrite()) {
      auto message = handshake.WriteMessage();
      if (!message) {
        error = message.error();
        break;
      }
      frame.resize(kFrameHeaderBytes + message->size());
      frame[0] = static_cast<std::uint8_t>(message->size() >> 8);
      frame[1] = static_cast<std::uint8_t>(message->size());
      std::copy(message->begin(), message->end(), frame.begin() + kFrameHeaderBytes);
      const ErrorCode ec = co_await raw->Write(asio::buffer(frame));
      if (ec) error = ioError("write failed", ec);
      continue;
    }
    auto [ec, message] = co_await nextMessage(*raw, inbox);
    if (ec) {
      error = ioError("read failed", ec);
      break;
    }
    if (auto read = handshake.ReadMessage(message); !read) error = read.error();
  }
  auto session = error ? Result<NoiseSession>(std::unexpected(*error)) : handshake.Finish();
  if (!session) {
    raw->Reset();
    co_return std::unexpected(session.error());
  }
  SecureConn conn{std::make_unique<NoiseStream>(std::move(raw), *session, inbox.Unread()), session->remote.peer,
                  session->remote.key, session->remote.muxers};
  cleanse(session->sendKey);
  cleanse(session->receiveKey);
  co_return conn;
}

}  // namespace

p2p::ByteStreamPtr MakeNoiseStream(p2p::ByteStreamPtr raw, const NoiseSession& session) {
  return std::make_unique<NoiseStream>(std::move(raw), session);
}

asio::awaitable<Result<SecureConn>> SecureOutbound(p2p::ByteStreamPtr raw, PrivateKey identity,
                                                   std::optional<PeerId> expectedRemote, NoiseOptions options) {
  NoiseHandshake handshake(NoiseHandshake::Role::Initiator, std::move(identity), std::move(options),
                           std::move(expectedRemote));
  co_return co_await runHandshake(std::move(raw), std::move(handshake));
}

asio::awaitable<Result<SecureConn>> SecureInbound(p2p::ByteStreamPtr raw, PrivateKey identity, NoiseOptions options) {
  NoiseHandshake handshake(NoiseHandshake::Role::Responder, std::move(identity), std::move(options));
  co_return co_await runHandshake(std::move(raw), std::move(handshake));
}

}  // namespace p2p::crypto
