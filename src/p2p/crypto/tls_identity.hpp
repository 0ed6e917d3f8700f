#pragma once
// The libp2p side of TLS 1.3, without any I/O: the self-signed certificate
// that carries our host key, the checks of a peer's certificate, and the
// preparation of a GnuTLS session (ours over TCP, or one that a QUIC stack
// drives).
//
// The certificate's own key is a fresh Ed25519 key that has nothing to do
// with the host key. The host key signs "libp2p-tls-handshake:" followed by
// the certificate's SubjectPublicKeyInfo, and the certificate carries that
// host key and signature in an extension, so any host key type works and the
// TLS stack only ever sees an ordinary Ed25519 certificate.
#include <gnutls/gnutls.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "p2p/crypto/keys.hpp"
#include "p2p/error.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace p2p::crypto::tls {

using Clock = std::chrono::system_clock;

inline constexpr const char* kProtocolId = "/tls/1.0.0";
// The one application protocol we speak and choose. A client may list muxers
// before it; we still choose this and negotiate the muxer afterwards.
inline constexpr std::string_view kAlpnProtocol = "libp2p";
inline constexpr const char* kExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";

// Bounds on what a peer can make us parse. An RSA host key of 8192 bits and
// its signature fit in the extension with room to spare.
inline constexpr std::size_t kMaxCertificateBytes = 16 * 1024;
inline constexpr std::size_t kMaxSignedKeyBytes = 8 * 1024;

// The extension's content: SEQUENCE { publicKey OCTET STRING, signature OCTET STRING },
// publicKey being the host key in its protobuf encoding.
struct SignedKey {
  Bytes publicKey;
  Bytes signature;
};

Bytes EncodeSignedKey(const SignedKey& signedKey);
// Strict DER: definite minimal lengths, primitive octet strings, both fields
// non-empty and within bounds, nothing before, between or after.
Result<SignedKey> DecodeSignedKey(ByteView der);

// Who signs the extension: the host key and a way to sign with it. Any key
// type our PublicKey can verify may sign.
struct HostSigner {
  PublicKey key;
  std::function<Bytes(ByteView)> sign;
};
HostSigner SignerFor(const PrivateKey& host);

struct Validity {
  Clock::time_point notBefore;
  Clock::time_point notAfter;
};
// Back-dated by a day, so a peer whose clock lags ours (a home machine whose
// clock keeps local time, say) still takes it, and good for a year.
Validity DefaultValidity(Clock::time_point now);

// Our certificate, its key, and the GnuTLS credentials holding both.
// Immutable once made; one instance serves any number of sessions at once.
class Certificate {
 public:
  static Result<std::shared_ptr<const Certificate>> Create(const HostSigner& signer, Validity validity);
  static Result<std::shared_ptr<const Certificate>> Create(const PrivateKey& host);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  ByteView Der() const { return der_; }
  const PeerId& Peer() const { return peer_; }
  Clock::time_point NotAfter() const { return notAfter_; }
  gnutls_certificate_credentials_t Credentials() const { return credentials_; }

 private:
  Certificate(Bytes der, PeerId peer, Clock::time_point notAfter, gnutls_certificate_credentials_t credentials);
  Bytes der_;
  PeerId peer_;
  Clock::time_point notAfter_;
  gnutls_certificate_credentials_t credentials_;
};

// The certificate this process uses for host: made once per host key and
// made again before it expires. Safe from any thread.
Result<std::shared_ptr<const Certificate>> CertificateFor(const PrivateKey& host);

// A peer as its certificate proved it.
struct VerifiedPeer {
  PeerId peer;
  PublicKey key;
};

// One certificate: self-issued with a valid self-signature, version 3, valid
// at now, no unique ids, the libp2p extension exactly once (critical or not),
// no other critical extension we do not know, and the extension's signature
// made by the host key it carries over this certificate's public key.
Result<VerifiedPeer> VerifyCertificate(ByteView der, Clock::time_point now);
// A peer's whole chain, which must be that one certificate alone.
Result<VerifiedPeer> VerifyChain(std::span<const ByteView> chain, Clock::time_point now);

enum class Role { Client, Server };

// gnutls_init's flags for our sessions, over TCP or QUIC. No session
// tickets: nothing resumes a session. A client offers a key share for
// X25519 alone, which every libp2p stack takes; GnuTLS would add one for
// P-256, a key generation that costs more than the X25519 exchange itself.
unsigned SessionFlags(Role role);

class SessionVerifier;

// Prepares a session made by gnutls_init for libp2p: TLS 1.3 only (without
// the middlebox compatibility mode, which QUIC forbids), our certificate as
// its credentials, the peer's certificate required in both roles, ALPN
// "libp2p", no server name, and a verify hook that checks the peer's chain
// with VerifyChain, refuses a peer other than expected (when given) and any
// ALPN outcome but "libp2p", and records the peer in the returned verifier.
// A hook failure fails the handshake with GNUTLS_E_CERTIFICATE_ERROR.
//
// It sets the priorities, credentials, certificate request, ALPN, maximum
// handshake message size and the session's verify function, and nothing
// else: the transport, the session pointer (gnutls_session_set_ptr) and the
// record functions stay free for the caller, so a QUIC stack may install its
// own afterwards.
//
// The caller keeps the session and the returned verifier together and calls
// gnutls_deinit before dropping the verifier: the verifier holds the
// certificate whose credentials the session points at, and the hook finds
// the verifier through the session.
Result<std::unique_ptr<SessionVerifier>> ConfigureSession(gnutls_session_t session, Role role,
                                                          std::shared_ptr<const Certificate> certificate,
                                                          std::optional<PeerId> expected);

// One session's peer check, as the verify hook left it.
class SessionVerifier {
 public:
  ~SessionVerifier();
  SessionVerifier(const SessionVerifier&) = delete;
  SessionVerifier& operator=(const SessionVerifier&) = delete;

  // Set once the hook accepted the peer.
  const std::optional<VerifiedPeer>& Remote() const { return remote_; }
  // Why the hook refused the peer; empty while it has not.
  const std::string& Failure() const { return failure_; }

 private:
  friend Result<std::unique_ptr<SessionVerifier>> ConfigureSession(gnutls_session_t, Role,
                                                                   std::shared_ptr<const Certificate>,
                                                                   std::optional<PeerId>);
  SessionVerifier(gnutls_session_t session, std::shared_ptr<const Certificate> certificate,
                  std::optional<PeerId> expected);
  static int hook(gnutls_session_t session);
  bool check();
  gnutls_session_t session_;
  std::shared_ptr<const Certificate> certificate_;
  std::optional<PeerId> expected_;
  std::optional<VerifiedPeer> remote_;
  std::string failure_;
};

}  // namespace p2p::crypto::tls
