/*
 * Takes ownership of a raw stream and brings it through three steps in a fixed order: agree on a
 * security protocol, run its handshake, then settle the muxer and start the session over the
 * secured stream. The outbound and inbound entry points differ in who proposes and who answers,
 * and both end in finish, where the outbound flag carries that role on. The first step that fails
 * ends the upgrade with an error.
 */
#include "p2p/net/upgrader.hpp"

#include "p2p/crypto/noise.hpp"
#include "p2p/crypto/tls.hpp"
#include "p2p/net/multistream.hpp"

namespace p2p::net {
namespace {

// In order of preference: a dialer proposes TLS only to a peer that refuses
// Noise. A listener takes either.
const std::vector<std::string> kSecurity = {crypto::kNoiseProtocolId, crypto::tls::kProtocolId};
// Serves both as the list offered inside Noise and as the one negotiated afterwards. finish builds
// a yamux session whatever name was agreed, so another entry here also needs a branch there.
const std::vector<std::string> kMuxers = {mux::kYamuxProtocolId};

bool supports(const std::vector<std::string>& list, std::string_view p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

// When both sides listed muxers in the handshake, the first of the
// initiator's list that both support is used without another negotiation.
std::optional<std::string> inlinedMuxer(const crypto::SecureConn& secure, bool outbound) {
  // An empty list means the handshake brought no muxers from the peer, so finish has to negotiate.
  if (secure.remoteMuxers.empty()) return std::nullopt;
  // Both ends must walk the same list to reach the same answer: if the dialer listed a, b and the
  // listener b, a, both would pick a.
  const auto& initiator = outbound ? kMuxers : secure.remoteMuxers;
  const auto& responder = outbound ? secure.remoteMuxers : kMuxers;
  for (const auto& m : initiator)
    if (supports(responder, m)) return m;
  return std::nullopt;
}

asio::awaitable<Result<UpgradedConn>> finish(crypto::SecureConn secure, bool outbound,
                                             const mux::YamuxConfig& muxConfig) {
  if (inlinedMuxer(secure, outbound)) {
    auto session = mux::Session::Create(std::move(secure.stream), outbound, muxConfig);
    co_return UpgradedConn{std::move(session), std::move(secure.remotePeer), std::move(secure.remoteKey)};
  }
  // Borrowed for the negotiation only. secure keeps ownership until the move into Create, so after
  // a failure the stream goes away with this coroutine's frame.
  ByteStream& s = *secure.stream;
  // No co_await inside ?: here: GCC 12 destroys the wrong temporary.
  Result<std::string> muxer;
  if (outbound) {
    muxer = co_await SelectOneOf(s, kMuxers);
  } else {
    muxer = co_await Negotiate(s, [](std::string_view p) { return supports(kMuxers, p); });
  }
  if (!muxer) co_return Fail("muxer negotiation: " + muxer.error().message);
  auto session = mux::Session::Create(std::move(secure.stream), outbound, muxConfig);
  co_return UpgradedConn{std::move(session), std::move(secure.remotePeer), std::move(secure.remoteKey)};
}

// The handshake of the agreed security protocol (one of kSecurity).
asio::awaitable<Result<crypto::SecureConn>> secureOutbound(const std::string& security, ByteStreamPtr raw,
                                                           const crypto::PrivateKey& identity,
                                                           std::optional<PeerId> expected) {
  if (security == crypto::tls::kProtocolId) {
    co_return co_await crypto::tls::SecureOutbound(std::move(raw), identity, std::move(expected));
  }
  // Noise is handed our muxer list to carry in its handshake; the TLS call above takes none.
  crypto::NoiseOptions options{.muxers = kMuxers};
  co_return co_await crypto::SecureOutbound(std::move(raw), identity, std::move(expected), options);
}

asio::awaitable<Result<crypto::SecureConn>> secureInbound(const std::string& security, ByteStreamPtr raw,
                                                          const crypto::PrivateKey& identity) {
  if (security == crypto::tls::kProtocolId) co_return co_await crypto::tls::SecureInbound(std::move(raw), identity);
  crypto::NoiseOptions options{.muxers = kMuxers};
  co_return co_await crypto::SecureInbound(std::move(raw), identity, options);
}

}  // namespace

const std::vector<std::string>& DefaultSecurity() { return kSecurity; }

asio::awaitable<Result<UpgradedConn>> UpgradeOutbound(ByteStreamPtr raw, const crypto::PrivateKey& identity,
                                                      std::optional<PeerId> expected,
                                                      const mux::YamuxConfig& muxConfig,
                                                      std::vector<std::string> proposed) {
  // Only what a listener of ours would take.
  std::erase_if(proposed, [](const std::string& p) { return !supports(kSecurity, p); });
  // Reached when the caller passed an empty list or only names outside kSecurity. The erase keeps
  // the order of the rest, so TLS followed by an unknown name proposes TLS alone.
  if (proposed.empty()) co_return Fail("security negotiation: no protocol to propose");
  // raw is only lent here; it moves into the handshake once a protocol is agreed, and nothing may
  // use it after that.
  auto security = co_await SelectOneOf(*raw, proposed);
  if (!security) co_return Fail("security negotiation: " + security.error().message);
  auto secure = co_await secureOutbound(*security, std::move(raw), identity, std::move(expected));
  if (!secure) co_return std::unexpected(secure.error());
  co_return co_await finish(std::move(*secure), true, muxConfig);
}

asio::awaitable<Result<UpgradedConn>> UpgradeInbound(ByteStreamPtr raw, const crypto::PrivateKey& identity,
                                                     const mux::YamuxConfig& muxConfig) {
  // Either protocol is accepted, so the dialer's order decides which one is used.
  auto security = co_await Negotiate(*raw, [](std::string_view p) { return supports(kSecurity, p); });
  if (!security) co_return Fail("security negotiation: " + security.error().message);
  auto secure = co_await secureInbound(*security, std::move(raw), identity);
  if (!secure) co_return std::unexpected(secure.error());
  co_return co_await finish(std::move(*secure), false, muxConfig);
}

}  // namespace p2p::net
