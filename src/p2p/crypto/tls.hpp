#pragma once
// The TLS 1.3 secure channel over a byte stream (TCP): GnuTLS does the
// protocol over in-memory buffers and our coroutines move the bytes, so no
// thread ever blocks and no socket is handed to GnuTLS. Certificates and
// their checks live in tls_identity.hpp.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/noise.hpp"  // SecureConn, the result of every security handshake
#include "p2p/crypto/tls_identity.hpp"
#include "p2p/error.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/stream.hpp"

namespace p2p::crypto::tls {

namespace asio = boost::asio;

// Client side (the dialer). Fails when the remote's identity is not
// expectedRemote (if given). The muxer is always negotiated afterwards, so
// remoteMuxers stays empty. The handshake has no deadline of its own:
// callers bound it. On failure raw is reset.
//
// As a client the handshake ends before the server has checked our
// certificate: a server that refuses us shows up as an error on the first
// read of the returned stream.
asio::awaitable<Result<SecureConn>> SecureOutbound(p2p::ByteStreamPtr raw, PrivateKey identity,
                                                   std::optional<PeerId> expectedRemote);
// Server side (the listener).
asio::awaitable<Result<SecureConn>> SecureInbound(p2p::ByteStreamPtr raw, PrivateKey identity);

// The same with a given certificate instead of the process's one for the key.
asio::awaitable<Result<SecureConn>> SecureOutbound(p2p::ByteStreamPtr raw, std::shared_ptr<const Certificate> ours,
                                                   std::optional<PeerId> expectedRemote);
asio::awaitable<Result<SecureConn>> SecureInbound(p2p::ByteStreamPtr raw, std::shared_ptr<const Certificate> ours);

}  // namespace p2p::crypto::tls
