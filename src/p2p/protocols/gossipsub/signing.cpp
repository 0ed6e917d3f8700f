/*
 * Signs outgoing pubsub messages and checks the author's signature on received ones. Sign and
 * Verify both build their input with SignedBytes, so the two sides agree only while that encoding
 * stays the same. Sequence numbers come from one process-wide counter, and MessageId joins author
 * and number.
 */
#include "p2p/protocols/gossipsub/signing.hpp"

#include <atomic>
#include <chrono>

#include "p2p/multiformats/peer_id.hpp"

namespace p2p::gossipsub {

namespace {

// Starts at the wall clock in nanoseconds so numbers keep rising across
// restarts of the node, as peers expect of one author.
std::uint64_t nextSeqno() {
  static std::atomic<std::uint64_t> counter{static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count())};
  // Relaxed order is enough: the atomic increment alone gives concurrent callers distinct numbers.
  return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

Bytes SignedBytes(const Message& message) {
  // Works on a copy, so the caller's message keeps its signature and key.
  Message stripped = message;
  stripped.signature.reset();
  stripped.key.reset();
  Bytes out(kSignaturePrefix.begin(), kSignaturePrefix.end());
  const Bytes encoded = EncodeMessage(stripped);
  out.insert(out.end(), encoded.begin(), encoded.end());
  return out;
}

Bytes EncodeSeqno(std::uint64_t seqno) {
  Bytes out(8);
  // Fills from the last byte backwards: 258 (0x0102) ends in 01 02 after six zero bytes.
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seqno & 0xff);
    seqno >>= 8;
  }
  return out;
}

void Sign(Message& message, const crypto::PrivateKey& key) {
  const crypto::PublicKey publicKey = key.Public();
  const PeerId author = PeerId::FromPublicKey(publicKey);
  // from and seqno are covered by the signature, so both must be set before SignedBytes runs
  // below.
  message.from = author.ToBytes();
  if (!message.seqno) message.seqno = EncodeSeqno(nextSeqno());
  if (author.ExtractPublicKey()) {
    message.key.reset();
  } else {
    message.key = publicKey.Marshal();
  }
  message.signature = key.Sign(SignedBytes(message));
}

Result<void> Verify(const Message& message) {
  if (!message.from) return Fail("pubsub: unsigned message: no from");
  if (!message.seqno) return Fail("pubsub: unsigned message: no seqno");
  if (!message.signature) return Fail("pubsub: unsigned message: no signature");
  auto author = PeerId::FromBytes(*message.from);
  if (!author) return Fail("pubsub: bad from: " + author.error().message);

  std::optional<crypto::PublicKey> key;
  if (message.key) {
    auto parsed = crypto::PublicKey::Unmarshal(*message.key);
    if (!parsed) return Fail("pubsub: bad key: " + parsed.error().message);
    // The key field is outside the signed bytes, so this match is what ties it to the author.
    if (!author->Matches(*parsed)) return Fail("pubsub: key is not the key of from");
    key = std::move(*parsed);
  } else {
    key = author->ExtractPublicKey();
    if (!key) return Fail("pubsub: no key and from does not carry one");
  }
  if (!key->Verify(SignedBytes(message), *message.signature)) return Fail("pubsub: bad signature");
  return {};
}

Bytes MessageId(const Message& message) {
  // Absent fields add nothing, so a message with neither from nor seqno gets an empty ID.
  Bytes id = message.from.value_or(Bytes{});
  if (message.seqno) id.insert(id.end(), message.seqno->begin(), message.seqno->end());
  return id;
}

}  // namespace p2p::gossipsub
