/*
 * Converts hole-punch messages to and from protobuf and carries them over a stream through the
 * shared length-prefix helpers. The two directions treat the limits differently: encoding leaves
 * out addresses that do not fit, while decoding rejects a message that exceeds them. No state is
 * kept between calls.
 */
#include "p2p/protocols/dcutr/message.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>

#include "p2p/net/length_prefixed.hpp"
#include "p2p/proto/holepunch.pb.h"

namespace p2p::dcutr {
namespace {

ByteView asBytes(const std::string& text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Lets DecodeMessage cast the wire value to MessageType knowing that it is one of the enumerators;
// a new type must be added here as well.
bool knownType(int type) {
  return type == static_cast<int>(MessageType::Connect) || type == static_cast<int>(MessageType::Sync);
}

}  // namespace

Bytes EncodeMessage(const Message& message) {
  pb::HolePunch wire;
  wire.set_type(static_cast<int>(message.type));
  std::size_t added = 0;
  for (const auto& addr : message.addrs) {
    if (added == kMaxAddrs) break;
    const Bytes bytes = addr.Bytes();
    // Skipped addresses do not count towards kMaxAddrs, so later ones can take their place.
    if (bytes.empty() || bytes.size() > kMaxAddrBytes) continue;
    wire.add_obsaddrs(std::string(bytes.begin(), bytes.end()));
    // Measured after adding, because protobuf's tag and length bytes count too. Of 64 addresses of
    // 256 bytes, 15 fit into 4096 bytes; the 16th is taken out again and ends the loop, so callers
    // should put the most useful addresses first.
    if (wire.ByteSizeLong() > kMaxMessageBytes) {
      wire.mutable_obsaddrs()->RemoveLast();
      break;
    }
    ++added;
  }
  const std::string out = wire.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

Result<Message> DecodeMessage(ByteView bytes) {
  if (bytes.size() > kMaxMessageBytes) return Fail("dcutr: message above the size limit");
  pb::HolePunch wire;
  if (!wire.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return Fail("dcutr: malformed message");
  if (!wire.has_type()) return Fail("dcutr: message without a type");
  if (!knownType(wire.type())) return Fail(fmt::format("dcutr: unknown message type {}", wire.type()));
  if (static_cast<std::size_t>(wire.obsaddrs_size()) > kMaxAddrs)
    return Fail(fmt::format("dcutr: more than {} addresses", kMaxAddrs));
  Message message;
  message.type = static_cast<MessageType>(wire.type());
  for (const auto& raw : wire.obsaddrs()) {
    if (raw.size() > kMaxAddrBytes) return Fail("dcutr: address above the size limit");
    // Other transports' addresses are not an error, just of no use to us.
    if (auto addr = Multiaddr::FromBytes(asBytes(raw))) message.addrs.push_back(std::move(*addr));
  }
  return message;
}

asio::awaitable<Result<Message>> ReadMessage(p2p::ByteStream& stream) {
  return net::ReadDecoded<Message>(stream, kMaxMessageBytes, "dcutr", [](ByteView b) { return DecodeMessage(b); });
}

asio::awaitable<p2p::ErrorCode> WriteMessage(p2p::ByteStream& stream, const Message& message) {
  return net::WriteEncoded(stream, message, kMaxMessageBytes, [](const Message& m) { return EncodeMessage(m); });
}

}  // namespace p2p::dcutr
