#pragma once
// Identify: a peer's self-description, sent as one varint-length-prefixed
// protobuf message on a stream of its own. The answer to kIdentifyProtocol
// and a push on kIdentifyPushProtocol carry the same message; a push may
// leave out fields that did not change.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/error.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/stream.hpp"

namespace p2p::protocols {

namespace asio = boost::asio;

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";

inline constexpr std::size_t kMaxIdentifyMessageBytes = 64 * 1024;
inline constexpr std::size_t kMaxIdentifyListenAddrs = 128;
inline constexpr std::size_t kMaxIdentifyProtocols = 512;
inline constexpr std::size_t kMaxIdentifyProtocolBytes = 512;

struct IdentifyInfo {
  std::string protocolVersion;
  std::string agentVersion;
  std::optional<crypto::PublicKey> publicKey;
  std::vector<Multiaddr> listenAddrs;
  std::optional<Multiaddr> observedAddr;
  std::vector<std::string> protocols;

  friend bool operator==(const IdentifyInfo&, const IdentifyInfo&) = default;
};

// The protobuf message; empty strings and absent values are left out.
Bytes EncodeIdentify(const IdentifyInfo& info);
// Parses the protobuf message. Fails on malformed protobuf, a public key
// that does not parse, and anything past the bounds above (counted before
// parsing addresses). Unknown fields are ignored, and so are addresses we
// cannot parse (other transports), listen or observed.
Result<IdentifyInfo> DecodeIdentify(ByteView message);

// Reads one length-prefixed message and nothing after it.
asio::awaitable<Result<IdentifyInfo>> ReadIdentify(p2p::ByteStream& stream);
// The same for a reader that drops the stream after the message: it takes
// whatever has arrived, so the message usually costs one read, and anything
// the peer sent after it is lost with the stream.
asio::awaitable<Result<IdentifyInfo>> ReadLastIdentify(p2p::ByteStream& stream);
// Writes one length-prefixed message; closing the stream is the caller's.
asio::awaitable<p2p::ErrorCode> WriteIdentify(p2p::ByteStream& stream, const IdentifyInfo& info);

// False when the message carries a key that is not the peer's. A message
// without a key has nothing to contradict (a push may leave it out).
bool IdentifyKeyMatches(const IdentifyInfo& info, const PeerId& peer);

}  // namespace p2p::protocols
