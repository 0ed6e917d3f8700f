#pragma once
// Message authorship: the author signs each message it publishes, and under
// strict signing every received message must carry a valid signature by the
// peer named in its `from` field.
#include <cstdint>
#include <string_view>

#include "p2p/crypto/keys.hpp"
#include "p2p/error.hpp"
#include "p2p/protocols/gossipsub/rpc.hpp"

namespace p2p::gossipsub {

// Put before the signed bytes so a pubsub signature cannot be taken for a
// signature over anything else.
inline constexpr std::string_view kSignaturePrefix = "libp2p-pubsub:";

// kSignaturePrefix followed by the protobuf encoding of the message without
// its signature and key fields.
Bytes SignedBytes(const Message& message);

// The 8-byte big-endian form of a sequence number.
Bytes EncodeSeqno(std::uint64_t seqno);

// Stamps the message as ours and signs it: sets from, a fresh seqno when it
// has none, the key when the peer ID cannot carry it, and the signature.
void Sign(Message& message, const crypto::PrivateKey& key);

// Strict verification: from, seqno and signature are required; the key comes
// from the key field or, when absent, from the peer ID itself, and must be
// the key of `from`.
Result<void> Verify(const Message& message);

// The default message ID: the from bytes followed by the seqno bytes.
Bytes MessageId(const Message& message);

}  // namespace p2p::gossipsub
