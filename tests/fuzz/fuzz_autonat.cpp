// AutoNAT messages from hostile bytes. Whatever decodes must encode to a
// message that decodes to the same thing; the framed reader must end on any
// input; and whatever a request lists, the server may only pick addresses at
// the requester's own IP, public ones, a few at most.
#include <cstdint>
#include <cstdlib>

#include "check.hpp"
#include "read_to_end.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/protocols/autonat/message.hpp"
#include "p2p/protocols/autonat/service.hpp"

namespace {

using p2p::ByteView;
using p2p::Multiaddr;
using namespace p2p::autonat;

using p2p::fuzzing::Check;

const p2p::PeerId& requester() {
  static const p2p::PeerId id = p2p::PeerId::FromPublicKey(p2p::crypto::PrivateKey::GenerateEd25519().Public());
  return id;
}

void checkCandidates(const std::vector<Multiaddr>& addrs) {
  static const Multiaddr observed = *Multiaddr::Parse("/ip4/203.0.113.7/tcp/40000");
  ServiceConfig config;
  config.maxAddrsPerRequest = 3;
  const auto picked = Service::DialCandidates(requester(), observed, addrs, config);
  Check(picked.size() <= config.maxAddrsPerRequest);
  for (const auto& a : picked) {
    auto ep = a.ToTcpEndpoint();
    Check(ep.has_value() && ep->address() == observed.ToTcpEndpoint()->address());
    Check(a.IsPublic() && ep->port() != 0);
  }
}

void checkDecode(ByteView input) {
  auto message = DecodeMessage(input);
  if (!message) return;
  if (message->dial) {
    Check(message->dial->addrs.size() <= kMaxAddrsPerDial);
    checkCandidates(message->dial->addrs);
  }
  const p2p::Bytes again = EncodeMessage(*message);
  auto decoded = DecodeMessage(again);
  Check(decoded.has_value() && *decoded == *message);
}

void checkRead(ByteView input) {
  Check(p2p::fuzzing::ReadFinishes(input, [](p2p::ByteStream& s) { return ReadMessage(s); }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  checkDecode(input);
  checkRead(input);
  return 0;
}
