// The Noise handshake as a state machine, fed hostile messages: the
// responder's view of messages 1 and 3, the initiator's view of message 2, and
// the payload decoder. Keys are fixed, so a message equal to the honest one
// must be accepted and any other second or third message must be refused.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "check.hpp"
#include "fuzz_input.hpp"
#include "p2p/crypto/noise.hpp"

namespace {

using p2p::Bytes;
using p2p::ByteView;
using p2p::crypto::NoiseFixedKeys;
using p2p::crypto::NoiseHandshake;
using p2p::crypto::NoiseKey;

using namespace p2p::fuzzing;

NoiseKey fixedKey(std::uint8_t byte) {
  NoiseKey key{};
  key.fill(byte);
  return key;
}

const p2p::crypto::PrivateKey& identity(int side) {
  static const auto initiator = p2p::crypto::PrivateKey::Ed25519FromSeed(Bytes(32, 1)).value();
  static const auto responder = p2p::crypto::PrivateKey::Ed25519FromSeed(Bytes(32, 2)).value();
  return side == 0 ? initiator : responder;
}

NoiseHandshake initiator() {
  return NoiseHandshake(NoiseHandshake::Role::Initiator, identity(0), {{"/yamux/1.0.0"}}, std::nullopt,
                        NoiseFixedKeys{fixedKey(0x11), fixedKey(0x12)});
}

NoiseHandshake responder() {
  return NoiseHandshake(NoiseHandshake::Role::Responder, identity(1), {{"/yamux/1.0.0"}}, std::nullopt,
                        NoiseFixedKeys{fixedKey(0x21), fixedKey(0x22)});
}

// The honest transcript under the fixed keys.
const std::vector<Bytes>& honest() {
  static const std::vector<Bytes> messages = [] {
    NoiseHandshake i = initiator();
    NoiseHandshake r = responder();
    std::vector<Bytes> out;
    out.push_back(i.WriteMessage().value());
    Check(r.ReadMessage(out[0]).has_value());
    out.push_back(r.WriteMessage().value());
    Check(i.ReadMessage(out[1]).has_value());
    out.push_back(i.WriteMessage().value());
    Check(r.ReadMessage(out[2]).has_value());
    return out;
  }();
  return messages;
}

void fuzzFirst(ByteView message) {
  NoiseHandshake r = responder();
  if (!r.ReadMessage(message)) {
    Check(message.size() < 32 || message.size() > p2p::crypto::kNoiseMaxMessageBytes);
    return;
  }
  // Any 32-byte key is taken; only a low-order one makes the reply fail.
  auto reply = r.WriteMessage();
  if (reply && Same(message, honest()[0])) {
    Check(*reply == honest()[1]);
  }
}

void fuzzSecond(ByteView message) {
  NoiseHandshake i = initiator();
  Check(i.WriteMessage().has_value());
  const bool accepted = i.ReadMessage(message).has_value();
  const bool isHonest = Same(message, honest()[1]);
  Check(accepted == isHonest);
  if (accepted) Check(i.WriteMessage().value() == honest()[2]);
}

void fuzzThird(ByteView message) {
  NoiseHandshake r = responder();
  Check(r.ReadMessage(honest()[0]).has_value());
  Check(r.WriteMessage().has_value());
  const bool accepted = r.ReadMessage(message).has_value();
  const bool isHonest = Same(message, honest()[2]);
  Check(accepted == isHonest);
  Check(r.Finish().has_value() == accepted);
}

void fuzzPayload(ByteView payload) {
  static const Bytes remoteStatic(32, 0x33);
  if (auto remote = p2p::crypto::DecodeNoisePayload(payload, remoteStatic)) {
    Check(remote->peer.Matches(remote->key));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView input(data + 1, size - 1);
  const int target = data[0] % 4;
  const bool nearHonest = (data[0] / 4) % 2 == 1;
  if (target == 3) {
    fuzzPayload(input);
    return 0;
  }
  const Bytes message = NearGood(input, honest()[target], nearHonest);
  if (target == 0) fuzzFirst(message);
  if (target == 1) fuzzSecond(message);
  if (target == 2) fuzzThird(message);
  return 0;
}
