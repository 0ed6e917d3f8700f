#pragma once
// The Noise secure channel: an XX handshake over X25519, ChaCha20-Poly1305
// and SHA-256 in which each side proves its libp2p identity by signing its
// static X25519 key, followed by encrypted transport frames. Every message on
// the wire is a 2-byte big-endian length and at most 65535 bytes.
//
// NoiseHandshake is the handshake as a pure state machine (no I/O), so it can
// be driven by tests and fuzzers; SecureOutbound and SecureInbound run it over
// a ByteStream and return the encrypted stream.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/error.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/stream.hpp"

namespace p2p::crypto {

namespace asio = boost::asio;

inline constexpr const char* kNoiseProtocolId = "/noise";
inline constexpr std::size_t kNoiseMaxMessageBytes = 65535;
inline constexpr std::size_t kNoiseTagBytes = 16;

struct NoiseOptions {
  std::vector<std::string> muxers;  // announced to the remote; may be empty
};

struct SecureConn {
  p2p::ByteStreamPtr stream;  // the encrypted channel
  PeerId remotePeer;
  PublicKey remoteKey;
  std::vector<std::string> remoteMuxers;  // what the remote announced
};

// Initiator. Fails when the remote's identity is not expectedRemote (if given).
// The handshake has no deadline of its own: callers bound it.
asio::awaitable<Result<SecureConn>> SecureOutbound(p2p::ByteStreamPtr raw, PrivateKey identity,
                                                   std::optional<PeerId> expectedRemote, NoiseOptions options = {});
// Responder.
asio::awaitable<Result<SecureConn>> SecureInbound(p2p::ByteStreamPtr raw, PrivateKey identity,
                                                  NoiseOptions options = {});

using NoiseKey = std::array<std::uint8_t, 32>;

// A remote identity as its handshake payload proved it.
struct NoiseIdentity {
  PublicKey key;
  PeerId peer;
  std::vector<std::string> muxers;
};

// The payload we send: our identity key, its signature over our static X25519
// public key, and our muxers (left out when there are none).
Bytes EncodeNoisePayload(const PrivateKey& identity, ByteView localStatic, const std::vector<std::string>& muxers);
// Parses a remote payload and checks its signature over the remote's static key.
Result<NoiseIdentity> DecodeNoisePayload(ByteView payload, ByteView remoteStatic);

// What a finished handshake leaves: the transport keys and who is on the other side.
struct NoiseSession {
  NoiseKey sendKey;
  NoiseKey receiveKey;
  NoiseKey handshakeHash;  // equal on both sides: binds the channel
  NoiseIdentity remote;
};

// X25519 private keys to use instead of fresh random ones; makes the
// handshake deterministic for tests and fuzzing.
struct NoiseFixedKeys {
  NoiseKey staticPrivate;
  NoiseKey ephemeralPrivate;
};

class NoiseHandshake {
 public:
  enum class Role { Initiator, Responder };

  NoiseHandshake(Role role, PrivateKey identity, NoiseOptions options,
                 std::optional<PeerId> expectedRemote = std::nullopt,
                 std::optional<NoiseFixedKeys> fixedKeys = std::nullopt);
  ~NoiseHandshake();
  NoiseHandshake(NoiseHandshake&&) noexcept;
  NoiseHandshake& operator=(NoiseHandshake&&) noexcept;

  bool Done() const;
  // True when the next step is ours to send.
  bool WantsToWrite() const;
  // The next message, without its length prefix.
  Result<Bytes> WriteMessage();
  // Consumes the remote's next message (without its length prefix). Any
  // failure ends the handshake: every later call fails too.
  Result<void> ReadMessage(ByteView message);
  // Once Done: the transport keys and the authenticated remote.
  Result<NoiseSession> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The encrypted channel over raw, with the keys of a finished handshake.
p2p::ByteStreamPtr MakeNoiseStream(p2p::ByteStreamPtr raw, const NoiseSession& session);

}  // namespace p2p::crypto
