/*
 * Keeps the QUIC endpoints of one node and chooses which of them a dial leaves from. Listen opens
 * an endpoint and starts a loop that hands its accepted connections to inbound_; Dial and Punch
 * both go through endpointFor, so they pick the same socket for the same address family. The mutex
 * guards the listeners, the dial-only endpoints and the closed flag, and after Close no endpoint
 * is added.
 */
#include "p2p/net/quic_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace p2p::net {

QuicTransport::QuicTransport(asio::io_context& ioc, crypto::PrivateKey identity, quic::QuicConfig config,
                             Inbound inbound)
    : ioc_(ioc), identity_(std::move(identity)), config_(config), inbound_(std::move(inbound)) {}

QuicTransport::~QuicTransport() { Close(); }

Result<Multiaddr> QuicTransport::Listen(const Multiaddr& addr) {
  auto where = addr.ToQuicEndpoint();
  if (!where) return std::unexpected(where.error());
  auto endpoint = quic::Endpoint::Open(ioc_, *where, identity_, true, config_);
  if (!endpoint) return std::unexpected(endpoint.error());
  Multiaddr bound = Multiaddr::FromQuicEndpoint((*endpoint)->LocalEndpoint());
  {
    // The endpoint was opened without the lock, so Close may have run meanwhile. Close could not
    // see this endpoint, which is why it is closed here.
    std::lock_guard lock(mu_);
    if (closed_) {
      (*endpoint)->Close();
      return Fail("quic: closed");
    }
    listeners_.push_back({*endpoint, bound});
  }
  asio::co_spawn((*endpoint)->Executor(), acceptLoop(*endpoint), asio::detached);
  return bound;
}

std::vector<Multiaddr> QuicTransport::ListenAddrs() const {
  std::lock_guard lock(mu_);
  std::vector<Multiaddr> out;
  for (const auto& l : listeners_) out.push_back(l.addr);
  return out;
}

asio::awaitable<void> QuicTransport::acceptLoop(std::shared_ptr<quic::Endpoint> endpoint) {
  for (;;) {
    auto conn = co_await endpoint->Accept();
    // Accept yields no connection once the endpoint is closed, and that is how the loop ends.
    if (!conn) co_return;  // the endpoint closed
    inbound_(std::move(*conn));
  }
}

Result<std::shared_ptr<quic::Endpoint>> QuicTransport::endpointFor(bool v6, bool fromListenPort) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("quic: closed");
  // A listener of the same family, unspecified address first: it can reach
  // anywhere.
  std::shared_ptr<quic::Endpoint> specific;
  // With one IPv4 listener on a specific address and a later one on the unspecified address, an
  // IPv4 dial gets the second; the first is only the fallback.
  for (const auto& l : listeners_) {
    if (!fromListenPort) break;
    const auto local = l.endpoint->LocalEndpoint();
    if (local.address().is_v6() != v6) continue;
    if (local.address().is_unspecified()) return l.endpoint;
    if (!specific) specific = l.endpoint;
  }
  if (specific) return specific;
  // The lock stays held while the endpoint is opened, so two simultaneous first dials share one
  // socket. A failed open leaves the slot empty and the next dial tries again.
  auto& made = dialOnly_[v6 ? 1 : 0];
  if (!made) {
    const quic::udp::endpoint any(v6 ? asio::ip::address(asio::ip::address_v6::any())
                                     : asio::ip::address(asio::ip::address_v4::any()),
                                  0);
    auto endpoint = quic::Endpoint::Open(ioc_, any, identity_, false, config_);
    if (!endpoint) return std::unexpected(endpoint.error());
    made = *endpoint;
  }
  return made;
}

asio::awaitable<Result<quic::Established>> QuicTransport::Dial(const Multiaddr& addr, std::optional<PeerId> expected,
                                                               std::chrono::steady_clock::duration timeout,
                                                               bool fromListenPort) {
  auto to = addr.ToQuicEndpoint();
  if (!to) co_return std::unexpected(to.error());
  auto endpoint = endpointFor(to->address().is_v6(), fromListenPort);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  co_return co_await (*endpoint)->Dial(*to, std::move(expected), timeout);
}

// Best effort: an address that is not QUIC, or a missing endpoint, is silently ignored.
void QuicTransport::Punch(const Multiaddr& addr) {
  auto to = addr.ToQuicEndpoint();
  if (!to) return;
  if (auto endpoint = endpointFor(to->address().is_v6(), true)) (*endpoint)->Punch(*to);
}

// Collects the endpoints under the lock and closes them after releasing it. A second call, such as
// the destructor's, does nothing.
void QuicTransport::Close() {
  std::vector<std::shared_ptr<quic::Endpoint>> all;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (const auto& l : listeners_) all.push_back(l.endpoint);
    for (auto& d : dialOnly_)
      if (d) all.push_back(d);
  }
  for (auto& e : all) e->Close();
}

}  // namespace p2p::net
