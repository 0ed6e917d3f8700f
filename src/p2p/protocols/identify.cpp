/*
 * Converts a peer's self-description between IdentifyInfo and its protobuf form, and moves it over
 * a stream with a length prefix. Both readers end in DecodeIdentify, which applies the size and
 * count limits before it converts fields. ReadIdentify leaves later bytes on the stream, while
 * ReadLastIdentify reads in large chunks and suits a stream that is dropped afterwards. Checking
 * that the key belongs to the remote peer is a separate step, IdentifyKeyMatches, which the caller
 * has to make.
 */
#include "p2p/protocols/identify.hpp"

#include "p2p/net/length_prefixed.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "p2p/multiformats/varint.hpp"
#include "p2p/net/multistream.hpp"
#include "p2p/proto/identify.pb.h"

namespace p2p::protocols {

namespace {

// What one read asks for while the message's size is unknown: more than
// the message of a typical host.
constexpr std::size_t kReadChunkBytes = 2048;

std::string toString(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// The view borrows the string's memory, so the string must outlive it.
ByteView asBytes(const std::string& text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::optional<Multiaddr> parseAddress(const std::string& bytes) {
  auto address = Multiaddr::FromBytes(asBytes(bytes));
  if (!address) return std::nullopt;
  return std::move(*address);
}

// Looks at counts and protocol names only. An address that does not parse still counts towards the
// listen address limit, although DecodeIdentify drops it later.
Result<void> checkBounds(const pb::Identify& message) {
  if (static_cast<std::size_t>(message.listenaddrs_size()) > kMaxIdentifyListenAddrs) {
    return Fail(fmt::format("identify: more than {} listen addresses", kMaxIdentifyListenAddrs));
  }
  if (static_cast<std::size_t>(message.protocols_size()) > kMaxIdentifyProtocols) {
    return Fail(fmt::format("identify: more than {} protocols", kMaxIdentifyProtocols));
  }
  for (const auto& protocol : message.protocols()) {
    if (protocol.size() > kMaxIdentifyProtocolBytes || !net::IsValidProtocolId(protocol)) {
      return Fail("identify: bad protocol id");
    }
  }
  return {};
}

}  // namespace

Bytes EncodeIdentify(const IdentifyInfo& info) {
  pb::Identify message;
  if (!info.protocolVersion.empty()) message.set_protocolversion(info.protocolVersion);
  if (!info.agentVersion.empty()) message.set_agentversion(info.agentVersion);
  if (info.publicKey) message.set_publickey(toString(info.publicKey->Marshal()));
  for (const auto& address : info.listenAddrs) message.add_listenaddrs(toString(address.Bytes()));
  if (info.observedAddr) message.set_observedaddr(toString(info.observedAddr->Bytes()));
  for (const auto& protocol : info.protocols) message.add_protocols(protocol);
  const std::string wire = message.SerializeAsString();
  return Bytes(wire.begin(), wire.end());
}

Result<IdentifyInfo> DecodeIdentify(ByteView bytes) {
  // Comes before the parse so that oversized input costs no work, and it also keeps the cast to
  // int below in range.
  if (bytes.size() > kMaxIdentifyMessageBytes) return Fail("identify: message above the size limit");
  pb::Identify message;
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Fail("identify: malformed message");
  }
  if (auto bounded = checkBounds(message); !bounded) return std::unexpected(bounded.error());

  IdentifyInfo info;
  // Protobuf getters return an empty string for an absent field, so absent and empty versions look
  // the same to the caller.
  info.protocolVersion = message.protocolversion();
  info.agentVersion = message.agentversion();
  if (message.has_publickey()) {
    auto key = crypto::PublicKey::Unmarshal(asBytes(message.publickey()));
    if (!key) return Fail("identify: bad public key: " + key.error().message);
    info.publicKey = std::move(*key);
  }
  for (const auto& raw : message.listenaddrs()) {
    // One unparseable address is skipped without failing the message, unlike a bad public key or
    // protocol ID.
    if (auto address = parseAddress(raw)) info.listenAddrs.push_back(std::move(*address));
  }
  if (message.has_observedaddr()) info.observedAddr = parseAddress(message.observedaddr());
  info.protocols.assign(message.protocols().begin(), message.protocols().end());
  return info;
}

asio::awaitable<Result<IdentifyInfo>> ReadIdentify(p2p::ByteStream& stream) {
  auto message = co_await net::ReadLengthPrefixed(stream, kMaxIdentifyMessageBytes, "identify");
  if (!message) co_return std::unexpected(std::move(message.error()));
  co_return DecodeIdentify(*message);
}

asio::awaitable<Result<IdentifyInfo>> ReadLastIdentify(p2p::ByteStream& stream) {
  // The limit of 65536 needs 17 bits, and a varint byte holds 7, so a valid prefix takes at most 3
  // bytes.
  const std::size_t prefixLimit = multiformats::VarintSize(kMaxIdentifyMessageBytes);
  Bytes buffer;
  std::size_t needed = 1;  // bytes of prefix and message known to be missing, at least one
  for (;;) {
    const std::size_t have = buffer.size();
    // Grows the buffer to make room for the read, and the resize after the read cuts it back to
    // what arrived. With 5000 bytes of message and a 2-byte prefix, a first read of 2048 bytes
    // leaves 2954 missing, and the next read asks for exactly those.
    buffer.resize(have + std::max(needed, kReadChunkBytes));
    const auto [ec, n] = co_await stream.ReadSome(asio::buffer(buffer.data() + have, buffer.size() - have));
    buffer.resize(have + n);
    if (ec) co_return FailTransport(fmt::format("identify: read failed: {}", ec.message()));
    const auto searched = buffer.begin() + static_cast<std::ptrdiff_t>(std::min(buffer.size(), prefixLimit));
    // The last byte of a varint has its high bit clear. Without such a byte among the first three,
    // the prefix is either unfinished or too long for an allowed length.
    if (std::none_of(buffer.begin(), searched, [](std::uint8_t b) { return (b & 0x80) == 0; })) {
      if (buffer.size() >= prefixLimit) co_return Fail("identify: message above the size limit");
      continue;  // the prefix is not complete yet
    }
    auto length = multiformats::DecodeVarint(buffer);
    if (!length) co_return Fail("identify: bad length prefix: " + length.error().message);
    // Checked before the total is computed, so a huge announced length can neither overflow the
    // sum nor make the buffer grow.
    if (length->value > kMaxIdentifyMessageBytes) co_return Fail("identify: message above the size limit");
    const std::size_t total = length->size + static_cast<std::size_t>(length->value);
    // Bytes beyond the announced length may already be in the buffer, and the subspan keeps them
    // out of the parse.
    if (buffer.size() >= total) co_return DecodeIdentify(ByteView(buffer).subspan(length->size, length->value));
    needed = total - buffer.size();
  }
}

asio::awaitable<p2p::ErrorCode> WriteIdentify(p2p::ByteStream& stream, const IdentifyInfo& info) {
  const Bytes message = EncodeIdentify(info);
  co_return co_await net::WriteLengthPrefixed(stream, message);
}

bool IdentifyKeyMatches(const IdentifyInfo& info, const PeerId& peer) {
  return !info.publicKey || peer.Matches(*info.publicKey);
}

}  // namespace p2p::protocols
