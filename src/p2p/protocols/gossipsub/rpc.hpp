#pragma once
// Pubsub RPCs: subscriptions, published messages and gossip control, sent as
// varint-length-prefixed protobuf messages on a long-lived stream. Decoding
// refuses anything past the bounds below, so a peer cannot make us hold more
// than one bounded RPC at a time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/stream.hpp"

namespace p2p::gossipsub {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxRpcBytes = 1024 * 1024;
// Leaves room in an RPC for the other fields of a message carrying it.
inline constexpr std::size_t kMaxMessageDataBytes = kMaxRpcBytes - 16 * 1024;
inline constexpr std::size_t kMaxSubscriptionsPerRpc = 1024;
inline constexpr std::size_t kMaxMessagesPerRpc = 1024;
// IHAVE, IWANT, GRAFT and PRUNE entries together.
inline constexpr std::size_t kMaxControlEntriesPerRpc = 1024;
inline constexpr std::size_t kMaxIHaveIdsPerRpc = 5000;
inline constexpr std::size_t kMaxIWantIdsPerRpc = 5000;
inline constexpr std::size_t kMaxPrunePeersPerRpc = 64;
inline constexpr std::size_t kMaxTopicBytes = 256;
inline constexpr std::size_t kMaxMessageIdBytes = 256;
inline constexpr std::size_t kMaxPeerIdBytes = 128;
inline constexpr std::size_t kMaxSeqnoBytes = 8;
inline constexpr std::size_t kMaxSignatureBytes = 1024;
// Room for an RSA key in its protobuf encoding.
inline constexpr std::size_t kMaxKeyBytes = 2048;
inline constexpr std::size_t kMaxSignedPeerRecordBytes = 4096;

// Absent and empty optional fields differ on the wire and in signatures, so
// the optional ones stay optional here.
struct Message {
  std::optional<Bytes> from;  // author's peer ID, binary
  std::optional<Bytes> data;
  std::optional<Bytes> seqno;  // 64-bit big-endian
  std::string topic;
  std::optional<Bytes> signature;
  std::optional<Bytes> key;  // author's public key, protobuf encoded

  friend bool operator==(const Message&, const Message&) = default;
};

struct SubOpts {
  bool subscribe = false;  // false: unsubscribe
  std::string topic;

  friend bool operator==(const SubOpts&, const SubOpts&) = default;
};

struct IHave {
  std::string topic;
  std::vector<Bytes> messageIds;

  friend bool operator==(const IHave&, const IHave&) = default;
};

struct IWant {
  std::vector<Bytes> messageIds;

  friend bool operator==(const IWant&, const IWant&) = default;
};

struct Graft {
  std::string topic;

  friend bool operator==(const Graft&, const Graft&) = default;
};

struct PeerInfo {
  Bytes peerId;
  std::optional<Bytes> signedPeerRecord;

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct Prune {
  std::string topic;
  std::vector<PeerInfo> peers;  // peer exchange
  std::optional<std::uint64_t> backoffSeconds;

  friend bool operator==(const Prune&, const Prune&) = default;
};

struct ControlMessage {
  std::vector<IHave> ihave;
  std::vector<IWant> iwant;
  std::vector<Graft> graft;
  std::vector<Prune> prune;

  bool Empty() const { return ihave.empty() && iwant.empty() && graft.empty() && prune.empty(); }
  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

struct Rpc {
  std::vector<SubOpts> subscriptions;
  std::vector<Message> publish;
  std::optional<ControlMessage> control;

  friend bool operator==(const Rpc&, const Rpc&) = default;
};

// The protobuf encoding of one message: present fields in field order.
Bytes EncodeMessage(const Message& message);
Bytes EncodeRpc(const Rpc& rpc);
// Parses an RPC. Fails on malformed protobuf, a message without a topic and
// anything past the bounds above. Unknown fields are ignored.
Result<Rpc> DecodeRpc(ByteView bytes);

// Reads one length-prefixed RPC and nothing after it.
asio::awaitable<Result<Rpc>> ReadRpc(p2p::ByteStream& stream);
// Writes one length-prefixed RPC; an RPC above kMaxRpcBytes is refused with
// asio::error::message_size before anything is written.
asio::awaitable<p2p::ErrorCode> WriteRpc(p2p::ByteStream& stream, const Rpc& rpc);

}  // namespace p2p::gossipsub
