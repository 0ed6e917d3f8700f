// The TLS security protocol: our certificates for every host key type,
// certificates from elsewhere, a table of bad ones, the session rules on raw
// GnuTLS sessions (ALPN, client certificates, chains), handshakes with data
// over memory pipes and loopback TCP, and the choice between Noise and TLS.
#include "p2p/crypto/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>
#include <functional>

#include "hex.hpp"
#include "p2p/crypto/tls_identity.hpp"
#include "p2p/net/memory_pipe.hpp"
#include "p2p/net/multistream.hpp"
#include "p2p/net/tcp_stream.hpp"
#include "p2p/net/upgrader.hpp"
#include "support/io_tasks.hpp"

namespace p2p::crypto::tls {
namespace {

using test::FromHex;
using namespace p2p::testing;

// Upper bound for one run of the io_context. A coroutine that hangs leaves its std::optional
// result empty, and the assertions that follow report that instead of the test blocking forever.
constexpr auto kRunLimit = std::chrono::seconds(20);
constexpr const char* kYamux = "/yamux/1.0.0";

PeerId peerOf(const PrivateKey& key) { return PeerId::FromPublicKey(key.Public()); }

std::shared_ptr<const Certificate> certificateOf(const PrivateKey& key, Validity validity) {
  // value() throws if the certificate cannot be made, so a broken setup fails the test here.
  // Unlike CertificateFor, this takes the validity from the caller, which is how an expired
  // certificate is obtained.
  return Certificate::Create(SignerFor(key), validity).value();
}

// ---- host keys of every type, signed with OpenSSL -------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes opensslSign(EVP_PKEY* key, ByteView message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  // The first EVP_DigestSign call, with no output buffer, just reports the largest size a
  // signature may have. The second one signs and sets size to the bytes actually written.
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, message.data(), message.size()) != 1) {
    throw std::runtime_error("sign init failed");
  }
  Bytes signature(size);
  if (EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1) {
    throw std::runtime_error("sign failed");
  }
  // DER-encoded ECDSA signatures vary in length, so the buffer sized for the maximum is cut to the
  // real size. Leftover bytes at the end would spoil the signature.
  signature.resize(size);
  return signature;
}

HostSigner opensslSigner(KeyType type, PkeyPtr key, Bytes publicData) {
  // The signer is copied around, for instance into the closures made by withLibp2p, and a closure
  // owning a unique_ptr could not be copied. Shared ownership frees the key with the last copy.
  std::shared_ptr<EVP_PKEY> shared(key.release(), EVP_PKEY_free);
  return HostSigner{PublicKey(type, std::move(publicData)),
                    [shared](ByteView message) { return opensslSign(shared.get(), message); }};
}

Bytes subjectPublicKeyInfo(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With a null output pointer i2d_PUBKEY allocates the buffer itself, which is why it is copied
  // and then released with OPENSSL_free.
  const int size = i2d_PUBKEY(key, &der);
  Bytes out(der, der + size);
  OPENSSL_free(der);
  return out;
}

HostSigner signerOfType(KeyType type) {
  // The public key's form depends on the type: RSA and ECDSA keys are carried as a DER
  // SubjectPublicKeyInfo, secp256k1 as a 33-byte compressed point. Ed25519 uses the project's own
  // signer with a fixed seed; the other three keys are new on each run.
  switch (type) {
    case KeyType::Ed25519:
      return SignerFor(SeededKey(7));
    case KeyType::RSA: {
      PkeyPtr key(EVP_RSA_gen(2048));
      // Taken in a statement of its own because the next one moves key away. As arguments of one
      // call, the two could be evaluated in either order and key.get() might already be null.
      Bytes spki = subjectPublicKeyInfo(key.get());
      return opensslSigner(type, std::move(key), std::move(spki));
    }
    case KeyType::ECDSA: {
      PkeyPtr key(EVP_EC_gen("P-256"));
      Bytes spki = subjectPublicKeyInfo(key.get());
      return opensslSigner(type, std::move(key), std::move(spki));
    }
    case KeyType::Secp256k1: {
      PkeyPtr key(EVP_EC_gen("secp256k1"));
      EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED);
      // The compressed point: 0x02 or 0x03 for the parity of y, then x.
      Bytes point(65);
      std::size_t size = 0;
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &size);
      // A size of 65 means the point still came out uncompressed: one tag byte, 32 bytes of x, 32
      // bytes of y. The low bit of the last byte is the parity of y, so a y ending in 0x37 gives
      // tag 0x03 and one ending in 0x36 gives 0x02. Keeping the first 33 bytes then drops y. A
      // point already 33 bytes long is left as it is.
      if (size == 65) {
        point[0] = static_cast<std::uint8_t>(0x02 | (point[64] & 1));
        size = 33;
      }
      point.resize(size);
      return opensslSigner(type, std::move(key), std::move(point));
    }
  }
  throw std::logic_error("key type");
}

TEST(TlsCertificate, RoundTripsForEveryHostKeyType) {
  for (KeyType type : {KeyType::Ed25519, KeyType::RSA, KeyType::ECDSA, KeyType::Secp256k1}) {
    SCOPED_TRACE(static_cast<int>(type));
    const HostSigner signer = signerOfType(type);
    // One reading of the clock serves both creating and verifying, so the result does not depend
    // on how long generating the certificate takes.
    const auto now = Clock::now();
    auto certificate = Certificate::Create(signer, DefaultValidity(now));
    ASSERT_TRUE(certificate) << certificate.error().message;
    auto verified = VerifyCertificate((*certificate)->Der(), now);
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(verified->key, signer.key);
    EXPECT_EQ(verified->peer, PeerId::FromPublicKey(signer.key));
    EXPECT_EQ((*certificate)->Peer(), verified->peer);
  }
}

TEST(TlsCertificate, OneCertificatePerHostKeyReusedUntilNearExpiry) {
  const PrivateKey a = SeededKey(1);
  const PrivateKey b = SeededKey(2);
  auto first = CertificateFor(a).value();
  // Compares shared pointers, not contents: the second call has to return the very same
  // certificate object.
  EXPECT_EQ(CertificateFor(a).value(), first);
  auto other = CertificateFor(b).value();
  EXPECT_NE(other, first);
  EXPECT_EQ(other->Peer(), peerOf(b));
  // Each certificate has a key of its own, unrelated to the host key.
  const auto fresh = Certificate::Create(a).value();
  EXPECT_NE(Bytes(fresh->Der().begin(), fresh->Der().end()), Bytes(first->Der().begin(), first->Der().end()));
  // 24 * 300 hours is 300 days, the least lifetime a newly made certificate must have left.
  EXPECT_GT(first->NotAfter(), Clock::now() + std::chrono::hours(24 * 300));
}

// Certificates written by other libp2p stacks, valid from 1975 to 4096.
TEST(TlsCertificate, CertificatesFromElsewhere) {
  const struct {
    const char* name;
    const char* hex;
    const char* peer;  // empty: must be refused
  } cases[] = {
      {"ed25519 host key",
       "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e69"
       "6f310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a3020311230"
       "10060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107"
       "034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b"
       "66a651691606d8173e55bd37e381569ea37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dd"
       "daea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694"
       "a435519941cac215a8207792e42849cccc6cd8136c6e4bde92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346"
       "003043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d28427dc6071ae55e702203625f116a7a454db9c56986c82a2"
       "5682f7248ea1cb764d322ea983ed36a31b77",
       "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv"},
      {"ecdsa host key",
       "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e69"
       "6f310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a3020311230"
       "10060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107"
       "034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b"
       "66a651691606d8173e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b305930"
       "1306072a8648ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a"
       "96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e"
       "57f436aa62350ce652418c019df5d98a3ac666c9386a022100aa59d704a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe8"
       "918f71eaae300a06082a8648ce3d04030203470030440220799395b0b6c1e940a7e4484705f610ab51ed376f19ff9d7c16757cfb"
       "f61b8d4302206205c03fbb0f95205c779be86581d3e31c01871ad5d1f3435bcf375cb0e5088a",
       "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE"},
      {"secp256k1 host key",
       "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e69"
       "6f310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a3020311230"
       "10060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107"
       "034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b"
       "66a651691606d8173e55bd37e381569ea38184308181307f060a2b0601040183a25a01010471306f0425080212210206dc696872"
       "6765b820f050263ececf7f71e4955892776c0970542efd689d2382044630440220145e15a991961f0d08cd15425bb95ec93f6ffa"
       "03c5a385eedc34ecf464c7a8ab022026b3109b8a3f40ef833169777eb2aa337cfb6282f188de0666d1bcec2a4690dd300a06082a"
       "8648ce3d0403020349003046022100e1a217eeef9ec9204b3f774a08b70849646b6a1e6b8b27f93dc00ed58545d9fe022100b00d"
       "afa549d0f03547878338c7b15e7502888f6d45db387e5ae6b5d46899cef0",
       "16Uiu2HAkutTMoTzDw1tCvSRtu6YoixJwS46S1ZFxW8hSx9fWHiPs"},
      {"host key signed another certificate key",
       "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e69"
       "6f310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a3020311230"
       "10060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107"
       "034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b"
       "66a651691606d8173e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b305930"
       "1306072a8648ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a"
       "96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd"
       "1558df0da2b117dfdcc0399bc2504ebe7de6f65cade72802206de96e2a5be9b6202adba24ee0362e490641ac45c240db71fe955f"
       "2c5cf8df6e300a06082a8648ce3d0403020348003045022100e847f267f43717358f850355bdcabbefb2cfbf8a3c043b203a1478"
       "8a092fe8db022027c1d04a2d41fd6b57a7e8b3989e470325de4406e52e084e34a3fd56eef0d0df",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = VerifyCertificate(FromHex(c.hex), Clock::now());
    if (std::string_view(c.peer).empty()) {
      ASSERT_FALSE(verified);
      // The reason is checked as well. A certificate refused for some other fault, such as a parse
      // error, would otherwise pass for a caught signature mismatch.
      EXPECT_NE(verified.error().message.find("signature over the certificate key"), std::string::npos)
          << verified.error().message;
      continue;
    }
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(verified->peer.ToBase58(), c.peer);
  }
}

// ---- certificates built to order -------------------------------------------------

Bytes der(std::uint8_t tag, ByteView content) {
  Bytes out{tag};
  // Content below 128 bytes has its length in a single byte. Above that the prefix 0x82 announces
  // two length bytes: 300 is 0x012C and becomes 82 01 2C. Two bytes reach up to 65535, which is
  // the most this helper can encode.
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The content and whole encoding of the DER element at the front of input.
std::pair<ByteView, ByteView> takeDer(ByteView& input) {
  // Input must start with a whole element that has a one-byte tag, as the certificates built here
  // do; the lengths are used without bounds checks.
  std::size_t length = input[1];
  std::size_t header = 2;
  // A set top bit means the low seven bits count the length bytes that follow. For 30 82 01 2C
  // there are two, so length becomes 0x01 << 8 | 0x2C = 300 and header becomes 4.
  if (length & 0x80) {
    const std::size_t octets = length & 0x7f;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = length << 8 | input[2 + i];
    header += octets;
  }
  // Both spans point into the caller's buffer, so nothing is copied and the buffer must outlive
  // them. Input then moves past the element, so a second call yields its next sibling.
  auto result = std::pair{input.subspan(header, length), input.first(header + length)};
  input = input.subspan(header + length);
  return result;
}

struct Extension {
  std::string oid;
  Bytes value;
  bool critical = false;
};

// The bytes a host key signs to vouch for a certificate key: the fixed prefix followed by the
// key's SubjectPublicKeyInfo.
Bytes signedMessage(ByteView spki) {
  Bytes message(kSignaturePrefix.size() + spki.size());
  // The inner copy writes the prefix and returns the position just after it, which is where the
  // outer copy puts the key. The buffer was sized for exactly these two parts.
  std::copy(spki.begin(), spki.end(), std::copy(kSignaturePrefix.begin(), kSignaturePrefix.end(), message.begin()));
  return message;
}

// The spki argument decides which certificate key the host vouches for. Given the certificate's
// own key the extension is good; given other bytes it is well formed but its signature belongs to
// another key.
Extension libp2pExtension(const HostSigner& signer, ByteView spki, bool critical = true) {
  return Extension{kExtensionOid, EncodeSignedKey(SignedKey{signer.key.Marshal(), signer.sign(signedMessage(spki))}),
                   critical};
}

// Everything a bad certificate may get wrong.
struct CertSpec {
  // The defaults describe a certificate valid now, self-issued and without special faults. The
  // extensions function has no default and must be set, because buildCertificate calls it
  // unconditionally.
  Validity validity = DefaultValidity(Clock::now());
  // The extensions, given the certificate key's SubjectPublicKeyInfo.
  std::function<std::vector<Extension>(ByteView spki)> extensions;
  const char* issuer = "O=libp2p";  // the subject is always this
  bool uniqueId = false;
  // The libp2p extension twice (written under a stand-in OID, then patched).
  bool duplicateLibp2p = false;
  // The signature is damaged after signing, so the rest of the certificate stays as it was built.
  bool breakSelfSignature = false;
};

// Encodes to the same number of bytes as the real extension OID. Patching one into the other after
// encoding therefore leaves the DER lengths around it correct.
constexpr const char* kStandInOid = "1.3.6.1.4.1.53594.1.9";

// Owns the GnuTLS handle. Copying is disabled because two owners would release the same handle
// twice; the same goes for GnutlsKey.
struct GnutlsCert {
  gnutls_x509_crt_t crt = nullptr;
  GnutlsCert() { gnutls_x509_crt_init(&crt); }
  GnutlsCert(const GnutlsCert&) = delete;
  GnutlsCert& operator=(const GnutlsCert&) = delete;
  ~GnutlsCert() { gnutls_x509_crt_deinit(crt); }
};
struct GnutlsKey {
  gnutls_x509_privkey_t key = nullptr;
  GnutlsKey() {
    gnutls_x509_privkey_init(&key);
    // Each GnutlsKey is a newly generated P-256 key, so two certificates built without an explicit
    // key do not share one.
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  }
  GnutlsKey(const GnutlsKey&) = delete;
  GnutlsKey& operator=(const GnutlsKey&) = delete;
  ~GnutlsKey() { gnutls_x509_privkey_deinit(key); }
};

Bytes exportDer(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out), 0);
  Bytes bytes(out.data, out.data + out.size);
  // GnuTLS allocated the buffer, so it is copied out and released with gnutls_free.
  gnutls_free(out.data);
  return bytes;
}

// Signs the to-be-signed part of der again, after it was edited.
Bytes resign(ByteView certificate, gnutls_x509_privkey_t key) {
  // A certificate is a sequence of the to-be-signed part, the signature algorithm and the
  // signature. The first two are taken over as they stand, and the old signature is left behind in
  // body and dropped.
  ByteView rest = certificate;
  auto [body, whole] = takeDer(rest);
  auto [tbsContent, tbs] = takeDer(body);
  auto [algorithmContent, algorithm] = takeDer(body);
  gnutls_privkey_t signer = nullptr;
  gnutls_privkey_init(&signer);
  gnutls_privkey_import_x509(signer, key, 0);
  // The signature covers the to-be-signed part with its own tag and length, hence the whole
  // encoding and not tbsContent. The const_cast is there because gnutls_datum_t has a non-const
  // pointer; signing just reads the data.
  gnutls_datum_t data{const_cast<unsigned char*>(tbs.data()), static_cast<unsigned>(tbs.size())};
  gnutls_datum_t signature{};
  // SHA-256 has to match the algorithm element kept from the first signing, which
  // gnutls_x509_crt_sign2 also did with SHA-256.
  EXPECT_EQ(gnutls_privkey_sign_data(signer, GNUTLS_DIG_SHA256, 0, &data, &signature), 0);
  // The content of a DER bit string starts with the number of unused bits in its last byte. A
  // signature is whole bytes, so that is zero.
  Bytes bits{0x00};
  bits.insert(bits.end(), signature.data, signature.data + signature.size);
  gnutls_free(signature.data);
  gnutls_privkey_deinit(signer);
  Bytes content(tbs.begin(), tbs.end());
  content.insert(content.end(), algorithm.begin(), algorithm.end());
  const Bytes bitString = der(0x03, bits);
  content.insert(content.end(), bitString.begin(), bitString.end());
  return der(0x30, content);
}

// Builds the certificate that spec describes around the given ECDSA key.
Bytes buildCertificate(const CertSpec& spec, const GnutlsKey& key) {
  GnutlsCert crt;
  const unsigned char serial[] = {0x2a};
  const char* bad = nullptr;
  gnutls_x509_crt_set_version(crt.crt, 3);
  gnutls_x509_crt_set_serial(crt.crt, serial, sizeof serial);
  gnutls_x509_crt_set_activation_time(crt.crt, Clock::to_time_t(spec.validity.notBefore));
  gnutls_x509_crt_set_expiration_time(crt.crt, Clock::to_time_t(spec.validity.notAfter));
  gnutls_x509_crt_set_dn(crt.crt, "O=libp2p", &bad);
  // The key has to be in place before the public key is read back from the certificate below,
  // since the extensions are computed over it.
  gnutls_x509_crt_set_key(crt.crt, key.key);
  if (spec.uniqueId) gnutls_x509_crt_set_subject_unique_id(crt.crt, "id", 2);

  gnutls_pubkey_t pubkey = nullptr;
  gnutls_pubkey_init(&pubkey);
  gnutls_pubkey_import_x509(pubkey, crt.crt, 0);
  gnutls_datum_t spki{};
  gnutls_pubkey_export2(pubkey, GNUTLS_X509_FMT_DER, &spki);
  gnutls_pubkey_deinit(pubkey);
  // The extensions are made at this point because the libp2p one signs this certificate's key,
  // which is not known when the spec is written. The call must come before spki is freed, as the
  // view points into it.
  auto extensions = spec.extensions(ByteView(spki.data, spki.size));
  gnutls_free(spki.data);
  if (spec.duplicateLibp2p) {
    // Copies the first extension, so a spec asking for the duplicate must list the libp2p
    // extension first, as withLibp2p does.
    Extension copy = extensions.at(0);
    copy.oid = kStandInOid;
    extensions.push_back(copy);
  }
  for (const auto& e : extensions) {
    EXPECT_EQ(gnutls_x509_crt_set_extension_by_oid(crt.crt, e.oid.c_str(), e.value.data(), e.value.size(),
                                                   e.critical ? 1 : 0),
              0);
  }

  // A throwaway certificate that lends its subject as the issuer name for signing. It has the same
  // key, so with another name the self-signature still verifies and just the names disagree.
  GnutlsCert issuer;
  gnutls_x509_crt_set_dn(issuer.crt, spec.issuer, &bad);
  gnutls_x509_crt_set_key(issuer.crt, key.key);
  EXPECT_EQ(gnutls_x509_crt_sign2(crt.crt, issuer.crt, key.key, GNUTLS_DIG_SHA256, 0), 0);
  Bytes out = exportDer(crt.crt);
  if (spec.duplicateLibp2p) {
    // The stand-in OID differs from the real one in its last octet only.
    const Bytes standIn = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x83, 0xa2, 0x5a, 0x01, 0x09};
    auto at = std::search(out.begin(), out.end(), standIn.begin(), standIn.end());
    EXPECT_NE(at, out.end());
    *(at + static_cast<std::ptrdiff_t>(standIn.size()) - 1) = 0x01;
    // Changing the OID altered signed bytes. Without a new signature the certificate could be
    // refused for its self-signature, and the repeated extension would go untested.
    out = resign(out, key.key);
  }
  // The last byte of a certificate belongs to its signature, so this spoils the signature and
  // leaves the surrounding DER structure readable.
  if (spec.breakSelfSignature) out.back() ^= 0x01;
  return out;
}

// For callers that need the certificate but not its private key. A certificate to be used in a
// handshake needs the overload above, because the server has to sign with that key.
Bytes buildCertificate(const CertSpec& spec) { return buildCertificate(spec, GnutlsKey()); }

std::function<std::vector<Extension>(ByteView)> withLibp2p(const HostSigner& signer, bool critical = true) {
  // The signer is captured by value, so the function can outlive the caller's variable. The
  // signing itself happens later, when buildCertificate supplies the key.
  return [signer, critical](ByteView spki) { return std::vector<Extension>{libp2pExtension(signer, spki, critical)}; };
}

// The libp2p extension, then extra.
std::function<std::vector<Extension>(ByteView)> withLibp2pAnd(const HostSigner& signer, Extension extra) {
  return [signer, extra](ByteView spki) { return std::vector<Extension>{libp2pExtension(signer, spki), extra}; };
}

// The same extensions whatever the certificate key.
std::function<std::vector<Extension>(ByteView)> fixedExtensions(std::vector<Extension> list) {
  return [list](ByteView) { return list; };
}

// True when text contains one of the '|'-separated parts of options.
bool mentionsOneOf(std::string_view text, std::string_view options) {
  for (std::size_t start = 0;;) {
    // When no separator is left, find returns npos and min turns that into the end of the text.
    // For "twice|Duplicate extension" the first part ends at 5, the next starts at 6 and runs to
    // the end, where the loop stops.
    const std::size_t end = std::min(options.find('|', start), options.size());
    if (text.find(options.substr(start, end - start)) != std::string_view::npos) return true;
    if (end == options.size()) return false;
    start = end + 1;
  }
}

TEST(TlsCertificate, RefusesBadCertificates) {
  const HostSigner host = SignerFor(SeededKey(3));
  const HostSigner intruder = SignerFor(SeededKey(4));
  // The same instant is used to lay out the validity periods and to verify, so a case set two
  // hours off stays exactly two hours off.
  const auto now = Clock::now();
  const auto hour = std::chrono::hours(1);
  // Each case gets a new good spec and makes its one change to it, so faults do not carry over
  // from one row to the next.
  const auto defaults = [&] {
    CertSpec spec;
    spec.extensions = withLibp2p(host);
    return spec;
  };
  const struct {
    const char* name;
    std::function<void(CertSpec&)> change;
    const char* error;  // empty: accepted
  } cases[] = {
      {"well formed", [](CertSpec&) {}, ""},
      {"libp2p extension not critical", [&](CertSpec& s) { s.extensions = withLibp2p(host, false); }, ""},
      {"unknown extension, not critical",
       [&](CertSpec& s) { s.extensions = withLibp2pAnd(host, {"1.2.3.4", FromHex("0500"), false}); }, ""},
      // Basic constraints, not a CA.
      {"known extension, critical",
       [&](CertSpec& s) { s.extensions = withLibp2pAnd(host, {"2.5.29.19", FromHex("3000"), true}); }, ""},
      {"unknown extension, critical",
       [&](CertSpec& s) { s.extensions = withLibp2pAnd(host, {"1.2.3.4", FromHex("0500"), true}); },
       "unknown critical extension"},
      {"expired",
       [&](CertSpec& s) {
         s.validity = {now - 3 * hour, now - 2 * hour};
       },
       "expired"},
      {"not valid yet",
       [&](CertSpec& s) {
         s.validity = {now + 2 * hour, now + 3 * hour};
       },
       "not valid yet"},
      {"no libp2p extension", [](CertSpec& s) { s.extensions = fixedExtensions({}); }, "lacks the libp2p extension"},
      // GnuTLS refuses any repeated extension while parsing; we would too.
      {"libp2p extension twice", [](CertSpec& s) { s.duplicateLibp2p = true; }, "twice|Duplicate extension"},
      {"host signed another certificate key",
       [&](CertSpec& s) { s.extensions = fixedExtensions({libp2pExtension(host, FromHex("3000"))}); },
       "signature over the certificate key"},
      {"signature by a key other than the one carried",
       [&](CertSpec& s) {
         // The extension carries host's public key next to a signature by intruder over the right
         // message. The signature is valid for intruder, so it has to be checked against the key
         // carried beside it.
         s.extensions = [&](ByteView spki) {
           const Bytes signature = intruder.sign(signedMessage(spki));
           return std::vector<Extension>{
               {kExtensionOid, EncodeSignedKey(SignedKey{host.key.Marshal(), signature}), true}};
         };
       },
       "signature over the certificate key"},
      {"extension is not a SignedKey",
       [](CertSpec& s) { s.extensions = fixedExtensions({{kExtensionOid, FromHex("0403010203"), true}}); },
       "not a DER sequence"},
      {"host key is not a key",
       [](CertSpec& s) {
         // The extension itself is a proper SignedKey here, so decoding gets past the DER layer
         // and must fail on the host key's own bytes.
         s.extensions =
             fixedExtensions({{kExtensionOid, EncodeSignedKey(SignedKey{FromHex("0801"), FromHex("00")}), true}});
       },
       "host key"},
      {"self-signature broken", [](CertSpec& s) { s.breakSelfSignature = true; }, "self-signature"},
      {"issued by another name", [](CertSpec& s) { s.issuer = "O=someone else"; }, "not self-issued"},
      {"unique id present", [](CertSpec& s) { s.uniqueId = true; }, "unique id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertSpec spec = defaults();
    c.change(spec);
    const Bytes certificate = buildCertificate(spec);
    auto verified = VerifyCertificate(certificate, now);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(verified) << verified.error().message;
      EXPECT_EQ(verified->peer, PeerId::FromPublicKey(host.key));
    } else {
      ASSERT_FALSE(verified);
      // Checks that the refusal names the fault that was planted. Some rows allow two wordings,
      // because GnuTLS may refuse the certificate during parsing before our own check runs.
      EXPECT_TRUE(mentionsOneOf(verified.error().message, c.error)) << verified.error().message;
    }
  }
}

TEST(TlsCertificate, RefusesChainsOfOtherThanOneAndMalformedBytes) {
  const auto now = Clock::now();
  const auto certificate = Certificate::Create(SeededKey(5)).value();
  const Bytes good(certificate->Der().begin(), certificate->Der().end());
  const std::vector<ByteView> one = {good};
  const std::vector<ByteView> two = {good, good};
  // The same good certificate passes alone and fails when sent twice, so it is the count that is
  // refused and not the contents.
  EXPECT_TRUE(VerifyChain(one, now));
  EXPECT_FALSE(VerifyChain(two, now));
  EXPECT_FALSE(VerifyChain({}, now));

  const Bytes garbage = RandomBytes(600, 42);
  // Each of these keeps the good certificate's bytes and alters the end: one byte too many, one
  // too few, or padded with zeros to one byte over the size limit.
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes huge = good;
  huge.resize(kMaxCertificateBytes + 1);
  for (const Bytes& bad : {garbage, trailing, truncated, huge, Bytes{}, FromHex("3000")}) {
    // Prints at most the first eight bytes, enough to tell the inputs apart without dumping a
    // whole certificate into the log.
    EXPECT_FALSE(VerifyCertificate(bad, now)) << test::ToHex(ByteView(bad).first(std::min<std::size_t>(bad.size(), 8)));
  }
}

TEST(TlsSignedKey, DecodesOnlyStrictDer) {
  const SignedKey key{FromHex("0801122001"), FromHex("aabb")};
  const Bytes encoded = EncodeSignedKey(key);
  // The outer length adds up the two fields with their two-byte headers: (2 + 5) + (2 + 2) = 11,
  // or 0x0b.
  EXPECT_EQ(test::ToHex(encoded),
            "300b04050801122001"
            "0402aabb");
  auto decoded = DecodeSignedKey(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->publicKey, key.publicKey);
  EXPECT_EQ(decoded->signature, key.signature);

  // Long lengths encode minimally and decode.
  const SignedKey large{Bytes(300, 1), Bytes(200, 2)};
  auto roundTrip = DecodeSignedKey(EncodeSignedKey(large));
  ASSERT_TRUE(roundTrip);
  EXPECT_EQ(roundTrip->publicKey, large.publicKey);
  EXPECT_EQ(roundTrip->signature, large.signature);

  // Variations on the valid encoding above, each with the defect named beside it. A lenient reader
  // would accept several of them, which would let one key and signature be written in more than
  // one way.
  for (const char* bad : {
           "",
           "300b04050801122001"
           "0402aabb"
           "00",  // trailing byte
           "300c04050801122001"
           "0402aabb",  // length beyond the input
           "308"
           "00b04050801122001"
           "0402aabb",                        // long form for a short length
           "3080040508011220010402aabb0000",  // indefinite length
           "300b24050801122001"
           "0402aabb",  // constructed octet string
           "300e04050801122001"
           "0402aabb"
           "0401ff",              // a third field
           "300704050801122001",  // one field
           "30060400"
           "0402aabb",  // empty key
           "300b02050801122001"
           "0402aabb",  // an integer, not octets
           "310b04050801122001"
           "0402aabb",  // a set
       }) {
    EXPECT_FALSE(DecodeSignedKey(FromHex(bad))) << bad;
  }
  // The key alone already fills the size limit, so with the headers and the second field the
  // encoding is over it.
  EXPECT_FALSE(DecodeSignedKey(EncodeSignedKey(SignedKey{Bytes(kMaxSignedKeyBytes, 1), Bytes(1, 1)})));
}

// ---- raw GnuTLS sessions, pumped in memory ----------------------------------------

// One end of an in-memory link between two sessions.
struct Endpoint {
  gnutls_session_t session = nullptr;
  // Bytes are appended here by the peer's push, and taken marks how far this side has read. The
  // unread part runs from taken to the end; consumed bytes are not erased.
  Bytes inbox;
  std::size_t taken = 0;
  Endpoint* peer = nullptr;
};

ssize_t pumpPush(gnutls_transport_ptr_t ptr, const void* data, std::size_t size) {
  auto* self = static_cast<Endpoint*>(ptr);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Writing goes straight into the other side's inbox and takes everything, so a push cannot
  // block. Both peer pointers must be set before the first handshake step, which pump() does.
  self->peer->inbox.insert(self->peer->inbox.end(), bytes, bytes + size);
  return static_cast<ssize_t>(size);
}

ssize_t pumpPull(gnutls_transport_ptr_t ptr, void* data, std::size_t size) {
  auto* self = static_cast<Endpoint*>(ptr);
  const std::size_t n = std::min(size, self->inbox.size() - self->taken);
  if (n == 0) {
    // An empty inbox is reported as "try again", which makes gnutls_handshake return
    // GNUTLS_E_AGAIN so the other side can have a turn. Returning 0 would mean that the connection
    // had ended.
    gnutls_transport_set_errno(self->session, EAGAIN);
    return -1;
  }
  std::memcpy(data, self->inbox.data() + self->taken, n);
  self->taken += n;
  return static_cast<ssize_t>(n);
}

int pumpWait(gnutls_transport_ptr_t ptr, unsigned) {
  auto* self = static_cast<Endpoint*>(ptr);
  // GnuTLS asks this before reading with a timeout. The answer comes at once and ignores the
  // timeout, since new bytes can arrive only after the other session has been stepped.
  return self->inbox.size() > self->taken ? 1 : 0;
}

struct RawSession {
  Endpoint end;
  std::unique_ptr<SessionVerifier> verifier;
  // Starts as "try again" so that Busy() is true and pump() takes the first step.
  int result = GNUTLS_E_AGAIN;

  RawSession(Role role, std::shared_ptr<const Certificate> ours, std::optional<PeerId> expected) {
    gnutls_init(&end.session, (role == Role::Client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NONBLOCK);
    // GnuTLS keeps the address of end, so a RawSession has to stay where it was built. It cannot
    // be copied or moved: its unique_ptr rules out copying, and its own destructor rules out an
    // implicit move.
    gnutls_transport_set_ptr(end.session, &end);
    gnutls_transport_set_push_function(end.session, pumpPush);
    gnutls_transport_set_pull_function(end.session, pumpPull);
    gnutls_transport_set_pull_timeout_function(end.session, pumpWait);
    verifier = ConfigureSession(end.session, role, std::move(ours), std::move(expected)).value();
  }
  ~RawSession() { gnutls_deinit(end.session); }  // before the verifier goes

  bool Busy() const { return result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED; }
  std::string Alpn() const {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(end.session, &selected) != 0) return "";
    return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
  }
};

// Steps both handshakes until neither can go on.
void pump(RawSession& client, RawSession& server) {
  client.end.peer = &server.end;
  server.end.peer = &client.end;
  // The bound on rounds ends the loop when one side waits for bytes that will not come. That side
  // keeps GNUTLS_E_AGAIN, which is negative too, so the "less than 0" checks treat it as not
  // having finished.
  for (int round = 0; round < 50 && (client.Busy() || server.Busy()); ++round) {
    for (RawSession* side : {&client, &server}) {
      if (side->Busy()) side->result = gnutls_handshake(side->end.session);
    }
  }
}

// Certificates a server sends as they are, found through the session pointer.
struct ServedChain {
  // Owned by this object and lent to GnuTLS by Retrieve, so a ServedChain must outlive the
  // sessions that use it and must not gain certificates once a handshake has begun, as adding may
  // move the array.
  std::vector<gnutls_pcert_st> certificates;
  gnutls_privkey_t key = nullptr;

  ServedChain() = default;
  ServedChain(const ServedChain&) = delete;
  ServedChain& operator=(const ServedChain&) = delete;
  ~ServedChain() {
    for (auto& c : certificates) gnutls_pcert_deinit(&c);
    gnutls_privkey_deinit(key);
  }
  void Add(ByteView der) {
    const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    certificates.emplace_back();
    EXPECT_EQ(gnutls_pcert_import_x509_raw(&certificates.back(), &datum, GNUTLS_X509_FMT_DER, 0), 0);
  }
  static int Retrieve(gnutls_session_t session, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
                      gnutls_pcert_st** list, unsigned* length, gnutls_privkey_t* key) {
    // The session pointer must have been set to the ServedChain with gnutls_session_set_ptr before
    // the handshake. The callback has no other way to find it.
    auto* self = static_cast<ServedChain*>(gnutls_session_get_ptr(session));
    *list = self->certificates.data();
    *length = static_cast<unsigned>(self->certificates.size());
    *key = self->key;
    return 0;
  }
};

gnutls_datum_t alpnDatum(const char* protocol) {
  // Points at the caller's characters without copying them, and leaves out the terminating zero,
  // as ALPN names are sent by length.
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(protocol)),
                        static_cast<unsigned>(std::strlen(protocol))};
}

TEST(TlsSession, RulesOfTheHandshake) {
  const PrivateKey clientKey = SeededKey(11);
  const PrivateKey serverKey = SeededKey(12);
  auto clientCert = CertificateFor(clientKey).value();
  auto serverCert = CertificateFor(serverKey).value();
  gnutls_certificate_credentials_t empty = nullptr;
  // Credentials with no certificate loaded; a client using them has none to present when the
  // server asks.
  gnutls_certificate_allocate_credentials(&empty);
  // Two certificates on the wire: GnuTLS prunes configured chains it does
  // not like, so they are handed over by a retrieve callback instead.
  GnutlsKey leafKey;
  CertSpec leafSpec;
  leafSpec.extensions = withLibp2p(SignerFor(serverKey));
  // The leaf is a valid libp2p certificate for the server's identity, so the number of
  // certificates is the one thing left to object to. It is built around leafKey because the server
  // must prove possession of that key in the handshake.
  const Bytes leafDer = buildCertificate(leafSpec, leafKey);
  const auto other = Certificate::Create(SeededKey(13)).value();
  ServedChain served;
  served.Add(leafDer);
  served.Add(other->Der());
  gnutls_privkey_init(&served.key);
  // The imported key refers to leafKey without copying it. leafKey is declared before served and
  // so is destroyed after it.
  gnutls_privkey_import_x509(served.key, leafKey.key, 0);
  gnutls_certificate_credentials_t twoCertificates = nullptr;
  gnutls_certificate_allocate_credentials(&twoCertificates);
  gnutls_certificate_set_retrieve_function2(twoCertificates, &ServedChain::Retrieve);

  // The side that has to turn the handshake down. This decides which session's result and verifier
  // are examined below.
  enum class Refuses { Nobody, Client, Server };
  const struct {
    const char* name;
    std::function<void(gnutls_session_t client, gnutls_session_t server)> change;
    std::optional<PeerId> expected;
    Refuses refuses;
    const char* why;  // in the refusing side's verifier, when it refused in its hook
  } cases[] = {
      {"both speak libp2p", [](gnutls_session_t, gnutls_session_t) {}, peerOf(serverKey), Refuses::Nobody, ""},
      {"client lists a muxer first",
       [](gnutls_session_t client, gnutls_session_t) {
         // The muxer comes first in the offer, yet both ends must settle on "libp2p", as checked
         // below. The order in which a client lists protocols may not matter.
         const gnutls_datum_t offer[] = {alpnDatum(kYamux), alpnDatum("libp2p")};
         gnutls_alpn_set_protocols(client, offer, 2, 0);
       },
       std::nullopt, Refuses::Nobody, ""},
      {"client offers only a muxer",
       [](gnutls_session_t client, gnutls_session_t) {
         const gnutls_datum_t offer = alpnDatum(kYamux);
         gnutls_alpn_set_protocols(client, &offer, 1, 0);
       },
       std::nullopt, Refuses::Server, ""},
      {"server answers no protocol",
       [](gnutls_session_t, gnutls_session_t server) {
         // A server with just another protocol to offer has nothing in common with the client, so
         // it names none in its answer. The client then has to notice the missing choice itself.
         const gnutls_datum_t offer = alpnDatum("h2");
         gnutls_alpn_set_protocols(server, &offer, 1, 0);
       },
       std::nullopt, Refuses::Client, "application protocol"},
      {"client sends no certificate",
       [&](gnutls_session_t client, gnutls_session_t) {
         gnutls_credentials_set(client, GNUTLS_CRD_CERTIFICATE, empty);
       },
       std::nullopt, Refuses::Server, ""},
      {"server sends two certificates",
       [&](gnutls_session_t, gnutls_session_t server) {
         gnutls_credentials_set(server, GNUTLS_CRD_CERTIFICATE, twoCertificates);
         gnutls_session_set_ptr(server, &served);
       },
       std::nullopt, Refuses::Client, "expected one certificate, got 2"},
      {"client expects another peer", [](gnutls_session_t, gnutls_session_t) {}, peerOf(SeededKey(99)), Refuses::Client,
       "not the expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSession client(Role::Client, clientCert, c.expected);
    RawSession server(Role::Server, serverCert, std::nullopt);
    // Applied after ConfigureSession has run in both constructors, so the change overrides what it
    // set up. Done earlier, it would be overwritten.
    c.change(client.end.session, server.end.session);
    pump(client, server);
    switch (c.refuses) {
      case Refuses::Nobody:
        ASSERT_EQ(client.result, 0) << gnutls_strerror(client.result);
        ASSERT_EQ(server.result, 0) << gnutls_strerror(server.result);
        EXPECT_EQ(client.Alpn(), "libp2p");
        EXPECT_EQ(server.Alpn(), "libp2p");
        // Remote() is set once the certificate has been accepted, so each end must have identified
        // the other. In the refusal cases below it has to be empty.
        ASSERT_TRUE(client.verifier->Remote());
        ASSERT_TRUE(server.verifier->Remote());
        EXPECT_EQ(client.verifier->Remote()->peer, peerOf(serverKey));
        EXPECT_EQ(server.verifier->Remote()->peer, peerOf(clientKey));
        break;
      case Refuses::Client:
        EXPECT_LT(client.result, 0);
        // The client refuses before it completes its part of the handshake, so the server cannot
        // finish either.
        EXPECT_LT(server.result, 0);
        EXPECT_FALSE(client.verifier->Remote());
        EXPECT_NE(client.verifier->Failure().find(c.why), std::string::npos) << client.verifier->Failure();
        break;
      case Refuses::Server:
        // The client's result is not checked here. It may already have finished by the time the
        // server examines its certificate, as ServerRefusesAnExpiredClientAfterTheClientFinished
        // shows.
        EXPECT_LT(server.result, 0) << gnutls_strerror(server.result);
        EXPECT_FALSE(server.verifier->Remote());
        EXPECT_NE(server.verifier->Failure().find(c.why), std::string::npos) << server.verifier->Failure();
        break;
    }
  }
  // Sessions refer to their credentials without owning them. Those of each round were destroyed at
  // the end of the loop body, so the credentials can be released now.
  gnutls_certificate_free_credentials(empty);
  gnutls_certificate_free_credentials(twoCertificates);
}

// ---- handshakes over byte streams --------------------------------------------------

// Reads in pieces that are not a multiple of anything TLS uses.
constexpr std::size_t kReadBufferBytes = 7000;

// Writes data, then half-closes.
asio::awaitable<ErrorCode> writeAndClose(ByteStream& stream, const Bytes& data) {
  const ErrorCode written = co_await stream.Write(asio::buffer(data));
  // On a failed write the error is returned and the half-close is skipped, so the caller sees the
  // first thing that went wrong.
  if (written) co_return written;
  co_return co_await stream.CloseWrite();
}

// Writes data and half-closes, then reads everything the other side sends.
asio::awaitable<ReadOutcome> sendThenReceive(ByteStream& stream, const Bytes& data) {
  const ErrorCode ec = co_await writeAndClose(stream, data);
  if (ec) co_return ReadOutcome{Bytes{}, ec};
  // Reading starts after the write has completed. That suits short messages; two sides sending
  // more than the link can buffer in this way would wait for each other.
  co_return co_await ReadUntilError(stream, kReadBufferBytes);
}

enum class Link { Memory, Tcp };

std::pair<ByteStreamPtr, ByteStreamPtr> connect(asio::io_context& io, Link link) {
  // In both variants the first stream is the dialer's end and the second the listener's.
  if (link == Link::Memory) return net::MakeMemoryPipe(io.get_executor());
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket client(io);
  // A blocking connect before accept works on a single thread because the system completes the
  // connection in the listening queue; accept then just picks it up.
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  return {std::make_unique<net::TcpStream>(std::move(client)), std::make_unique<net::TcpStream>(std::move(server))};
}

// Our dialer and our listener over one link, run until both handshakes end;
// the connections stay on io for what the test does next.
struct Handshake {
  // Declared before the results so that it is destroyed after them: the streams held in outbound
  // and inbound are built on this io_context.
  asio::io_context io;
  // Two layers: an empty optional means the coroutine did not end in time, and a Result without a
  // value means the handshake ended with an error. Tests check them in that order.
  std::optional<Result<SecureConn>> outbound, inbound;

  // dialer: a host key, or a certificate to present as it is.
  template <class Identity>
  Handshake(Link link, Identity dialer, const PeerId& expected, const PrivateKey& listener) {
    auto [dialerEnd, listenerEnd] = connect(io, link);
    Start(io, tls::SecureOutbound(std::move(dialerEnd), std::move(dialer), expected), outbound);
    Start(io, tls::SecureInbound(std::move(listenerEnd), listener), inbound);
    io.run_for(kRunLimit);
  }
  // May be called only once a test has asserted that the handshake succeeded, since both layers
  // are dereferenced without a check.
  ByteStream& Dialer() { return *(*outbound)->stream; }
  ByteStream& Listener() { return *(*inbound)->stream; }
};

class TlsHandshake : public ::testing::TestWithParam<Link> {};

TEST_P(TlsHandshake, ProvesBothPeersAndCarriesDataBothWays) {
  const PrivateKey dialer = SeededKey(21);
  const PrivateKey listener = SeededKey(22);
  Handshake h(GetParam(), dialer, peerOf(listener), listener);
  ASSERT_TRUE(h.outbound && h.inbound);
  ASSERT_TRUE(*h.outbound) << h.outbound->error().message;
  ASSERT_TRUE(*h.inbound) << h.inbound->error().message;
  EXPECT_EQ((*h.outbound)->remotePeer, peerOf(listener));
  EXPECT_EQ((*h.outbound)->remoteKey, listener.Public());
  EXPECT_EQ((*h.inbound)->remotePeer, peerOf(dialer));
  // TLS itself settles no muxer; that is negotiated on the secured stream afterwards, so there is
  // nothing to report here.
  EXPECT_TRUE((*h.outbound)->remoteMuxers.empty());

  // Both ways at once, each side reading while it writes: many write batches
  // and records, more than the memory pipe holds, ended by half-closes.
  const Bytes fromDialer = RandomBytes(3 * 1024 * 1024 + 17, 1);
  const Bytes fromListener = RandomBytes(2 * 1024 * 1024 + 5, 2);
  std::optional<ReadOutcome> dialerGot, listenerGot;
  std::optional<ErrorCode> dialerSent, listenerSent;
  // After the first run_for ran out of work the io_context counts as stopped. Without restart()
  // the second run_for would return at once and the optionals would stay empty.
  h.io.restart();
  // Four separate coroutines, so neither side has to finish writing before it reads. Written one
  // after the other, both ends could fill the pipe and wait for the other to drain it.
  Start(h.io, writeAndClose(h.Dialer(), fromDialer), dialerSent);
  Start(h.io, ReadUntilError(h.Dialer(), kReadBufferBytes), dialerGot);
  Start(h.io, writeAndClose(h.Listener(), fromListener), listenerSent);
  Start(h.io, ReadUntilError(h.Listener(), kReadBufferBytes), listenerGot);
  h.io.run_for(kRunLimit);
  ASSERT_TRUE(dialerSent && listenerSent && dialerGot && listenerGot);
  EXPECT_FALSE(*dialerSent) << dialerSent->message();
  EXPECT_FALSE(*listenerSent) << listenerSent->message();
  // The end must arrive as eof, the result of the other side's half-close. Another error here
  // would mean that the stream was cut and not closed.
  EXPECT_EQ(listenerGot->error, asio::error::eof);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
  EXPECT_TRUE(listenerGot->data == fromDialer);
  EXPECT_EQ(dialerGot->error, asio::error::eof);
  EXPECT_TRUE(dialerGot->data == fromListener);
}

TEST_P(TlsHandshake, RefusesAWrongExpectedPeer) {
  // The dialer expects the peer of key 25 but reaches a listener that proves key 24. The
  // listener's certificate is valid in itself, so the identity check is what fails.
  Handshake h(GetParam(), SeededKey(23), peerOf(SeededKey(25)), SeededKey(24));
  ASSERT_TRUE(h.outbound && h.inbound);
  ASSERT_FALSE(*h.outbound);
  EXPECT_NE(h.outbound->error().message.find("not the expected"), std::string::npos) << h.outbound->error().message;
  // Over TCP our alert arrives first; a memory pipe drops it with the reset.
  ASSERT_FALSE(*h.inbound);
  EXPECT_TRUE(mentionsOneOf(h.inbound->error().message, "Certificate is bad|reset")) << h.inbound->error().message;
}

// Runs each TlsHandshake test once over each link; the function supplies the readable suffix in
// the test name.
INSTANTIATE_TEST_SUITE_P(Links, TlsHandshake, ::testing::Values(Link::Memory, Link::Tcp),
                         [](const auto& info) { return info.param == Link::Memory ? "Memory" : "Tcp"; });

TEST(TlsHandshakeFailures, ServerRefusesAnExpiredClientAfterTheClientFinished) {
  const auto now = Clock::now();
  // The validity ended 24 hours ago. Passing the finished certificate to Handshake presents it
  // unchanged, where passing a host key would leave the choice of certificate to the library.
  const auto stale = certificateOf(SeededKey(26), Validity{now - std::chrono::hours(48), now - std::chrono::hours(24)});
  Handshake h(Link::Memory, stale, peerOf(SeededKey(27)), SeededKey(27));
  ASSERT_TRUE(h.outbound && h.inbound);
  ASSERT_FALSE(*h.inbound);
  EXPECT_NE(h.inbound->error().message.find("expired"), std::string::npos) << h.inbound->error().message;
  // The client saw its handshake end; the refusal reaches it on reading.
  ASSERT_TRUE(*h.outbound) << h.outbound->error().message;
  std::optional<ReadOutcome> got;
  h.io.restart();
  Start(h.io, ReadUntilError(h.Dialer(), kReadBufferBytes), got);
  h.io.run_for(kRunLimit);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->data.empty());
  // The dialer gets no data and an error other than eof, so a refused client cannot mistake the
  // refusal for a connection that was closed in good order.
  EXPECT_TRUE(got->error);
  EXPECT_NE(got->error, asio::error::eof);
}

// A peer that sends anything but TLS costs a failed handshake, nothing more.
TEST(TlsHandshakeFailures, GarbageEndsTheHandshakeCleanly) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"random bytes", RandomBytes(2000, 7)},
      {"multistream text", test::ToBytes("\x13/multistream/1.0.0\n")},
      {"a record cut short", FromHex("16030100ff0102")},
      {"a record beyond the size limit", FromHex("1603034801")},
      {"nothing at all", Bytes{}},
  };
  for (const auto& c : cases) {
    // Both roles are tried because they read different things first: a client has sent its hello
    // and awaits a reply, whereas a server waits for a hello.
    for (Role victim : {Role::Client, Role::Server}) {
      SCOPED_TRACE(std::string(c.name) + (victim == Role::Client ? " to a client" : " to a server"));
      asio::io_context io;
      auto [ours, theirs] = net::MakeMemoryPipe(io.get_executor());
      std::optional<Result<SecureConn>> result;
      if (victim == Role::Client) {
        Start(io, tls::SecureOutbound(std::move(ours), SeededKey(31), std::nullopt), result);
      } else {
        Start(io, tls::SecureInbound(std::move(ours), SeededKey(31)), result);
      }
      std::optional<ReadOutcome> peerSaw;
      // Sends the bytes and half-closes, so an incomplete record is followed by the end of the
      // stream and our side is not left waiting for the rest. With no bytes at all, the half-close
      // is the whole input.
      Start(io, sendThenReceive(*theirs, c.bytes), peerSaw);
      io.run_for(kRunLimit);
      // Two separate demands: the handshake must have ended within the time limit, and it must
      // have ended in failure.
      ASSERT_TRUE(result);
      EXPECT_FALSE(*result);
      // Our side reset the stream: the garbage peer's read ends.
      ASSERT_TRUE(peerSaw);
      EXPECT_TRUE(peerSaw->error);
    }
  }
}

// ---- security negotiation in the upgrader -----------------------------------------

const std::vector<std::string> kTlsOnly = {kProtocolId};
// Noise stands first, which OurDialerPrefersNoiseAndFallsBackToTls relies on: it expects the
// agreed protocol to be the front entry of the listener's list.
const std::vector<std::string> kNoiseAndTls = {kNoiseProtocolId, kProtocolId};
const std::vector<std::string> kYamuxOnly = {kYamux};

// A listener that accepts only the given security protocols, then yamux;
// returns what it agreed to and keeps the secured stream in kept.
asio::awaitable<std::string> handRolledListener(ByteStreamPtr raw, PrivateKey identity,
                                                const std::vector<std::string>& accepted, ByteStreamPtr& kept) {
  // Captures accepted by reference, and the coroutine itself received it by reference, so the list
  // must outlive the whole exchange. The tests pass constants at namespace scope.
  std::function<bool(std::string_view)> supports = [&accepted](std::string_view p) {
    return std::find(accepted.begin(), accepted.end(), p) != accepted.end();
  };
  auto security = co_await net::Negotiate(*raw, supports);
  if (!security) co_return "no security: " + security.error().message;
  std::optional<Result<SecureConn>> secure;
  if (*security == kProtocolId) {
    secure.emplace(co_await tls::SecureInbound(std::move(raw), identity));
  } else {
    NoiseOptions options;
    // With Noise the muxers are offered inside the handshake, through the options. That is why the
    // TLS branch below has a separate muxer negotiation and the Noise branch has none.
    options.muxers = kYamuxOnly;
    secure.emplace(co_await crypto::SecureInbound(std::move(raw), identity, options));
  }
  if (!*secure) co_return "handshake: " + (*secure).error().message;
  std::function<bool(std::string_view)> yamux = [](std::string_view p) { return p == kYamux; };
  if (*security == kProtocolId) {
    auto muxer = co_await net::Negotiate(*(*secure)->stream, yamux);
    if (!muxer) co_return "no muxer: " + muxer.error().message;
  }
  // Handing the stream out keeps it open after this coroutine returns. Otherwise it would be
  // destroyed here, possibly while our upgrader at the other end is still finishing.
  kept = std::move((*secure)->stream);
  co_return *security;
}

// A dialer that proposes TLS alone, then yamux; returns the proven peer.
asio::awaitable<std::string> tlsOnlyDialer(ByteStreamPtr raw, PrivateKey identity, PeerId expected,
                                           ByteStreamPtr& kept) {
  // Security is chosen in plain text on the raw stream and the muxer later on the secured one, so
  // raw must not be touched again after it has been moved into SecureOutbound.
  auto security = co_await net::SelectOneOf(*raw, kTlsOnly);
  if (!security) co_return "no security: " + security.error().message;
  auto secure = co_await tls::SecureOutbound(std::move(raw), identity, expected);
  if (!secure) co_return "handshake: " + secure.error().message;
  // This second negotiation runs through the encrypted stream, as the counterpart of our
  // listener's muxer step.
  auto muxer = co_await net::SelectOneOf(*secure->stream, kYamuxOnly);
  if (!muxer) co_return "no muxer: " + muxer.error().message;
  kept = std::move(secure->stream);
  co_return secure->remotePeer.ToBase58();
}

enum class Ours { Dialer, Listener };

// Our upgrader and a hand-rolled peer on the two ends of a memory pipe, run
// until both end. peer(raw, kept) is the hand-rolled side.
struct Negotiation {
  // Declared before io and so destroyed after it; coroutines still held by io cannot outlast the
  // config they were started with.
  const mux::YamuxConfig config;
  asio::io_context io;
  ByteStreamPtr kept;  // the hand-rolled peer's secured stream
  std::optional<Result<net::UpgradedConn>> ours;
  std::optional<std::string> theirs;  // what the hand-rolled peer returned

  template <class Peer>
  Negotiation(Ours side, const PrivateKey& dialer, const PrivateKey& listener, Peer peer) {
    auto [dialerEnd, listenerEnd] = net::MakeMemoryPipe(io.get_executor());
    // side says which end our upgrader takes; the hand-rolled peer gets the other. Our dialer is
    // told to expect the listener's identity, while the inbound side has no expectation to pass.
    if (side == Ours::Dialer) {
      Start(io, net::UpgradeOutbound(std::move(dialerEnd), dialer, peerOf(listener), config), ours);
      Start(io, peer(std::move(listenerEnd), kept), theirs);
    } else {
      Start(io, peer(std::move(dialerEnd), kept), theirs);
      Start(io, net::UpgradeInbound(std::move(listenerEnd), listener, config), ours);
    }
    io.run_for(std::chrono::seconds(5));
  }
};

TEST(TlsNegotiation, OurDialerPrefersNoiseAndFallsBackToTls) {
  const struct {
    const char* name;
    const std::vector<std::string>& listenerTakes;
  } cases[] = {{"listener with both", kNoiseAndTls}, {"listener with TLS only", kTlsOnly}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PrivateKey dialer = SeededKey(41);
    const PrivateKey listener = SeededKey(42);
    Negotiation n(Ours::Dialer, dialer, listener, [&](ByteStreamPtr raw, ByteStreamPtr& kept) {
      // The lambda is an ordinary function that returns the coroutine, so its reference captures
      // are used during the call alone. The identity is copied into the coroutine, and
      // listenerTakes refers to a constant that outlives it.
      return handRolledListener(std::move(raw), listener, c.listenerTakes, kept);
    });
    ASSERT_TRUE(n.theirs && n.ours);
    // For the listener with both this is Noise, so our dialer must propose Noise first. For the
    // TLS-only listener it is TLS, so the dialer must go on to its next proposal after being
    // turned down.
    EXPECT_EQ(*n.theirs, c.listenerTakes.front());
    ASSERT_TRUE(*n.ours) << n.ours->error().message;
    EXPECT_EQ((*n.ours)->remote, peerOf(listener));
  }
}

TEST(TlsNegotiation, OurListenerTakesTls) {
  const PrivateKey dialer = SeededKey(43);
  const PrivateKey listener = SeededKey(44);
  Negotiation n(Ours::Listener, dialer, listener, [&](ByteStreamPtr raw, ByteStreamPtr& kept) {
    return tlsOnlyDialer(std::move(raw), dialer, peerOf(listener), kept);
  });
  ASSERT_TRUE(n.theirs && n.ours);
  // The hand-rolled dialer returns the peer it proved, or a text saying which step failed, so a
  // mismatch shows directly where the exchange stopped.
  EXPECT_EQ(*n.theirs, peerOf(listener).ToBase58());
  ASSERT_TRUE(*n.ours) << n.ours->error().message;
  // The dialer's identity was not given to our listener beforehand; it comes from the certificate
  // presented in the handshake.
  EXPECT_EQ((*n.ours)->remote, peerOf(dialer));
}

}  // namespace
}  // namespace p2p::crypto::tls
