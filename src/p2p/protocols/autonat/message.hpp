#pragma once
// AutoNAT messages: one varint-length-prefixed protobuf message each way on
// a stream, a dial request and its answer. The codec is bounded so a peer
// cannot make us hold more than one small message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/stream.hpp"

namespace p2p::autonat {

namespace asio = boost::asio;

inline constexpr std::string_view kProtocol = "/libp2p/autonat/1.0.0";

inline constexpr std::size_t kMaxMessageBytes = 8 * 1024;
inline constexpr std::size_t kMaxAddrsPerDial = 32;
inline constexpr std::size_t kMaxPeerIdBytes = 128;
inline constexpr std::size_t kMaxStatusTextBytes = 256;

enum class MessageType : std::uint8_t { Dial = 0, DialResponse = 1 };

enum class ResponseStatus : std::uint16_t {
  Ok = 0,
  DialError = 100,      // every dial failed: evidence that we are not reachable
  DialRefused = 101,    // the server would not dial (limits, nothing dialable)
  BadRequest = 200,
  InternalError = 300,
};

struct PeerInfo {
  Bytes id;  // the peer ID's binary form
  std::vector<Multiaddr> addrs;

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct DialResponse {
  ResponseStatus status = ResponseStatus::Ok;
  std::string statusText;
  std::optional<Multiaddr> addr;  // the address dialed, on success

  friend bool operator==(const DialResponse&, const DialResponse&) = default;
};

struct Message {
  MessageType type = MessageType::Dial;
  std::optional<PeerInfo> dial;          // present in a dial request
  std::optional<DialResponse> response;  // present in an answer

  friend bool operator==(const Message&, const Message&) = default;
};

Message DialRequestOf(const PeerId& self, std::vector<Multiaddr> addrs);
Message DialResponseOf(ResponseStatus status, std::string text, std::optional<Multiaddr> addr = std::nullopt);

// The protobuf message; the type and a response's status are always written.
Bytes EncodeMessage(const Message& message);
// Fails on malformed protobuf, an unknown type or status and anything past
// the bounds above. Addresses we cannot parse are dropped; a missing status
// reads as OK, its declared default.
Result<Message> DecodeMessage(ByteView bytes);

// Reads one length-prefixed message and nothing after it.
asio::awaitable<Result<Message>> ReadMessage(p2p::ByteStream& stream);
// Writes one length-prefixed message; one that would not fit
// kMaxMessageBytes is refused with message_size before anything is sent.
asio::awaitable<p2p::ErrorCode> WriteMessage(p2p::ByteStream& stream, const Message& message);

}  // namespace p2p::autonat
