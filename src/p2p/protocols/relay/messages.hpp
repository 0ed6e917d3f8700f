#pragma once
// Circuit relay messages: the hop protocol a client speaks to a relay, the
// stop protocol a relay speaks to the target of a circuit, and the voucher a
// relay signs for each reservation. One length-prefixed protobuf message at
// a time, each small and bounded.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/error.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/net/async_util.hpp"
#include "p2p/stream.hpp"

namespace p2p::relay {

namespace asio = boost::asio;

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";

inline constexpr std::size_t kMaxMessageBytes = 8 * 1024;
inline constexpr std::size_t kMaxAddrsPerMessage = 32;
inline constexpr std::size_t kMaxVoucherBytes = 1024;
inline constexpr std::size_t kMaxPeerIdBytes = 128;

// Envelope domain and payload type (multicodec 0x0302 as a varint).
inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
inline constexpr std::uint64_t kVoucherCodec = 0x0302;

enum class Status : std::uint32_t {
  Unused = 0,
  Ok = 100,
  ReservationRefused = 200,
  ResourceLimitExceeded = 201,
  PermissionDenied = 202,
  ConnectionFailed = 203,
  NoReservation = 204,
  MalformedMessage = 400,
  UnexpectedMessage = 401,
};
std::string_view StatusName(Status s);

// What a relay allows on one circuit; zero means no bound.
struct Limit {
  std::uint32_t durationSeconds = 0;
  std::uint64_t dataBytes = 0;
  bool Bounded() const { return durationSeconds != 0 || dataBytes != 0; }
  friend bool operator==(const Limit&, const Limit&) = default;
};

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct ReservationInfo {
  std::uint64_t expireUnixSeconds = 0;
  std::vector<Multiaddr> addrs;
  Bytes voucher;  // a sealed envelope; empty when the relay sent none
  friend bool operator==(const ReservationInfo&, const ReservationInfo&) = default;
};

enum class HopType : std::uint8_t { Reserve = 0, Connect = 1, Status = 2 };
enum class StopType : std::uint8_t { Connect = 0, Status = 1 };

struct HopMessage {
  HopType type = HopType::Status;
  std::optional<PeerInfo> peer;
  std::optional<ReservationInfo> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;
  friend bool operator==(const HopMessage&, const HopMessage&) = default;
};

struct StopMessage {
  StopType type = StopType::Status;
  std::optional<PeerInfo> peer;
  std::optional<Limit> limit;
  std::optional<Status> status;
  friend bool operator==(const StopMessage&, const StopMessage&) = default;
};

// Why a message was refused: the peer hears MalformedMessage for what does
// not parse and UnexpectedMessage for an unknown type. A transport failure
// (nothing to answer) has status Unused.
struct DecodeError {
  Status status = Status::MalformedMessage;
  std::string message;
};
template <class T>
using Decoded = std::expected<T, DecodeError>;

Bytes EncodeHop(const HopMessage& message);
// Refuses bad protobuf, unknown types, bad peer IDs and anything past the
// bounds above. Addresses that do not parse are dropped; an unknown status
// code reads as Unused.
Decoded<HopMessage> DecodeHop(ByteView bytes);
Bytes EncodeStop(const StopMessage& message);
Decoded<StopMessage> DecodeStop(ByteView bytes);

// Reads one length-prefixed message and nothing after it: the stream may
// carry a relayed connection right behind it.
asio::awaitable<Decoded<HopMessage>> ReadHop(p2p::ByteStream& stream);
asio::awaitable<p2p::ErrorCode> WriteHop(p2p::ByteStream& stream, const HopMessage& message);
asio::awaitable<Decoded<StopMessage>> ReadStop(p2p::ByteStream& stream);
asio::awaitable<p2p::ErrorCode> WriteStop(p2p::ByteStream& stream, const StopMessage& message);

// A read with a deadline; running out of time reads as a transport failure.
template <class T>
asio::awaitable<Decoded<T>> ReadWithin(asio::awaitable<Decoded<T>> read, std::chrono::steady_clock::duration timeout) {
  auto wrapped = [](asio::awaitable<Decoded<T>> r) -> asio::awaitable<Result<Decoded<T>>> {
    co_return co_await std::move(r);
  };
  auto r = co_await net::WithTimeout(wrapped(std::move(read)), timeout, "relay");
  if (!r) co_return std::unexpected(DecodeError{Status::Unused, r.error().message});
  co_return std::move(*r);
}

// A relay's promise to serve `peer` until `expiration`.
struct Voucher {
  PeerId relay;
  PeerId peer;
  std::uint64_t expirationUnixSeconds = 0;
  friend bool operator==(const Voucher&, const Voucher&) = default;
};

// The voucher in a signed envelope, signed by the relay's key.
Bytes SealVoucher(const Voucher& voucher, const crypto::PrivateKey& relayKey);
// Checks the envelope's payload type and signature, and that the signer is
// the relay the voucher names.
Result<Voucher> OpenVoucher(ByteView envelope);

// Unix seconds of a system clock time and back.
std::uint64_t ToUnixSeconds(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromUnixSeconds(std::uint64_t s);

}  // namespace p2p::relay
