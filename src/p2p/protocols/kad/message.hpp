#pragma once
// DHT messages: one varint-length-prefixed protobuf message each way on a
// stream. The codec is bounded so a peer cannot make us hold more than one
// small message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/stream.hpp"

namespace p2p::kad {

namespace asio = boost::asio;

inline constexpr std::string_view kDefaultProtocolPrefix = "/korvel";

inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
inline constexpr std::size_t kMaxKeyBytes = 1024;
inline constexpr std::size_t kMaxRecordValueBytes = 32 * 1024;
inline constexpr std::size_t kMaxTimeReceivedBytes = 64;
inline constexpr std::size_t kMaxPeersPerMessage = 64;  // per list
inline constexpr std::size_t kMaxAddrsPerPeer = 32;
inline constexpr std::size_t kMaxPeerIdBytes = 128;

// "/korvel" gives "/korvel/kad/1.0.0".
std::string ProtocolId(std::string_view prefix = kDefaultProtocolPrefix);

enum class MessageType : std::uint8_t {
  PutValue = 0,
  GetValue = 1,
  AddProvider = 2,
  GetProviders = 3,
  FindNode = 4,
  Ping = 5,
};

enum class ConnectionType : std::uint8_t {
  NotConnected = 0,
  Connected = 1,
  CanConnect = 2,
  CannotConnect = 3,
};

struct Record {
  Bytes key;
  Bytes value;
  std::string timeReceived;  // UTC date-time text, set by the receiver

  friend bool operator==(const Record&, const Record&) = default;
};

struct PeerInfo {
  Bytes id;  // the peer ID's binary form
  std::vector<Multiaddr> addrs;
  ConnectionType connection = ConnectionType::NotConnected;

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct Message {
  MessageType type = MessageType::Ping;
  Bytes key;
  std::optional<Record> record;
  std::vector<PeerInfo> closerPeers;
  std::vector<PeerInfo> providerPeers;

  friend bool operator==(const Message&, const Message&) = default;
};

// The protobuf message; empty fields are left out.
Bytes EncodeMessage(const Message& message);
// Fails on malformed protobuf, an unknown message type and anything past
// the bounds above. Unknown connection types read as NotConnected, and
// addresses we cannot parse are dropped.
Result<Message> DecodeMessage(ByteView bytes);

// Reads one length-prefixed message and nothing after it.
asio::awaitable<Result<Message>> ReadMessage(p2p::ByteStream& stream);
// Writes one length-prefixed message. A message that would not fit
// kMaxMessageBytes is refused with message_size before anything is sent.
asio::awaitable<p2p::ErrorCode> WriteMessage(p2p::ByteStream& stream, const Message& message);

}  // namespace p2p::kad
