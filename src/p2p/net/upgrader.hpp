#pragma once
// Turns a raw transport stream into a secured, multiplexed connection:
// multistream-select picks the security protocol, Noise (preferred) or TLS
// authenticates the peer, multistream-select picks the muxer (unless Noise
// carried the choice), yamux multiplexes.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/error.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/mux/yamux.hpp"
#include "p2p/stream.hpp"

namespace p2p::net {

struct UpgradedConn {
  MuxedConnPtr session;
  PeerId remote;
  crypto::PublicKey remoteKey;
};

// The security protocols a dialer proposes, in order: Noise, then TLS.
const std::vector<std::string>& DefaultSecurity();

// Outbound: the remote must prove to be expected when one is given.
// security: the protocols proposed, in order (a subset of the default's).
asio::awaitable<Result<UpgradedConn>> UpgradeOutbound(ByteStreamPtr raw, const crypto::PrivateKey& identity,
                                                      std::optional<PeerId> expected,
                                                      const mux::YamuxConfig& muxConfig,
                                                      std::vector<std::string> security = DefaultSecurity());
asio::awaitable<Result<UpgradedConn>> UpgradeInbound(ByteStreamPtr raw, const crypto::PrivateKey& identity,
                                                     const mux::YamuxConfig& muxConfig);

}  // namespace p2p::net
