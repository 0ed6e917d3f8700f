// Multiaddr parsing from both forms. Whatever parses must print and encode to
// forms that parse back to the same address; the helpers must not crash.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "check.hpp"
#include "p2p/multiformats/multiaddr.hpp"

namespace {

using p2p::fuzzing::Check;

// Tries each input as a binary multiaddr and then as text, and puts every address that parses
// through the same checks. checkRoundTrips rebuilds the address from its text, its bytes and its
// components, expecting an equal one each time, and then hands it to exerciseHelpers. Input that
// neither parser takes passes without a check, and nothing is kept between runs.
void exerciseHelpers(const p2p::Multiaddr& address) {
  (void)address.IsLoopback();
  (void)address.IsPrivate();
  (void)address.IsPublic();
  (void)address.ToTcpEndpoint();
  (void)address.PeerIdPart();
  // Once per protocol, not per component, to keep long inputs fast.
  using Protocol = p2p::Multiaddr::Protocol;
  for (Protocol protocol : {Protocol::Ip4, Protocol::Tcp, Protocol::Ip6, Protocol::Dns,
                            Protocol::Dns4, Protocol::Dns6, Protocol::Dnsaddr, Protocol::Udp,
                            Protocol::P2pCircuit, Protocol::P2p, Protocol::QuicV1}) {
    const bool present = address.ValueForProtocol(protocol).has_value();
    const p2p::Multiaddr before = address.Decapsulate(protocol);
    Check(present ? before.Components().size() < address.Components().size()
                  : before == address);
  }
  if (auto endpoint = address.ToTcpEndpoint()) {
    Check(p2p::Multiaddr::FromTcpEndpoint(*endpoint).ToTcpEndpoint()->port() == endpoint->port());
  }
}

void checkRoundTrips(const p2p::Multiaddr& address) {
  auto fromText = p2p::Multiaddr::Parse(address.ToString());
  Check(fromText.has_value() && *fromText == address);
  Check(fromText->ToString() == address.ToString());
  auto fromBytes = p2p::Multiaddr::FromBytes(address.Bytes());
  Check(fromBytes.has_value() && *fromBytes == address);
  auto rebuilt = p2p::Multiaddr::FromComponents(address.Components());
  Check(rebuilt.has_value() && *rebuilt == address);
  exerciseHelpers(address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const p2p::ByteView bytes(data, size);
  if (auto address = p2p::Multiaddr::FromBytes(bytes)) {
    const p2p::Bytes encoded = address->Bytes();
    // The binary form must be canonical: accepted bytes have to equal their own re-encoding in
    // content and length. The text branch below makes no such comparison with its input.
    Check(std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end()));
    checkRoundTrips(*address);
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto address = p2p::Multiaddr::Parse(text)) {
    checkRoundTrips(*address);
  }
  return 0;
}
