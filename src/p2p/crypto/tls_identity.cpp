#include "p2p/crypto/tls_identity.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "p2p/crypto/bounded_memo.hpp"

namespace p2p::crypto::tls {
namespace {

// Only ever TLS 1.3. Middlebox compatibility mode is off: QUIC forbids it and
// a libp2p peer over TCP has no use for it. X25519 comes first among the key
// exchange groups (GnuTLS would put P-256 first): every libp2p stack has it,
// and with GnuTLS's arithmetic it costs a third less than P-256.
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "+GROUP-X448:+GROUP-FFDHE2048:+GROUP-FFDHE3072:+GROUP-FFDHE4096:+GROUP-FFDHE6144:+GROUP-FFDHE8192:"
    "%DISABLE_TLS13_COMPAT_MODE";
// The largest handshake message we take: a certificate within
// kMaxCertificateBytes and the message's own framing.
constexpr std::size_t kMaxHandshakeMessageBytes = 32 * 1024;
constexpr std::size_t kMaxExtensions = 32;
constexpr std::size_t kMaxOidChars = 128;
constexpr std::size_t kMaxCertificateSignatureBytes = 1024;
constexpr std::size_t kSerialBytes = 16;
constexpr auto kBackdate = std::chrono::hours(24);
constexpr auto kLifetime = std::chrono::hours(24 * 365);
// A cached certificate is replaced this long before it expires.
constexpr auto kRenewBefore = std::chrono::hours(24 * 30);
constexpr std::size_t kMaxCachedCertificates = 16;
constexpr const char* kSubject = "O=libp2p";

// Standard extensions a peer may mark critical; none of them limits what we
// do with the certificate, which is only ever a carrier for the host key.
constexpr std::array<std::string_view, 4> kKnownCriticalOids = {
    "2.5.29.15",  // key usage
    "2.5.29.17",  // subject alternative name
    "2.5.29.19",  // basic constraints
    "2.5.29.37",  // extended key usage
};

constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagExplicitVersion = 0xa0;
// Lengths of up to three octets: far beyond anything we accept.
constexpr std::size_t kMaxLengthOctets = 3;

template <auto Free>
struct GnutlsFree {
  template <class T>
  void operator()(T* handle) const {
    Free(handle);
  }
};
using CrtPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, GnutlsFree<&gnutls_x509_crt_deinit>>;
using X509KeyPtr =
    std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, GnutlsFree<&gnutls_x509_privkey_deinit>>;
using PubkeyPtr = std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, GnutlsFree<&gnutls_pubkey_deinit>>;

// A datum GnuTLS allocated for us.
struct OwnedDatum {
  gnutls_datum_t datum{nullptr, 0};
  OwnedDatum() = default;
  OwnedDatum(const OwnedDatum&) = delete;
  OwnedDatum& operator=(const OwnedDatum&) = delete;
  ~OwnedDatum() { gnutls_free(datum.data); }
  ByteView View() const { return ByteView(datum.data, datum.size); }
};

gnutls_datum_t datumOf(ByteView bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

std::string gnutlsError(const char* what, int code) { return fmt::format("{}: {}", what, gnutls_strerror(code)); }

// ---- DER, as much as we read of it -----------------------------------------

struct DerElement {
  std::uint8_t tag;
  ByteView content;
  ByteView whole;  // tag, length and content
};

// Takes one element off the front of input. Only single-octet tags and
// minimal definite lengths are DER.
std::optional<DerElement> readDer(ByteView& input) {
  if (input.size() < 2) return std::nullopt;
  const std::uint8_t tag = input[0];
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  std::size_t length = input[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t octets = length & 0x7f;
    if (octets == 0 || octets > kMaxLengthOctets || input.size() < 2 + octets || input[2] == 0) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = length << 8 | input[2 + i];
    if (length < 0x80) return std::nullopt;
    header += octets;
  }
  if (input.size() - header < length) return std::nullopt;
  DerElement element{tag, input.subspan(header, length), input.first(header + length)};
  input = input.subspan(header + length);
  return element;
}

std::optional<DerElement> readDer(ByteView& input, std::uint8_t tag) {
  auto element = readDer(input);
  if (!element || element->tag != tag) return std::nullopt;
  return element;
}

void appendDer(Bytes& out, std::uint8_t tag, ByteView content) {
  out.push_back(tag);
  const std::size_t size = content.size();
  if (size < 0x80) {
    out.push_back(static_cast<std::uint8_t>(size));
  } else {
    std::size_t octets = 0;
    for (std::size_t rest = size; rest > 0; rest >>= 8) ++octets;
    out.push_back(static_cast<std::uint8_t>(0x80 | octets));
    for (std::size_t i = octets; i > 0; --i) out.push_back(static_cast<std::uint8_t>(size >> (8 * (i - 1))));
  }
  out.insert(out.end(), content.begin(), content.end());
}

// The parts of a certificate that are checked byte for byte.
struct CertificateParts {
  ByteView tbs;  // what the self-signature covers
  ByteView tbsSignatureAlgorithm;
  ByteView signatureAlgorithm;  // outside the signed part; must equal the one inside
  ByteView subjectPublicKeyInfo;
};

std::optional<CertificateParts> splitCertificate(ByteView der) {
  ByteView rest = der;
  auto certificate = readDer(rest, kTagSequence);
  if (!certificate || !rest.empty()) return std::nullopt;
  ByteView body = certificate->content;
  auto tbs = readDer(body, kTagSequence);
  auto algorithm = readDer(body, kTagSequence);
  auto signature = readDer(body, kTagBitString);
  if (!tbs || !algorithm || !signature || !body.empty()) return std::nullopt;
  ByteView fields = tbs->content;
  if (!fields.empty() && fields[0] == kTagExplicitVersion && !readDer(fields)) return std::nullopt;
  auto serial = readDer(fields, kTagInteger);
  auto tbsAlgorithm = readDer(fields, kTagSequence);
  auto issuer = readDer(fields, kTagSequence);
  auto validity = readDer(fields, kTagSequence);
  auto subject = readDer(fields, kTagSequence);
  auto spki = readDer(fields, kTagSequence);
  if (!serial || !tbsAlgorithm || !issuer || !validity || !subject || !spki) return std::nullopt;
  return CertificateParts{tbs->whole, tbsAlgorithm->whole, algorithm->whole, spki->whole};
}

Bytes signedMessage(ByteView subjectPublicKeyInfo) {
  Bytes message(kSignaturePrefix.size() + subjectPublicKeyInfo.size());
  std::copy(subjectPublicKeyInfo.begin(), subjectPublicKeyInfo.end(),
            std::copy(kSignaturePrefix.begin(), kSignaturePrefix.end(), message.begin()));
  return message;
}

bool sameBytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// ---- checks of a parsed certificate ----------------------------------------

Result<void> checkSelfSignature(gnutls_x509_crt_t crt, const CertificateParts& parts) {
  if (!sameBytes(parts.tbsSignatureAlgorithm, parts.signatureAlgorithm)) {
    return Fail("the certificate names two different signature algorithms");
  }
  gnutls_datum_t issuer{}, subject{};
  if (gnutls_x509_crt_get_raw_issuer_dn(crt, &issuer) != 0 || gnutls_x509_crt_get_raw_dn(crt, &subject) != 0 ||
      !sameBytes(ByteView(issuer.data, issuer.size), ByteView(subject.data, subject.size))) {
    gnutls_free(issuer.data);
    gnutls_free(subject.data);
    return Fail("the certificate is not self-issued");
  }
  gnutls_free(issuer.data);
  gnutls_free(subject.data);
  const int algorithm = gnutls_x509_crt_get_signature_algorithm(crt);
  if (algorithm <= 0) return Fail("the certificate's signature algorithm is unknown");
  std::array<std::uint8_t, kMaxCertificateSignatureBytes> signature{};
  std::size_t size = signature.size();
  if (gnutls_x509_crt_get_signature(crt, reinterpret_cast<char*>(signature.data()), &size) != 0) {
    return Fail("the certificate's signature is unreadable");
  }
  // With the bare key: checking through the certificate would add GnuTLS's
  // own time and key usage rules, and a stale certificate would then read as
  // badly signed. checkValidity applies the caller's clock instead.
  gnutls_pubkey_t rawKey = nullptr;
  if (gnutls_pubkey_init(&rawKey) != 0) return Fail("pubkey init failed");
  PubkeyPtr key(rawKey);
  if (gnutls_pubkey_import_x509(key.get(), crt, 0) != 0) return Fail("the certificate's key is unreadable");
  const gnutls_datum_t data = datumOf(parts.tbs);
  const gnutls_datum_t sig = datumOf(ByteView(signature.data(), size));
  if (gnutls_pubkey_verify_data2(key.get(), static_cast<gnutls_sign_algorithm_t>(algorithm), 0, &data, &sig) < 0) {
    return Fail("the certificate's self-signature is invalid");
  }
  return {};
}

struct ValidityTimes {
  std::time_t notBefore;
  std::time_t notAfter;
};

Result<ValidityTimes> validityOf(gnutls_x509_crt_t crt) {
  const std::time_t notBefore = gnutls_x509_crt_get_activation_time(crt);
  const std::time_t notAfter = gnutls_x509_crt_get_expiration_time(crt);
  if (notBefore == static_cast<std::time_t>(-1) || notAfter == static_cast<std::time_t>(-1)) {
    return Fail("the certificate's validity is unreadable");
  }
  return ValidityTimes{notBefore, notAfter};
}

Result<void> checkValidity(const ValidityTimes& validity, Clock::time_point now) {
  const std::time_t at = Clock::to_time_t(now);
  if (at < validity.notBefore) return Fail("the certificate is not valid yet");
  if (at > validity.notAfter) return Fail("the certificate has expired");
  return {};
}

Result<void> checkNoUniqueIds(gnutls_x509_crt_t crt) {
  std::array<char, 8> buffer{};
  std::size_t size = buffer.size();
  const int issuer = gnutls_x509_crt_get_issuer_unique_id(crt, buffer.data(), &size);
  size = buffer.size();
  const int subject = gnutls_x509_crt_get_subject_unique_id(crt, buffer.data(), &size);
  const auto present = [](int rc) { return rc == 0 || rc == GNUTLS_E_SHORT_MEMORY_BUFFER; };
  if (present(issuer) || present(subject)) return Fail("the certificate carries a unique id");
  return {};
}

// The libp2p extension's content, after checking every extension's criticality.
Result<Bytes> libp2pExtension(gnutls_x509_crt_t crt) {
  std::optional<Bytes> found;
  for (unsigned index = 0;; ++index) {
    std::array<char, kMaxOidChars> oid{};
    std::size_t oidSize = oid.size();
    unsigned critical = 0;
    const int rc = gnutls_x509_crt_get_extension_info(crt, index, oid.data(), &oidSize, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc != 0 || index >= kMaxExtensions) return Fail("the certificate's extensions are unreadable or too many");
    const std::string_view name(oid.data());
    if (name == kExtensionOid) {
      if (found) return Fail("the certificate carries the libp2p extension twice");
      gnutls_datum_t data{};
      if (gnutls_x509_crt_get_extension_data2(crt, index, &data) != 0) return Fail("unreadable libp2p extension");
      found.emplace(data.data, data.data + data.size);
      gnutls_free(data.data);
    } else if (critical &&
               std::find(kKnownCriticalOids.begin(), kKnownCriticalOids.end(), name) == kKnownCriticalOids.end()) {
      return Fail(fmt::format("the certificate has an unknown critical extension {}", name));
    }
  }
  if (!found) return Fail("the certificate lacks the libp2p extension");
  return std::move(*found);
}

Result<VerifiedPeer> hostKeyOf(ByteView extension, ByteView subjectPublicKeyInfo) {
  auto signedKey = DecodeSignedKey(extension);
  if (!signedKey) return std::unexpected(signedKey.error());
  auto key = PublicKey::Unmarshal(signedKey->publicKey);
  if (!key) return Fail("the libp2p extension's host key: " + key.error().message);
  if (!key->Verify(signedMessage(subjectPublicKeyInfo), signedKey->signature)) {
    return Fail("the host key's signature over the certificate key is invalid");
  }
  PeerId peer = PeerId::FromPublicKey(*key);
  return VerifiedPeer{std::move(peer), std::move(*key)};
}

// ---- certificates already checked ---------------------------------------------

// Certificates found good, by a hash of their exact bytes. A peer keeps its
// certificate for as long as it runs, as we keep ours, so the same one comes
// on every connection, and its signatures (the self-signature and the host
// key's) say the same every time: checking them again is nearly half of the
// handshake's public-key work on our side. The validity period depends on
// the clock and is checked anew each time. TLS's proof that the peer holds
// the certificate's key belongs to each handshake and is never remembered.
using CertificateDigest = std::array<std::uint8_t, 32>;

std::optional<CertificateDigest> digestOf(ByteView der) {
  CertificateDigest digest{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest.data()) != 0) return std::nullopt;
  return digest;
}

struct VerifiedCertificate {
  VerifiedPeer peer;
  ValidityTimes validity;
};

// A peer ID and a host key each; a node meets fewer peers than this between
// restarts.
using VerifiedCertificates = BoundedMemo<CertificateDigest, VerifiedCertificate, 1024>;

VerifiedCertificates& verifiedCertificates() {
  // Never destroyed: sessions may verify until exit.
  static auto* const certificates = new VerifiedCertificates();
  return *certificates;
}

// ---- making our certificate -------------------------------------------------

Result<Bytes> randomSerial() {
  Bytes serial(kSerialBytes);
  if (gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()) != 0) return Fail("no randomness for a serial");
  // A positive INTEGER whose first octet is not a redundant zero.
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7f) | 0x01);
  return serial;
}

Result<Bytes> subjectPublicKeyInfoOf(gnutls_x509_crt_t crt) {
  gnutls_pubkey_t raw = nullptr;
  if (gnutls_pubkey_init(&raw) != 0) return Fail("pubkey init failed");
  PubkeyPtr pubkey(raw);
  OwnedDatum der;
  int rc = gnutls_pubkey_import_x509(pubkey.get(), crt, 0);
  if (rc == 0) rc = gnutls_pubkey_export2(pubkey.get(), GNUTLS_X509_FMT_DER, &der.datum);
  if (rc != 0) return Fail(gnutlsError("exporting the certificate key", rc));
  return Bytes(der.View().begin(), der.View().end());
}

// Builds and signs the certificate; key is its fresh key.
Result<Bytes> buildCertificate(const HostSigner& signer, Validity validity, gnutls_x509_privkey_t key) {
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) != 0) return Fail("certificate init failed");
  CrtPtr crt(raw);
  auto serial = randomSerial();
  if (!serial) return std::unexpected(serial.error());
  const char* badDn = nullptr;
  int rc = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rc == 0) rc = gnutls_x509_crt_set_serial(crt.get(), serial->data(), serial->size());
  if (rc == 0) rc = gnutls_x509_crt_set_activation_time(crt.get(), Clock::to_time_t(validity.notBefore));
  if (rc == 0) rc = gnutls_x509_crt_set_expiration_time(crt.get(), Clock::to_time_t(validity.notAfter));
  if (rc == 0) rc = gnutls_x509_crt_set_dn(crt.get(), kSubject, &badDn);
  if (rc == 0) rc = gnutls_x509_crt_set_key(crt.get(), key);
  if (rc != 0) return Fail(gnutlsError("building the certificate", rc));

  auto spki = subjectPublicKeyInfoOf(crt.get());
  if (!spki) return std::unexpected(spki.error());
  const Bytes extension = EncodeSignedKey(SignedKey{signer.key.Marshal(), signer.sign(signedMessage(*spki))});
  rc = gnutls_x509_crt_set_extension_by_oid(crt.get(), kExtensionOid, extension.data(), extension.size(), 1);
  if (rc == 0) rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key, GNUTLS_DIG_UNKNOWN, 0);  // the key's own
  OwnedDatum der;
  if (rc == 0) rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der.datum);
  if (rc != 0) return Fail(gnutlsError("signing the certificate", rc));
  return Bytes(der.View().begin(), der.View().end());
}

Result<gnutls_certificate_credentials_t> credentialsFor(ByteView der, gnutls_x509_privkey_t key) {
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) != 0) return Fail("certificate init failed");
  CrtPtr crt(raw);
  const gnutls_datum_t datum = datumOf(der);
  gnutls_certificate_credentials_t credentials = nullptr;
  int rc = gnutls_x509_crt_import(crt.get(), &datum, GNUTLS_X509_FMT_DER);
  if (rc == 0) rc = gnutls_certificate_allocate_credentials(&credentials);
  if (rc != 0) return Fail(gnutlsError("making the credentials", rc));
  gnutls_x509_crt_t list[] = {crt.get()};
  rc = gnutls_certificate_set_x509_key(credentials, list, 1, key);  // copies both
  if (rc != 0) {
    gnutls_certificate_free_credentials(credentials);
    return Fail(gnutlsError("making the credentials", rc));
  }
  return credentials;
}

// ---- sessions ----------------------------------------------------------------

// The verify hook gets only the session, and the session pointer belongs to
// whoever drives the session (QUIC's helper uses it), so the hook finds its
// verifier here. Never destroyed: a session may outlive static destruction.
// The priorities, parsed once: parsing the string costs more per session
// than all else of its set-up.
Result<gnutls_priority_t> sharedPriorities() {
  static const auto parsed = []() -> Result<gnutls_priority_t> {
    gnutls_priority_t priorities = nullptr;
    const int rc = gnutls_priority_init(&priorities, kPriorities, nullptr);
    if (rc != 0) return Fail(gnutlsError("parsing the TLS priorities", rc));
    return priorities;  // never freed: sessions use it until exit
  }();
  return parsed;
}

std::mutex& registryMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::unordered_map<gnutls_session_t, SessionVerifier*>& registry() {
  static auto* verifiers = new std::unordered_map<gnutls_session_t, SessionVerifier*>;
  return *verifiers;
}

}  // namespace

Bytes EncodeSignedKey(const SignedKey& signedKey) {
  Bytes fields;
  appendDer(fields, kTagOctetString, signedKey.publicKey);
  appendDer(fields, kTagOctetString, signedKey.signature);
  Bytes out;
  appendDer(out, kTagSequence, fields);
  return out;
}

Result<SignedKey> DecodeSignedKey(ByteView der) {
  if (der.size() > kMaxSignedKeyBytes) return Fail("the libp2p extension is too large");
  ByteView rest = der;
  auto sequence = readDer(rest, kTagSequence);
  if (!sequence || !rest.empty()) return Fail("the libp2p extension is not a DER sequence");
  ByteView fields = sequence->content;
  auto publicKey = readDer(fields, kTagOctetString);
  auto signature = readDer(fields, kTagOctetString);
  if (!publicKey || !signature || !fields.empty())
    return Fail("the libp2p extension does not hold exactly a key and a signature");
  if (publicKey->content.empty() || signature->content.empty()) return Fail("the libp2p extension has an empty field");
  return SignedKey{Bytes(publicKey->content.begin(), publicKey->content.end()),
                   Bytes(signature->content.begin(), signature->content.end())};
}

HostSigner SignerFor(const PrivateKey& host) {
  return HostSigner{host.Public(), [host](ByteView message) { return host.Sign(message); }};
}

Validity DefaultValidity(Clock::time_point now) { return Validity{now - kBackdate, now + kLifetime}; }

Certificate::Certificate(Bytes der, PeerId peer, Clock::time_point notAfter,
                         gnutls_certificate_credentials_t credentials)
    : der_(std::move(der)), peer_(std::move(peer)), notAfter_(notAfter), credentials_(credentials) {}

Certificate::~Certificate() { gnutls_certificate_free_credentials(credentials_); }

Result<std::shared_ptr<const Certificate>> Certificate::Create(const HostSigner& signer, Validity validity) {
  gnutls_x509_privkey_t rawKey = nullptr;
  if (gnutls_x509_privkey_init(&rawKey) != 0) return Fail("key init failed");
  X509KeyPtr key(rawKey);
  // Ed25519: every libp2p TLS stack verifies it, and it signs twice and
  // verifies half again as fast as P-256 here, once each per handshake.
  const int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_EDDSA_ED25519,
                                              GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519), 0);
  if (rc != 0) return Fail(gnutlsError("generating the certificate key", rc));
  auto der = buildCertificate(signer, validity, key.get());
  if (!der) return std::unexpected(der.error());
  // What we send must pass our own checks; at its start it is valid.
  auto self = VerifyCertificate(*der, validity.notBefore);
  if (!self) return Fail("our own certificate does not verify: " + self.error().message);
  auto credentials = credentialsFor(*der, key.get());
  if (!credentials) return std::unexpected(credentials.error());
  return std::shared_ptr<const Certificate>(
      new Certificate(std::move(*der), std::move(self->peer), validity.notAfter, *credentials));
}

Result<std::shared_ptr<const Certificate>> Certificate::Create(const PrivateKey& host) {
  return Create(SignerFor(host), DefaultValidity(Clock::now()));
}

Result<std::shared_ptr<const Certificate>> CertificateFor(const PrivateKey& host) {
  struct Entry {
    Bytes hostKey;
    std::shared_ptr<const Certificate> certificate;
  };
  // Never destroyed, like the registry: sessions may use these until exit.
  static auto& mutex = *new std::mutex;
  static auto& cache = *new std::vector<Entry>;  // oldest first
  const Bytes hostKey = host.Public().Marshal();
  const auto fresh = [](const Entry& e) { return e.certificate->NotAfter() - Clock::now() > kRenewBefore; };
  {
    std::lock_guard lock(mutex);
    for (const auto& entry : cache) {
      if (entry.hostKey == hostKey && fresh(entry)) return entry.certificate;
    }
  }
  auto made = Certificate::Create(host);  // outside the lock: it generates a key
  if (!made) return made;
  std::lock_guard lock(mutex);
  std::erase_if(cache, [&](const Entry& e) { return e.hostKey == hostKey; });
  if (cache.size() >= kMaxCachedCertificates) cache.erase(cache.begin());
  cache.push_back(Entry{hostKey, *made});
  return made;
}

Result<VerifiedPeer> VerifyCertificate(ByteView der, Clock::time_point now) {
  if (der.size() > kMaxCertificateBytes) return Fail("the certificate is too large");
  const auto digest = digestOf(der);
  if (digest) {
    if (auto known = verifiedCertificates().Find(*digest)) {
      if (auto ok = checkValidity(known->validity, now); !ok) return std::unexpected(ok.error());
      return std::move(known->peer);
    }
  }
  auto parts = splitCertificate(der);
  if (!parts) return Fail("the certificate is not DER");
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) != 0) return Fail("certificate init failed");
  CrtPtr crt(raw);
  const gnutls_datum_t datum = datumOf(der);
  if (const int rc = gnutls_x509_crt_import(crt.get(), &datum, GNUTLS_X509_FMT_DER); rc != 0) {
    return Fail(gnutlsError("unreadable certificate", rc));
  }
  if (gnutls_x509_crt_get_version(crt.get()) != 3) return Fail("the certificate is not X.509 version 3");
  if (auto ok = checkSelfSignature(crt.get(), *parts); !ok) return std::unexpected(ok.error());
  auto validity = validityOf(crt.get());
  if (!validity) return std::unexpected(validity.error());
  if (auto ok = checkValidity(*validity, now); !ok) return std::unexpected(ok.error());
  if (auto ok = checkNoUniqueIds(crt.get()); !ok) return std::unexpected(ok.error());
  auto extension = libp2pExtension(crt.get());
  if (!extension) return std::unexpected(extension.error());
  auto peer = hostKeyOf(*extension, parts->subjectPublicKeyInfo);
  if (peer && digest) verifiedCertificates().Add(*digest, VerifiedCertificate{*peer, *validity});
  return peer;
}

Result<VerifiedPeer> VerifyChain(std::span<const ByteView> chain, Clock::time_point now) {
  if (chain.size() != 1) return Fail(fmt::format("expected one certificate, got {}", chain.size()));
  return VerifyCertificate(chain.front(), now);
}

SessionVerifier::SessionVerifier(gnutls_session_t session, std::shared_ptr<const Certificate> certificate,
                                 std::optional<PeerId> expected)
    : session_(session), certificate_(std::move(certificate)), expected_(std::move(expected)) {}

SessionVerifier::~SessionVerifier() {
  std::lock_guard lock(registryMutex());
  // The session's address may already serve a newer session.
  auto it = registry().find(session_);
  if (it != registry().end() && it->second == this) registry().erase(it);
}

int SessionVerifier::hook(gnutls_session_t session) {
  SessionVerifier* verifier = nullptr;
  {
    std::lock_guard lock(registryMutex());
    auto it = registry().find(session);
    if (it != registry().end()) verifier = it->second;
  }
  return verifier != nullptr && verifier->check() ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

bool SessionVerifier::check() {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session_, &selected) != 0 ||
      std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != kAlpnProtocol) {
    failure_ = "the peer did not agree on the libp2p application protocol";
    return false;
  }
  if (gnutls_certificate_type_get2(session_, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
    failure_ = "the peer sent no X.509 certificate";
    return false;
  }
  unsigned count = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(session_, &count);
  std::vector<ByteView> chain;
  for (unsigned i = 0; list != nullptr && i < count; ++i) chain.emplace_back(list[i].data, list[i].size);
  auto verified = VerifyChain(chain, Clock::now());
  if (!verified) {
    failure_ = verified.error().message;
    return false;
  }
  if (expected_ && verified->peer != *expected_) {
    failure_ = fmt::format("the peer is {}, not the expected {}", verified->peer.ToBase58(), expected_->ToBase58());
    return false;
  }
  remote_ = std::move(*verified);
  return true;
}

unsigned SessionFlags(Role role) {
  return role == Role::Client ? GNUTLS_CLIENT | GNUTLS_NO_TICKETS | GNUTLS_KEY_SHARE_TOP
                              : GNUTLS_SERVER | GNUTLS_NO_TICKETS;
}

Result<std::unique_ptr<SessionVerifier>> ConfigureSession(gnutls_session_t session, Role role,
                                                          std::shared_ptr<const Certificate> certificate,
                                                          std::optional<PeerId> expected) {
  if (!certificate) return Fail("no certificate");
  auto priorities = sharedPriorities();
  if (!priorities) return std::unexpected(priorities.error());
  int rc = gnutls_priority_set(session, *priorities);
  if (rc == 0) rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, certificate->Credentials());
  if (rc == 0 && role == Role::Server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpnProtocol.data())),
                      static_cast<unsigned>(kAlpnProtocol.size())};
  // Mandatory only binds a server here; the verify hook checks both sides.
  if (rc == 0) rc = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (rc != 0) return Fail(gnutlsError("configuring the TLS session", rc));
  gnutls_handshake_set_max_packet_length(session, kMaxHandshakeMessageBytes);
  auto verifier =
      std::unique_ptr<SessionVerifier>(new SessionVerifier(session, std::move(certificate), std::move(expected)));
  {
    std::lock_guard lock(registryMutex());
    registry()[session] = verifier.get();
  }
  gnutls_session_set_verify_function(session, &SessionVerifier::hook);
  return verifier;
}

}  // namespace p2p::crypto::tls
