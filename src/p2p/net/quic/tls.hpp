#pragma once
// The TLS side of a QUIC connection: a GnuTLS session carrying our libp2p
// certificate, the check of the peer's, and ALPN "libp2p", which ngtcp2's
// crypto helper then drives.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>

#include "p2p/crypto/tls_identity.hpp"
#include "p2p/error.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace p2p::net::quic {

struct TlsSession {
  TlsSession() = default;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession() { Reset(); }
  // The session goes before the verifier it refers to.
  void Reset();

  // The peer the handshake proved, once it has.
  const std::optional<crypto::tls::VerifiedPeer>& Remote() const;

  gnutls_session_t session = nullptr;
  std::unique_ptr<crypto::tls::SessionVerifier> verifier;
};

// Makes the session for one side; expected is the peer a client dialled.
// ref is what ngtcp2's helper finds the connection by; it must outlive the
// session.
Result<void> SetUpTls(TlsSession& tls, std::shared_ptr<const crypto::tls::Certificate> certificate, bool server,
                      std::optional<PeerId> expected, ngtcp2_crypto_conn_ref* ref);

}  // namespace p2p::net::quic
