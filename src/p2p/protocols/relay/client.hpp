#pragma once
// The client side of circuit relays: reserving a slot on a relay, dialing
// peers through `/p2p-circuit` addresses, and accepting circuits a relay
// brings to us. Relayed connections are secured and multiplexed like direct
// ones and join the swarm as limited connections when the relay bounds them.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/host.hpp"
#include "p2p/protocols/relay/messages.hpp"

namespace p2p::relay {

struct Reservation {
  std::chrono::system_clock::time_point expiry;
  std::vector<Multiaddr> relayAddrs;  // each ends in the relay's /p2p
  std::optional<Limit> limit;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Installs the stop handler and the dialer of circuit addresses.
  static std::shared_ptr<Client> Attach(std::shared_ptr<Host> host);
  ~Client();

  // Reserves (or refreshes) a slot on the relay over a direct connection.
  // A voucher, when the relay sends one, must be signed by the relay and
  // name us.
  asio::awaitable<Result<Reservation>> Reserve(PeerAddrs relay, std::chrono::steady_clock::duration timeout);

  void Close();

 private:
  explicit Client(std::shared_ptr<Host> host) : host_(host) {}
  void start();
  asio::awaitable<void> serveStop(net::IncomingStream in);
  asio::awaitable<Result<net::ConnectionPtr>> dial(PeerId target, Multiaddr addr);

  std::weak_ptr<Host> host_;
  std::mutex mu_;
  bool closed_ = false;
};

// True for addresses that go through a relay.
bool IsCircuitAddr(const Multiaddr& addr);
// `<relay addr>/p2p/<relay>/p2p-circuit`, ready for a /p2p of the target.
Multiaddr CircuitAddrVia(const Multiaddr& relayAddr);

}  // namespace p2p::relay
