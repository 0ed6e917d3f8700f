/*
 * Translates DHT messages between the in-memory structs and protobuf bytes, and moves them over a
 * stream. Outgoing messages go from WriteMessage through EncodeMessage, which fills a wire object
 * and serializes it. Incoming bytes go from ReadMessage through DecodeMessage, which parses first
 * and then checks type, sizes and counts before copying into the result. Both peer lists share
 * encodePeer and decodePeers. Nothing is kept between calls.
 */
#include "p2p/protocols/kad/message.hpp"

#include "p2p/net/length_prefixed.hpp"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "p2p/multiformats/varint.hpp"
#include "p2p/proto/kad.pb.h"

namespace p2p::kad {

namespace {

// The range checks in the decoder assume enumerators run from 0 without gaps up to this one, so a
// new last enumerator must replace Ping here or it will be refused.
constexpr int kMaxMessageType = static_cast<int>(MessageType::Ping);
constexpr int kMaxConnectionType = static_cast<int>(ConnectionType::CannotConnect);

std::string toString(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// A view, not a copy: it is valid only while text lives and stays unchanged.
ByteView asBytes(const std::string& text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

void encodePeer(const PeerInfo& peer, pb::KadMessage::Peer& out) {
  out.set_id(toString(peer.id));
  for (const auto& address : peer.addrs) out.add_addrs(toString(address.Bytes()));
  if (peer.connection != ConnectionType::NotConnected) {
    out.set_connection(static_cast<int>(peer.connection));
  }
}

// One bad peer fails the whole list, and with it the message. The count is checked before the
// reserve, so the sender's number cannot set the allocation. The limit holds for each list: 64
// peers pass, 65 do not.
Result<std::vector<PeerInfo>> decodePeers(
    const google::protobuf::RepeatedPtrField<pb::KadMessage::Peer>& peers) {
  if (static_cast<std::size_t>(peers.size()) > kMaxPeersPerMessage) {
    return Fail(fmt::format("kad: more than {} peers in a list", kMaxPeersPerMessage));
  }
  std::vector<PeerInfo> out;
  out.reserve(static_cast<std::size_t>(peers.size()));
  for (const auto& raw : peers) {
    if (raw.id().empty() || raw.id().size() > kMaxPeerIdBytes) return Fail("kad: bad peer id");
    // Counts addresses as sent, before unparsable ones are dropped, so 33 fail even if few would
    // be kept.
    if (static_cast<std::size_t>(raw.addrs_size()) > kMaxAddrsPerPeer) {
      return Fail(fmt::format("kad: more than {} addresses for a peer", kMaxAddrsPerPeer));
    }
    PeerInfo peer;
    peer.id = toBytes(raw.id());
    for (const auto& bytes : raw.addrs()) {
      // Other transports' addresses are not an error, just of no use to us.
      if (auto address = Multiaddr::FromBytes(asBytes(bytes))) peer.addrs.push_back(std::move(*address));
    }
    // Checked before the cast because the enum is one byte wide: 257 would otherwise wrap to 1 and
    // read as Connected.
    if (raw.connection() >= 0 && raw.connection() <= kMaxConnectionType) {
      peer.connection = static_cast<ConnectionType>(raw.connection());
    }
    out.push_back(std::move(peer));
  }
  return out;
}

}  // namespace

std::string ProtocolId(std::string_view prefix) { return fmt::format("{}/kad/1.0.0", prefix); }

// Applies none of the decoder's bounds. A list of 65 peers encodes, but DecodeMessage on the other
// side refuses it.
Bytes EncodeMessage(const Message& message) {
  pb::KadMessage wire;
  // Zero is the default, left out as peers with implicit presence do.
  if (message.type != MessageType::PutValue) wire.set_type(static_cast<int>(message.type));
  if (!message.key.empty()) wire.set_key(toString(message.key));
  if (message.record) {
    // mutable_record marks the record as present even if all its fields stay empty, so an empty
    // record still decodes as a record and not as none.
    auto* record = wire.mutable_record();
    if (!message.record->key.empty()) record->set_key(toString(message.record->key));
    if (!message.record->value.empty()) record->set_value(toString(message.record->value));
    if (!message.record->timeReceived.empty()) record->set_timereceived(message.record->timeReceived);
  }
  for (const auto& peer : message.closerPeers) encodePeer(peer, *wire.add_closerpeers());
  for (const auto& peer : message.providerPeers) encodePeer(peer, *wire.add_providerpeers());
  const std::string bytes = wire.SerializeAsString();
  return toBytes(bytes);
}

Result<Message> DecodeMessage(ByteView bytes) {
  // Comes before parsing, and also keeps the narrowing of the size to int below in range.
  if (bytes.size() > kMaxMessageBytes) return Fail("kad: message above the size limit");
  pb::KadMessage wire;
  if (!wire.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Fail("kad: malformed message");
  }
  // An absent type reads as 0, which is PutValue, matching what EncodeMessage leaves out. Without
  // the upper check 256 would wrap to 0 and pass for PutValue.
  if (wire.type() < 0 || wire.type() > kMaxMessageType) {
    return Fail(fmt::format("kad: unknown message type {}", wire.type()));
  }
  if (wire.key().size() > kMaxKeyBytes) return Fail("kad: key above the size limit");

  Message message;
  message.type = static_cast<MessageType>(wire.type());
  message.key = toBytes(wire.key());
  if (wire.has_record()) {
    const auto& record = wire.record();
    if (record.key().size() > kMaxKeyBytes) return Fail("kad: record key above the size limit");
    if (record.value().size() > kMaxRecordValueBytes) return Fail("kad: record value above the size limit");
    if (record.timereceived().size() > kMaxTimeReceivedBytes) return Fail("kad: record time above the size limit");
    message.record = Record{toBytes(record.key()), toBytes(record.value()), record.timereceived()};
  }
  auto closer = decodePeers(wire.closerpeers());
  if (!closer) return std::unexpected(std::move(closer.error()));
  message.closerPeers = std::move(*closer);
  auto providers = decodePeers(wire.providerpeers());
  if (!providers) return std::unexpected(std::move(providers.error()));
  message.providerPeers = std::move(*providers);
  return message;
}

asio::awaitable<Result<Message>> ReadMessage(p2p::ByteStream& stream) {
  return net::ReadDecoded<Message>(stream, kMaxMessageBytes, "kad", [](ByteView b) { return DecodeMessage(b); });
}

asio::awaitable<p2p::ErrorCode> WriteMessage(p2p::ByteStream& stream, const Message& message) {
  // Not a coroutine itself, so no frame here keeps the arguments: stream and message are handed on
  // by reference.
  return net::WriteEncoded(stream, message, kMaxMessageBytes, [](const Message& m) { return EncodeMessage(m); });
}

}  // namespace p2p::kad
