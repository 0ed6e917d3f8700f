#pragma once
// Hole-punch messages: CONNECT carries the sender's addresses, SYNC starts
// the simultaneous dial. One varint-length-prefixed protobuf message at a
// time, bounded so a peer cannot make us hold more than a few kilobytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/stream.hpp"

namespace p2p::dcutr {

namespace asio = boost::asio;

inline constexpr std::string_view kProtocol = "/libp2p/dcutr";

inline constexpr std::size_t kMaxMessageBytes = 4 * 1024;
inline constexpr std::size_t kMaxAddrs = 64;
inline constexpr std::size_t kMaxAddrBytes = 256;

enum class MessageType : std::uint16_t { Connect = 100, Sync = 300 };

struct Message {
  MessageType type = MessageType::Connect;
  std::vector<Multiaddr> addrs;

  friend bool operator==(const Message&, const Message&) = default;
};

// Addresses past kMaxAddrs, longer than kMaxAddrBytes or beyond
// kMaxMessageBytes in all are left out, so the result always fits.
Bytes EncodeMessage(const Message& message);
// Fails on malformed protobuf, a missing or unknown type, more than
// kMaxAddrs addresses or one longer than kMaxAddrBytes. Addresses we cannot
// parse (other transports) are dropped.
Result<Message> DecodeMessage(ByteView bytes);

// Reads one framed message and nothing after it.
asio::awaitable<Result<Message>> ReadMessage(p2p::ByteStream& stream);
asio::awaitable<p2p::ErrorCode> WriteMessage(p2p::ByteStream& stream, const Message& message);

}  // namespace p2p::dcutr
