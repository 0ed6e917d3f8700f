/*
 * Translates AutoNAT messages between the Message struct and protobuf bytes, and moves them over a
 * stream. Outgoing messages are built by the two helpers named after their kind and go through
 * EncodeMessage; incoming bytes go through DecodeMessage, which hands each part that is present to
 * its own decoder for bounds checks. ReadMessage and WriteMessage join this codec to the shared
 * length-prefix helpers under one size limit. Nothing here keeps state between calls.
 */
#include "p2p/protocols/autonat/message.hpp"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "p2p/net/length_prefixed.hpp"
#include "p2p/proto/autonat.pb.h"

namespace p2p::autonat {

namespace {

std::string toString(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

ByteView asBytes(const std::string& text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Guards the narrowing cast in decodeResponse: ResponseStatus is 16 bits wide, so a wire value of
// 65636 would otherwise turn into 100, DialError. A status added to the enum must be added here
// too, or answers carrying it fail to decode.
bool knownStatus(std::int32_t status) {
  return status == 0 || status == 100 || status == 101 || status == 200 || status == 300;
}

Result<PeerInfo> decodePeer(const pb::AutonatMessage::PeerInfo& raw) {
  if (raw.id().size() > kMaxPeerIdBytes) return Fail("autonat: peer id too long");
  // Counts the raw entries, before unparseable ones are dropped: 33 addresses fail the message
  // even if only one of them would parse.
  if (static_cast<std::size_t>(raw.addrs_size()) > kMaxAddrsPerDial) {
    return Fail(fmt::format("autonat: more than {} addresses", kMaxAddrsPerDial));
  }
  PeerInfo peer;
  peer.id = Bytes(raw.id().begin(), raw.id().end());
  for (const auto& bytes : raw.addrs()) {
    // Other transports' addresses are not an error, just of no use to us.
    if (auto address = Multiaddr::FromBytes(asBytes(bytes))) peer.addrs.push_back(std::move(*address));
  }
  return peer;
}

Result<DialResponse> decodeResponse(const pb::AutonatMessage::DialResponse& raw) {
  if (!knownStatus(raw.status())) return Fail(fmt::format("autonat: unknown status {}", raw.status()));
  if (raw.statustext().size() > kMaxStatusTextBytes) return Fail("autonat: status text too long");
  DialResponse response;
  response.status = static_cast<ResponseStatus>(raw.status());
  response.statusText = raw.statustext();
  if (raw.has_addr()) {
    // An address that does not parse leaves addr empty and the answer still decodes, so callers
    // must be ready for an Ok without an address.
    if (auto address = Multiaddr::FromBytes(asBytes(raw.addr()))) response.addr = std::move(*address);
  }
  return response;
}

}  // namespace

Message DialRequestOf(const PeerId& self, std::vector<Multiaddr> addrs) {
  Message m;
  m.type = MessageType::Dial;
  m.dial = PeerInfo{self.ToBytes(), std::move(addrs)};
  return m;
}

Message DialResponseOf(ResponseStatus status, std::string text, std::optional<Multiaddr> addr) {
  Message m;
  m.type = MessageType::DialResponse;
  m.response = DialResponse{status, std::move(text), std::move(addr)};
  return m;
}

Bytes EncodeMessage(const Message& message) {
  pb::AutonatMessage wire;
  wire.set_type(static_cast<int>(message.type));
  // Parts are written because they are present, not because of the type; keeping the two in step
  // is up to whoever builds the message.
  if (message.dial) {
    auto* peer = wire.mutable_dial()->mutable_peer();
    peer->set_id(toString(message.dial->id));
    for (const auto& address : message.dial->addrs) peer->add_addrs(toString(address.Bytes()));
  }
  if (message.response) {
    auto* response = wire.mutable_dialresponse();
    response->set_status(static_cast<int>(message.response->status));
    if (!message.response->statusText.empty()) response->set_statustext(message.response->statusText);
    if (message.response->addr) response->set_addr(toString(message.response->addr->Bytes()));
  }
  const std::string bytes = wire.SerializeAsString();
  return Bytes(bytes.begin(), bytes.end());
}

Result<Message> DecodeMessage(ByteView bytes) {
  pb::AutonatMessage wire;
  if (!wire.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return Fail("autonat: malformed message");
  Message message;
  if (wire.type() == static_cast<int>(MessageType::Dial)) {
    message.type = MessageType::Dial;
  } else if (wire.type() == static_cast<int>(MessageType::DialResponse)) {
    message.type = MessageType::DialResponse;
  } else {
    return Fail(fmt::format("autonat: unknown message type {}", wire.type()));
  }
  // The type is not checked against the parts: a Dial can decode without its dial part. Callers
  // have to test both, as Service::answer does.
  if (wire.has_dial()) {
    auto peer = decodePeer(wire.dial().peer());
    if (!peer) return std::unexpected(std::move(peer.error()));
    message.dial = std::move(*peer);
  }
  if (wire.has_dialresponse()) {
    auto response = decodeResponse(wire.dialresponse());
    if (!response) return std::unexpected(std::move(response.error()));
    message.response = std::move(*response);
  }
  return message;
}

asio::awaitable<Result<Message>> ReadMessage(p2p::ByteStream& stream) {
  return net::ReadDecoded<Message>(stream, kMaxMessageBytes, "autonat", [](ByteView b) { return DecodeMessage(b); });
}

asio::awaitable<p2p::ErrorCode> WriteMessage(p2p::ByteStream& stream, const Message& message) {
  return net::WriteEncoded(stream, message, kMaxMessageBytes, [](const Message& m) { return EncodeMessage(m); });
}

}  // namespace p2p::autonat
