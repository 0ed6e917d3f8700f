/*
 * Turns hop and stop messages into protobuf bytes and back, moves them over a stream, and seals
 * and opens reservation vouchers. Decoding goes through parse, which bounds the size, then through
 * the take helpers, which check peers, addresses and status codes; the first failure is passed up
 * as a DecodeError. The Read functions hand a length-prefixed body to the matching decoder, and
 * the Write functions encode first and test the size before sending. Vouchers do not use that
 * path: signer and verifier build the same signing buffer, so a change to its layout has to suit
 * both. No state is kept between calls.
 */
#include "p2p/protocols/relay/messages.hpp"

#include <fmt/format.h>

#include "p2p/multiformats/varint.hpp"
#include "p2p/net/length_prefixed.hpp"
#include "p2p/proto/relay.pb.h"

namespace p2p::relay {
namespace {

namespace pb = p2p::pb::relay;

// The cast is defined for any 32-bit value and so proves nothing; the list does the check. A
// status added to the enum has to be added here too, or takeStatus turns it into Unused.
bool knownStatus(std::uint32_t v) {
  switch (static_cast<Status>(v)) {
    case Status::Unused:
    case Status::Ok:
    case Status::ReservationRefused:
    case Status::ResourceLimitExceeded:
    case Status::PermissionDenied:
    case Status::ConnectionFailed:
    case Status::NoReservation:
    case Status::MalformedMessage:
    case Status::UnexpectedMessage:
      return true;
  }
  return false;
}

std::unexpected<DecodeError> malformed(std::string message) {
  return std::unexpected(DecodeError{Status::MalformedMessage, std::move(message)});
}

// Protobuf holds bytes fields in std::string, so these two copy between that and Bytes. Zero bytes
// survive, because the length comes from the iterators and not from a terminator.
std::string asString(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes asBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

void putPeer(pb::Peer& out, const PeerInfo& in) {
  out.set_id(asString(in.id.ToBytes()));
  for (const auto& a : in.addrs) out.add_addrs(asString(a.Bytes()));
}

// A zero bound is left off the wire. takeLimit reads an absent field as 0 again, so {120, 0} goes
// out with a duration alone and comes back as {120, 0}.
void putLimit(pb::Limit& out, const Limit& in) {
  if (in.durationSeconds != 0) out.set_duration(in.durationSeconds);
  if (in.dataBytes != 0) out.set_data(in.dataBytes);
}

Limit takeLimit(const pb::Limit& in) { return Limit{in.duration(), in.data()}; }

template <class Repeated>
Decoded<std::vector<Multiaddr>> takeAddrs(const Repeated& in) {
  // The count is tested before any parsing and includes entries that would be dropped: 33
  // addresses fail the whole message even if only a few of them are readable.
  if (static_cast<std::size_t>(in.size()) > kMaxAddrsPerMessage) return malformed("relay: too many addresses");
  std::vector<Multiaddr> out;
  for (const auto& raw : in) {
    auto a = Multiaddr::FromBytes(ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    if (a) out.push_back(std::move(*a));
  }
  return out;
}

// The ID is mandatory and its length is checked before PeerId sees it. Addresses are optional: a
// peer whose entries all fail to parse still comes back, with an empty list.
Decoded<PeerInfo> takePeer(const pb::Peer& in) {
  if (!in.has_id() || in.id().empty() || in.id().size() > kMaxPeerIdBytes) return malformed("relay: bad peer id");
  auto id = PeerId::FromBytes(ByteView(reinterpret_cast<const std::uint8_t*>(in.id().data()), in.id().size()));
  if (!id) return malformed("relay: bad peer id: " + id.error().message);
  auto addrs = takeAddrs(in.addrs());
  if (!addrs) return std::unexpected(addrs.error());
  return PeerInfo{std::move(*id), std::move(*addrs)};
}

// Keeps absent and unrecognised apart: no field gives nullopt, a present 250 gives Unused. A
// caller that compares with Ok takes neither for success.
std::optional<Status> takeStatus(bool has, std::uint32_t v) {
  if (!has) return std::nullopt;
  return knownStatus(v) ? static_cast<Status>(v) : Status::Unused;
}

template <class Msg>
Decoded<Msg> parse(ByteView bytes) {
  // ParseFromArray takes an int length, and this bound of 8192 keeps the cast below from
  // narrowing. It also covers callers that decode bytes without going through ReadHop or ReadStop.
  if (bytes.size() > kMaxMessageBytes) return malformed("relay: message too large");
  Msg wire;
  if (!wire.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return malformed("relay: bad protobuf");
  return wire;
}

// Each of the three fields follows its own varint length, so bytes cannot move from one field to
// the next without changing the buffer. With the 17-byte domain and the type 82 06 it starts with
// 11 (hex), the domain, then 02 82 06 and the payload length.
Bytes envelopeSigningBuffer(ByteView payloadType, ByteView payload) {
  Bytes buf;
  multiformats::AppendVarint(buf, kVoucherDomain.size());
  buf.insert(buf.end(), kVoucherDomain.begin(), kVoucherDomain.end());
  multiformats::AppendVarint(buf, payloadType.size());
  buf.insert(buf.end(), payloadType.begin(), payloadType.end());
  multiformats::AppendVarint(buf, payload.size());
  buf.insert(buf.end(), payload.begin(), payload.end());
  return buf;
}

// The code as a varint is what we write; some peers write its two bytes
// big-endian instead (03 02). The signature covers either form.
bool voucherPayloadType(const std::string& t) {
  // 0x0302 is 770: its low seven bits, 02, with the continuation bit give 82, and 770 >> 7 gives
  // 06, so the varint form is 82 06.
  return t == asString(multiformats::EncodeVarint(kVoucherCodec)) || t == std::string("\x03\x02", 2);
}

// Borrows the string's bytes, so the string must outlive the view and stay unchanged meanwhile.
ByteView viewOf(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

}  // namespace

std::string_view StatusName(Status s) {
  switch (s) {
    case Status::Unused: return "UNUSED";
    case Status::Ok: return "OK";
    case Status::ReservationRefused: return "RESERVATION_REFUSED";
    case Status::ResourceLimitExceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case Status::PermissionDenied: return "PERMISSION_DENIED";
    case Status::ConnectionFailed: return "CONNECTION_FAILED";
    case Status::NoReservation: return "NO_RESERVATION";
    case Status::MalformedMessage: return "MALFORMED_MESSAGE";
    case Status::UnexpectedMessage: return "UNEXPECTED_MESSAGE";
  }
  return "UNKNOWN";
}

// Optional parts are written only when set. The mutable_ calls mark a submessage present even if
// nothing is put into it, so a Limit of zeros still arrives as a Limit. The size is not tested
// here but in writeOne.
Bytes EncodeHop(const HopMessage& m) {
  pb::HopMessage wire;
  wire.set_type(static_cast<pb::HopMessage::Type>(m.type));
  if (m.peer) putPeer(*wire.mutable_peer(), *m.peer);
  if (m.reservation) {
    auto& r = *wire.mutable_reservation();
    r.set_expire(m.reservation->expireUnixSeconds);
    for (const auto& a : m.reservation->addrs) r.add_addrs(asString(a.Bytes()));
    if (!m.reservation->voucher.empty()) r.set_voucher(asString(m.reservation->voucher));
  }
  if (m.limit) putLimit(*wire.mutable_limit(), *m.limit);
  if (m.status) wire.set_status(static_cast<pb::Status>(*m.status));
  return asBytes(wire.SerializeAsString());
}

// Checks form, not whether the parts suit the type: a Connect without a peer decodes, and
// Service::serveHop refuses it. The voucher is copied unopened; OpenVoucher verifies it.
Decoded<HopMessage> DecodeHop(ByteView bytes) {
  auto wire = parse<pb::HopMessage>(bytes);
  if (!wire) return std::unexpected(wire.error());
  // An absent type reads as the zero value, as older encoders leave it out.
  const int type = wire->type();
  // Tested as an int before the cast, because HopType is eight bits wide: 256 would wrap to 0 and
  // read as Reserve.
  if (type < 0 || type > 2)
    return std::unexpected(DecodeError{Status::UnexpectedMessage, "relay: unknown hop message type"});
  HopMessage m;
  m.type = static_cast<HopType>(type);
  if (wire->has_peer()) {
    auto peer = takePeer(wire->peer());
    if (!peer) return std::unexpected(peer.error());
    m.peer = std::move(*peer);
  }
  if (wire->has_reservation()) {
    const auto& r = wire->reservation();
    if (r.voucher().size() > kMaxVoucherBytes) return malformed("relay: voucher too large");
    auto addrs = takeAddrs(r.addrs());
    if (!addrs) return std::unexpected(addrs.error());
    m.reservation = ReservationInfo{r.expire(), std::move(*addrs), asBytes(r.voucher())};
  }
  if (wire->has_limit()) m.limit = takeLimit(wire->limit());
  m.status = takeStatus(wire->has_status(), static_cast<std::uint32_t>(wire->status()));
  return m;
}

Bytes EncodeStop(const StopMessage& m) {
  pb::StopMessage wire;
  wire.set_type(static_cast<pb::StopMessage::Type>(m.type));
  if (m.peer) putPeer(*wire.mutable_peer(), *m.peer);
  if (m.limit) putLimit(*wire.mutable_limit(), *m.limit);
  if (m.status) wire.set_status(static_cast<pb::Status>(*m.status));
  return asBytes(wire.SerializeAsString());
}

Decoded<StopMessage> DecodeStop(ByteView bytes) {
  auto wire = parse<pb::StopMessage>(bytes);
  if (!wire) return std::unexpected(wire.error());
  const int type = wire->type();
  // Stop has two types, so 2, which is valid for hop, is refused here.
  if (type < 0 || type > 1)
    return std::unexpected(DecodeError{Status::UnexpectedMessage, "relay: unknown stop message type"});
  StopMessage m;
  m.type = static_cast<StopType>(type);
  if (wire->has_peer()) {
    auto peer = takePeer(wire->peer());
    if (!peer) return std::unexpected(peer.error());
    m.peer = std::move(*peer);
  }
  if (wire->has_limit()) m.limit = takeLimit(wire->limit());
  m.status = takeStatus(wire->has_status(), static_cast<std::uint32_t>(wire->status()));
  return m;
}

namespace {

template <class T, class Decode>
asio::awaitable<Decoded<T>> readOne(p2p::ByteStream& stream, Decode decode) {
  auto body = co_await net::ReadLengthPrefixed(stream, kMaxMessageBytes, "relay");
  if (!body) {
    // The two cases lead to different endings: serveHop resets the stream on Unused and sends any
    // other status back to the peer.
    const Status status = body.error().transport ? Status::Unused : Status::MalformedMessage;
    co_return std::unexpected(DecodeError{status, body.error().message});
  }
  co_return decode(*body);
}

// The body is taken by value so that it lives in the coroutine frame until the write ends. An
// oversized one is refused before a byte goes out, as the reader's equal limit would reject it
// anyway.
asio::awaitable<p2p::ErrorCode> writeOne(p2p::ByteStream& stream, Bytes body) {
  if (body.size() > kMaxMessageBytes) co_return asio::error::message_size;
  co_return co_await net::WriteLengthPrefixed(stream, body);
}

}  // namespace

asio::awaitable<Decoded<HopMessage>> ReadHop(p2p::ByteStream& stream) {
  co_return co_await readOne<HopMessage>(stream, [](ByteView b) { return DecodeHop(b); });
}

// Encoding happens when the coroutine runs, not when it is created, so the message must stay alive
// until the result is awaited.
asio::awaitable<p2p::ErrorCode> WriteHop(p2p::ByteStream& stream, const HopMessage& message) {
  co_return co_await writeOne(stream, EncodeHop(message));
}

asio::awaitable<Decoded<StopMessage>> ReadStop(p2p::ByteStream& stream) {
  co_return co_await readOne<StopMessage>(stream, [](ByteView b) { return DecodeStop(b); });
}

asio::awaitable<p2p::ErrorCode> WriteStop(p2p::ByteStream& stream, const StopMessage& message) {
  co_return co_await writeOne(stream, EncodeStop(message));
}

Bytes SealVoucher(const Voucher& voucher, const crypto::PrivateKey& relayKey) {
  pb::Voucher payload;
  payload.set_relay(asString(voucher.relay.ToBytes()));
  payload.set_peer(asString(voucher.peer.ToBytes()));
  payload.set_expiration(voucher.expirationUnixSeconds);
  // Serialized once and used for both the signature and the envelope. Protobuf promises no
  // canonical form, so a second serialization might differ from the signed bytes.
  const std::string payloadBytes = payload.SerializeAsString();
  const Bytes payloadType = multiformats::EncodeVarint(kVoucherCodec);
  const Bytes signature = relayKey.Sign(envelopeSigningBuffer(payloadType, viewOf(payloadBytes)));
  pb::Envelope env;
  env.set_public_key(asString(relayKey.Public().Marshal()));
  env.set_payload_type(asString(payloadType));
  env.set_payload(payloadBytes);
  env.set_signature(asString(signature));
  return asBytes(env.SerializeAsString());
}

// Works from the outside in: the payload is parsed only once its signature holds. The expiration
// is returned without being compared with the clock, which is left to the caller.
Result<Voucher> OpenVoucher(ByteView envelope) {
  if (envelope.size() > kMaxVoucherBytes) return Fail("voucher: too large");
  pb::Envelope env;
  if (!env.ParseFromArray(envelope.data(), static_cast<int>(envelope.size()))) return Fail("voucher: bad envelope");
  if (!voucherPayloadType(env.payload_type())) {
    std::string hex;
    // Shows at most the first 16 bytes, so the error grows by 32 characters at the most.
    for (unsigned char c : env.payload_type().substr(0, 16)) hex += fmt::format("{:02x}", c);
    return Fail("voucher: wrong payload type " + hex);
  }
  auto key = crypto::PublicKey::Unmarshal(viewOf(env.public_key()));
  if (!key) return Fail("voucher: bad key: " + key.error().message);
  // Verifies over the type as received, not a fresh encoding of kVoucherCodec: a peer that wrote
  // 03 02 signed 03 02.
  if (!key->Verify(envelopeSigningBuffer(viewOf(env.payload_type()), viewOf(env.payload())), viewOf(env.signature())))
    return Fail("voucher: bad signature");
  pb::Voucher payload;
  if (!payload.ParseFromString(env.payload())) return Fail("voucher: bad payload");
  auto relay = PeerId::FromBytes(viewOf(payload.relay()));
  auto peer = PeerId::FromBytes(viewOf(payload.peer()));
  if (!relay || !peer) return Fail("voucher: bad peer id");
  // The signature alone proves just that the enclosed key signed. This ties that key to the relay
  // ID; without it a voucher could name one relay and be signed by another peer.
  if (!relay->Matches(*key)) return Fail("voucher: not signed by the relay");
  return Voucher{std::move(*relay), std::move(*peer), payload.expiration()};
}

// Part seconds are cut off, so 100.9 gives 100 and an expiry told to a peer is not later than the
// real one. Times before 1970 give 0 instead of wrapping to a huge unsigned value.
std::uint64_t ToUnixSeconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::chrono::system_clock::time_point FromUnixSeconds(std::uint64_t s) {
  // Far-future values are clamped so the time point cannot overflow.
  constexpr std::uint64_t kMaxSeconds = 1ULL << 40;
  return std::chrono::system_clock::time_point(std::chrono::seconds(std::min(s, kMaxSeconds)));
}

}  // namespace p2p::relay
