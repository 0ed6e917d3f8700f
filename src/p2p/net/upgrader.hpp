#pragma once
// Turns a raw transport stream into a secured, multiplexed connection:
// multistream-select picks the security protocol, Noise authenticates the
// peer, multistream-select picks the muxer, yamux multiplexes.
#include <memory>
#include <optional>

#include "p2p/crypto/keys.hpp"
#include "p2p/error.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/mux/yamux.hpp"
#include "p2p/net/stream.hpp"

namespace p2p::net {

struct UpgradedConn {
  std::shared_ptr<mux::Session> session;
  PeerId remote;
  crypto::PublicKey remoteKey;
};

// Outbound: the remote must prove to be expected when one is given.
asio::awaitable<Result<UpgradedConn>> UpgradeOutbound(ByteStreamPtr raw, const crypto::PrivateKey& identity,
                                                      std::optional<PeerId> expected,
                                                      const mux::YamuxConfig& muxConfig);
asio::awaitable<Result<UpgradedConn>> UpgradeInbound(ByteStreamPtr raw, const crypto::PrivateKey& identity,
                                                     const mux::YamuxConfig& muxConfig);

}  // namespace p2p::net
