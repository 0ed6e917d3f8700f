#pragma once
// Keeps this host reachable through a fixed set of relays while it sits
// behind a NAT: one reservation per relay, renewed before it runs out and
// retried with back-off after failures, advertised as circuit addresses.
// When the host turns out to be publicly reachable the circuits are dropped.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "p2p/host.hpp"
#include "p2p/protocols/relay/client.hpp"

namespace p2p::relay {

struct AutoRelayConfig {
  std::chrono::seconds renewBefore = std::chrono::minutes(10);
  // A relay handing out short reservations is not asked more often than this.
  std::chrono::seconds minRenewInterval = std::chrono::seconds(30);
  std::chrono::seconds retryInitial = std::chrono::seconds(30);
  std::chrono::seconds retryMax = std::chrono::minutes(10);
  std::chrono::seconds reserveTimeout = std::chrono::seconds(30);
};

class AutoRelay : public std::enable_shared_from_this<AutoRelay> {
 public:
  static std::shared_ptr<AutoRelay> Start(std::shared_ptr<Host> host, std::shared_ptr<Client> client,
                                          std::vector<PeerAddrs> staticRelays, AutoRelayConfig cfg = {});
  ~AutoRelay();

  void Close();
  // `<relay addr>/p2p/<relay>/p2p-circuit` for every live reservation.
  std::vector<Multiaddr> CircuitAddrs() const;

 private:
  struct RelayState {
    PeerAddrs relay;
    std::optional<Reservation> reservation;
    std::chrono::steady_clock::time_point due;
    std::chrono::steady_clock::duration backoff;
  };

  AutoRelay(std::shared_ptr<Host> host, std::shared_ptr<Client> client, std::vector<PeerAddrs> relays,
            AutoRelayConfig cfg);
  void start();
  asio::awaitable<void> run();
  asio::awaitable<void> reserveDue();
  void recordOutcome(const PeerId& relay, Result<Reservation> outcome);
  std::chrono::steady_clock::time_point nextDue() const;
  void reachabilityChanged(Reachability r);
  void relayDisconnected(const PeerId& peer);
  void wake();

  std::weak_ptr<Host> host_;
  std::shared_ptr<Client> client_;
  AutoRelayConfig cfg_;
  asio::any_io_executor strand_;
  asio::steady_timer timer_;  // strand only
  bool wakePending_ = false;  // strand only
  int addrSource_ = 0;
  int notifyId_ = 0;
  int reachabilityId_ = 0;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<RelayState> relays_;
};

}  // namespace p2p::relay
