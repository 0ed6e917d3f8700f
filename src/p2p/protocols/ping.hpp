#pragma once
// Ping: the dialer sends 32 random bytes, the listener echoes them, and the
// time between the two is the round trip. One stream may carry many pings;
// the dialer half-closes after the last.
#include <chrono>
#include <cstddef>
#include <string_view>

#include "p2p/error.hpp"
#include "p2p/stream.hpp"

namespace p2p::protocols {

namespace asio = boost::asio;

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPingPayloadBytes = 32;
inline constexpr std::chrono::seconds kPingTimeout{10};

// One ping on a stream already negotiated to kPingProtocol; returns the round
// trip. On failure or after timeout the stream is reset, since a late echo
// would be taken as the answer to the next ping.
asio::awaitable<Result<std::chrono::microseconds>> PingOnce(p2p::ByteStream& stream,
                                                            std::chrono::steady_clock::duration timeout = kPingTimeout);

struct PingServeLimits {
  std::size_t maxPings = 64;
  std::chrono::steady_clock::duration maxDuration = std::chrono::minutes(2);
};

// Echoes payloads until the dialer half-closes, then half-closes too. After
// maxPings echoes it half-closes as well; past maxDuration, or when the peer
// stops mid-payload, the stream is reset. Returns when the stream is done.
asio::awaitable<void> ServePing(p2p::ByteStream& stream, PingServeLimits limits = {});

}  // namespace p2p::protocols
