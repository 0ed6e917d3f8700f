/*
 * Prepares the GnuTLS session that ngtcp2's crypto helper drives for one QUIC connection. SetUpTls
 * creates the session, has the crypto layer install certificate and verifier, then hands it to
 * ngtcp2; a failure on the way leaves the TlsSession empty. The connection reference stored last
 * is what the ClientHello hook reads back during a server's handshake.
 */
#include "p2p/net/quic/tls.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace p2p::net::quic {

namespace {

// A ClientHello without QUIC transport parameters must end the handshake
// here: ngtcp2 would go on without a negotiated version and abort the
// process on its next packet.
int requireTransportParams(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  // The pointer is the ref that SetUpTls stored; it leads to the ngtcp2 connection this session
  // belongs to.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ngtcp2_conn* conn = ref ? ref->get_conn(ref) : nullptr;
  if (conn == nullptr || ngtcp2_conn_get_remote_transport_params(conn) == nullptr) return GNUTLS_E_MISSING_EXTENSION;
  return 0;
}

}  // namespace

void TlsSession::Reset() {
  if (session) gnutls_deinit(session);
  session = nullptr;
  verifier.reset();
}

const std::optional<crypto::tls::VerifiedPeer>& TlsSession::Remote() const {
  // The method returns a reference, so the empty answer needs storage that outlives the call.
  static const std::optional<crypto::tls::VerifiedPeer> kNone;
  return verifier ? verifier->Remote() : kNone;
}

Result<void> SetUpTls(TlsSession& tls, std::shared_ptr<const crypto::tls::Certificate> certificate, bool server,
                      std::optional<PeerId> expected, ngtcp2_crypto_conn_ref* ref) {
  // QUIC carries no EndOfEarlyData message.
  const auto role = server ? crypto::tls::Role::Server : crypto::tls::Role::Client;
  const unsigned flags = crypto::tls::SessionFlags(role) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&tls.session, flags); rv != GNUTLS_E_SUCCESS) {
    // Keeps Reset from passing a session that was never made to gnutls_deinit.
    tls.session = nullptr;
    return Fail(std::string("quic: tls: ") + gnutls_strerror(rv));
  }
  auto verifier =
      crypto::tls::ConfigureSession(tls.session, role, std::move(certificate), std::move(expected));
  // This is the local result, not tls.verifier, so its error can still be read after Reset.
  if (!verifier) {
    tls.Reset();
    return std::unexpected(verifier.error());
  }
  tls.verifier = std::move(*verifier);
  const int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls.session)
                        : ngtcp2_crypto_gnutls_configure_client_session(tls.session);
  if (rv != 0) {
    tls.Reset();
    return Fail("quic: tls: the QUIC layer could not take the session");
  }
  gnutls_session_set_ptr(tls.session, ref);
  // Only a server receives a ClientHello. The hook runs after the message is processed, when its
  // extensions have been read.
  if (server)
    gnutls_handshake_set_hook_function(tls.session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       requireTransportParams);
  return {};
}

}  // namespace p2p::net::quic
