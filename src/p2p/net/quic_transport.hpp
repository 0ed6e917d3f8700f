#pragma once
// QUIC beside TCP: one endpoint per address family. The endpoint we listen
// on is the one we dial from, so dials leave from the port we advertise and
// a NAT mapping they open serves the peer's dial back. Without a listener a
// dial-only endpoint on a random port is made when first needed.
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/error.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/net/quic/endpoint.hpp"

namespace p2p::net {

class QuicTransport {
 public:
  using Inbound = std::function<void(quic::Established)>;

  QuicTransport(asio::io_context& ioc, crypto::PrivateKey identity, quic::QuicConfig config, Inbound inbound);
  ~QuicTransport();

  // Binds /ip4|ip6/<a>/udp/<port>/quic-v1; returns it with the port resolved.
  Result<Multiaddr> Listen(const Multiaddr& addr);
  std::vector<Multiaddr> ListenAddrs() const;
  // From the port we listen on, unless fromListenPort is false: a dial-back
  // proving reachability must not ride a NAT mapping our traffic opened.
  asio::awaitable<Result<quic::Established>> Dial(const Multiaddr& addr, std::optional<PeerId> expected,
                                                  std::chrono::steady_clock::duration timeout,
                                                  bool fromListenPort = true);
  // A few random bytes to addr from the endpoint we would dial it from.
  void Punch(const Multiaddr& addr);
  void Close();

 private:
  struct Listener {
    std::shared_ptr<quic::Endpoint> endpoint;
    Multiaddr addr;
  };
  Result<std::shared_ptr<quic::Endpoint>> endpointFor(bool v6, bool fromListenPort);
  asio::awaitable<void> acceptLoop(std::shared_ptr<quic::Endpoint> endpoint);

  asio::io_context& ioc_;
  const crypto::PrivateKey identity_;
  const quic::QuicConfig config_;
  const Inbound inbound_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<Listener> listeners_;
  std::shared_ptr<quic::Endpoint> dialOnly_[2];  // [v6], on a random port
};

}  // namespace p2p::net
