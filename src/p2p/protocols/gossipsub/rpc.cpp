/*
 * Converts pubsub RPCs between the program's own structs and protobuf bytes, and moves them over
 * streams as length-prefixed frames. Incoming bytes pass a size check, the protobuf parse and a
 * walk over the field and count limits before anything is copied into an Rpc. Outgoing structs are
 * filled into protobuf objects and serialized; only their total size is checked, and only when
 * they are written to a stream. Optional message fields keep the difference between absent and
 * empty in both directions.
 */
#include "p2p/protocols/gossipsub/rpc.hpp"

#include "p2p/net/length_prefixed.hpp"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "p2p/multiformats/varint.hpp"
#include "p2p/proto/pubsub.pb.h"

namespace p2p::gossipsub {

namespace {

std::string toString(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes serialize(const google::protobuf::MessageLite& message) {
  const std::string wire = message.SerializeAsString();
  return toBytes(wire);
}

// Absent fields are left unset instead of written as empty, so the receiver can tell the two
// apart. The topic is set even when empty, because checkMessage turns down a message without one.
void fillMessage(pb::PubsubMessage& out, const Message& message) {
  if (message.from) out.set_from(toString(*message.from));
  if (message.data) out.set_data(toString(*message.data));
  if (message.seqno) out.set_seqno(toString(*message.seqno));
  out.set_topic(message.topic);
  if (message.signature) out.set_signature(toString(*message.signature));
  if (message.key) out.set_key(toString(*message.key));
}

// The limit is inclusive: a value of exactly limit bytes passes. An absent field passes too.
Result<void> checkField(bool present, const std::string& value, std::size_t limit, const char* name) {
  if (present && value.size() > limit) return Fail(fmt::format("pubsub: {} above {} bytes", name, limit));
  return {};
}

Result<void> checkTopic(const std::string& topic) { return checkField(true, topic, kMaxTopicBytes, "topic"); }

Result<void> checkIds(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  for (const auto& id : ids) {
    if (auto ok = checkField(true, id, kMaxMessageIdBytes, "message id"); !ok) return ok;
  }
  return {};
}

// The topic is the one field that must be present, though it may be empty. The first failure ends
// the walk, so the error names one field even if several are too long.
Result<void> checkMessage(const pb::PubsubMessage& message) {
  if (!message.has_topic()) return Fail("pubsub: message without a topic");
  if (auto ok = checkTopic(message.topic()); !ok) return ok;
  if (auto ok = checkField(message.has_from(), message.from(), kMaxPeerIdBytes, "from"); !ok) return ok;
  if (auto ok = checkField(message.has_data(), message.data(), kMaxMessageDataBytes, "data"); !ok) return ok;
  if (auto ok = checkField(message.has_seqno(), message.seqno(), kMaxSeqnoBytes, "seqno"); !ok) return ok;
  if (auto ok = checkField(message.has_signature(), message.signature(), kMaxSignatureBytes, "signature"); !ok) {
    return ok;
  }
  return checkField(message.has_key(), message.key(), kMaxKeyBytes, "key");
}

Result<void> checkControl(const pb::PubsubControl& control) {
  // The limit covers the four lists together: if it were 100, 60 IHAVEs with 41 GRAFTs would fail
  // though each list alone would pass. Testing it first bounds the loops below.
  const int entries = control.ihave_size() + control.iwant_size() + control.graft_size() + control.prune_size();
  if (static_cast<std::size_t>(entries) > kMaxControlEntriesPerRpc) {
    return Fail(fmt::format("pubsub: more than {} control entries", kMaxControlEntriesPerRpc));
  }
  std::size_t ihaveIds = 0;
  for (const auto& ihave : control.ihave()) {
    if (auto ok = checkTopic(ihave.topicid()); !ok) return ok;
    if (auto ok = checkIds(ihave.messageids()); !ok) return ok;
    // Summed over all IHAVEs of the RPC, so spreading the IDs over many entries does not raise the
    // limit. IWANT IDs are summed in the same way, against a limit of their own.
    ihaveIds += static_cast<std::size_t>(ihave.messageids_size());
  }
  if (ihaveIds > kMaxIHaveIdsPerRpc) return Fail(fmt::format("pubsub: more than {} IHAVE ids", kMaxIHaveIdsPerRpc));
  std::size_t iwantIds = 0;
  for (const auto& iwant : control.iwant()) {
    if (auto ok = checkIds(iwant.messageids()); !ok) return ok;
    iwantIds += static_cast<std::size_t>(iwant.messageids_size());
  }
  if (iwantIds > kMaxIWantIdsPerRpc) return Fail(fmt::format("pubsub: more than {} IWANT ids", kMaxIWantIdsPerRpc));
  for (const auto& graft : control.graft()) {
    if (auto ok = checkTopic(graft.topicid()); !ok) return ok;
  }
  for (const auto& prune : control.prune()) {
    if (auto ok = checkTopic(prune.topicid()); !ok) return ok;
    // Counted for each PRUNE by itself, unlike the ID sums above.
    if (static_cast<std::size_t>(prune.peers_size()) > kMaxPrunePeersPerRpc) {
      return Fail(fmt::format("pubsub: more than {} peers in a PRUNE", kMaxPrunePeersPerRpc));
    }
    for (const auto& peer : prune.peers()) {
      if (auto ok = checkField(true, peer.peerid(), kMaxPeerIdBytes, "peer id"); !ok) return ok;
      if (auto ok = checkField(true, peer.signedpeerrecord(), kMaxSignedPeerRecordBytes, "peer record"); !ok) {
        return ok;
      }
    }
  }
  return {};
}

// Works on the parsed protobuf, so an RPC that breaks a limit is refused before its contents are
// copied. Each list's count is tested before its entries are visited. An RPC with no entries at
// all is accepted.
Result<void> checkBounds(const pb::PubsubRPC& rpc) {
  if (static_cast<std::size_t>(rpc.subscriptions_size()) > kMaxSubscriptionsPerRpc) {
    return Fail(fmt::format("pubsub: more than {} subscriptions", kMaxSubscriptionsPerRpc));
  }
  for (const auto& sub : rpc.subscriptions()) {
    if (auto ok = checkTopic(sub.topicid()); !ok) return ok;
  }
  if (static_cast<std::size_t>(rpc.publish_size()) > kMaxMessagesPerRpc) {
    return Fail(fmt::format("pubsub: more than {} messages", kMaxMessagesPerRpc));
  }
  for (const auto& message : rpc.publish()) {
    if (auto ok = checkMessage(message); !ok) return ok;
  }
  if (rpc.has_control()) return checkControl(rpc.control());
  return {};
}

// A field that was sent empty gives empty Bytes, not nullopt.
std::optional<Bytes> optionalBytes(bool present, const std::string& value) {
  if (!present) return std::nullopt;
  return toBytes(value);
}

// Checks nothing itself and relies on checkBounds having run, which also ensures that the topic is
// present.
Message fromProto(const pb::PubsubMessage& in) {
  Message out;
  out.from = optionalBytes(in.has_from(), in.from());
  out.data = optionalBytes(in.has_data(), in.data());
  out.seqno = optionalBytes(in.has_seqno(), in.seqno());
  out.topic = in.topic();
  out.signature = optionalBytes(in.has_signature(), in.signature());
  out.key = optionalBytes(in.has_key(), in.key());
  return out;
}

std::vector<Bytes> idsFromProto(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  std::vector<Bytes> out;
  out.reserve(static_cast<std::size_t>(ids.size()));
  for (const auto& id : ids) out.push_back(toBytes(id));
  return out;
}

ControlMessage fromProto(const pb::PubsubControl& in) {
  ControlMessage out;
  for (const auto& ihave : in.ihave()) out.ihave.push_back(IHave{ihave.topicid(), idsFromProto(ihave.messageids())});
  for (const auto& iwant : in.iwant()) out.iwant.push_back(IWant{idsFromProto(iwant.messageids())});
  for (const auto& graft : in.graft()) out.graft.push_back(Graft{graft.topicid()});
  for (const auto& prune : in.prune()) {
    Prune entry{prune.topicid(), {}, std::nullopt};
    for (const auto& peer : prune.peers()) {
      entry.peers.push_back(
          PeerInfo{toBytes(peer.peerid()), optionalBytes(peer.has_signedpeerrecord(), peer.signedpeerrecord())});
    }
    // Stays nullopt when the sender gave no backoff, and handlePruneLocked then uses pruneBackoff.
    // A backoff sent as 0 is kept as 0.
    if (prune.has_backoff()) entry.backoffSeconds = prune.backoff();
    out.prune.push_back(std::move(entry));
  }
  return out;
}

// The add_ calls return entries owned by out, so writing through the references fills the RPC in
// place.
void fillControl(pb::PubsubControl& out, const ControlMessage& control) {
  for (const auto& ihave : control.ihave) {
    auto& entry = *out.add_ihave();
    entry.set_topicid(ihave.topic);
    for (const auto& id : ihave.messageIds) entry.add_messageids(toString(id));
  }
  for (const auto& iwant : control.iwant) {
    auto& entry = *out.add_iwant();
    for (const auto& id : iwant.messageIds) entry.add_messageids(toString(id));
  }
  for (const auto& graft : control.graft) out.add_graft()->set_topicid(graft.topic);
  for (const auto& prune : control.prune) {
    auto& entry = *out.add_prune();
    entry.set_topicid(prune.topic);
    for (const auto& peer : prune.peers) {
      auto& info = *entry.add_peers();
      info.set_peerid(toString(peer.peerId));
      if (peer.signedPeerRecord) info.set_signedpeerrecord(toString(*peer.signedPeerRecord));
    }
    if (prune.backoffSeconds) entry.set_backoff(*prune.backoffSeconds);
  }
}

}  // namespace

// Gives the message alone, without an RPC around it. handleIWantLocked uses the length to plan its
// batches.
Bytes EncodeMessage(const Message& message) {
  pb::PubsubMessage out;
  fillMessage(out, message);
  return serialize(out);
}

Bytes EncodeRpc(const Rpc& rpc) {
  pb::PubsubRPC out;
  for (const auto& sub : rpc.subscriptions) {
    auto& entry = *out.add_subscriptions();
    entry.set_subscribe(sub.subscribe);
    entry.set_topicid(sub.topic);
  }
  for (const auto& message : rpc.publish) fillMessage(*out.add_publish(), message);
  // mutable_control() creates the submessage, so even an empty ControlMessage is sent as present.
  // Without control the field stays off the wire.
  if (rpc.control) fillControl(*out.mutable_control(), *rpc.control);
  return serialize(out);
}

Result<Rpc> DecodeRpc(ByteView bytes) {
  // Comes before the parse to bound its work. It also guards the cast to int below, as long as the
  // limit itself fits an int.
  if (bytes.size() > kMaxRpcBytes) return Fail("pubsub: RPC above the size limit");
  pb::PubsubRPC in;
  if (!in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return Fail("pubsub: malformed RPC");
  // The check returns a Result<void>, so its error is moved into a new unexpected to fit the
  // Result<Rpc> returned here.
  if (auto ok = checkBounds(in); !ok) return std::unexpected(std::move(ok.error()));

  Rpc out;
  for (const auto& sub : in.subscriptions()) out.subscriptions.push_back(SubOpts{sub.subscribe(), sub.topicid()});
  for (const auto& message : in.publish()) out.publish.push_back(fromProto(message));
  if (in.has_control()) out.control = fromProto(in.control());
  return out;
}

// A failed read and a failed decode both come back as the error of the Result. The size limit goes
// to the frame reader as well as to DecodeRpc.
asio::awaitable<Result<Rpc>> ReadRpc(p2p::ByteStream& stream) {
  auto rpc = co_await net::ReadLengthPrefixed(stream, kMaxRpcBytes, "pubsub", "RPC");
  if (!rpc) co_return std::unexpected(std::move(rpc.error()));
  co_return DecodeRpc(*rpc);
}

asio::awaitable<p2p::ErrorCode> WriteRpc(p2p::ByteStream& stream, const Rpc& rpc) {
  const Bytes encoded = EncodeRpc(rpc);
  // Tested before the first byte goes out, so an RPC that is too large fails with message_size and
  // leaves no partial frame on the stream. ReadRpc applies the same limit.
  if (encoded.size() > kMaxRpcBytes) co_return p2p::ErrorCode(asio::error::message_size);
  co_return co_await net::WriteLengthPrefixed(stream, encoded);
}

}  // namespace p2p::gossipsub
