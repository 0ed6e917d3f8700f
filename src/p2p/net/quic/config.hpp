#pragma once
// Limits and timings of the QUIC transport. Every figure a peer could push
// on us is bounded here.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace p2p::net::quic {

struct QuicConfig {
  // Server handshakes in progress at once, and from one address (one /64
  // for IPv6). A source at its share is not answered; when the total is
  // taken, a newcomer pushes out the oldest handshake of the biggest source.
  std::size_t maxPendingHandshakes = 256;
  std::size_t maxPendingPerAddress = 32;
  // With more handshakes than this in progress, a new client must first
  // prove that it owns its address (a Retry round trip), so spoofed
  // Initial packets cost us one stateless answer and no memory.
  std::size_t retryAbove = 16;
  // Connections finished and not yet taken by the swarm.
  std::size_t acceptBacklog = 64;
  // Streams the peer may have open at once towards us.
  std::uint64_t maxStreams = 256;
  // Flow control: the first window of each stream and of the connection,
  // and how far auto-tuning may grow them.
  std::uint64_t streamWindow = 256 * 1024;
  std::uint64_t maxStreamWindow = 6 << 20;
  std::uint64_t connectionWindow = 1 << 20;
  std::uint64_t maxConnectionWindow = 12 << 20;
  // Bytes a stream keeps queued or unacknowledged before Write waits.
  std::size_t sendBufferBytes = 512 * 1024;
  std::chrono::milliseconds idleTimeout{30'000};
  std::chrono::milliseconds keepAlive{10'000};
  std::chrono::milliseconds handshakeTimeout{10'000};
  // How long a Retry token stays good.
  std::chrono::milliseconds retryTokenLifetime{10'000};
};

}  // namespace p2p::net::quic
