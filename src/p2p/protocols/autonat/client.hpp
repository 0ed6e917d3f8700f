#pragma once
// The AutoNAT client side: asks connected peers that serve the protocol to
// dial us back at our candidate addresses, one peer per round in turn, and
// from their answers decides whether we are reachable. A run of successful
// dial-backs makes us Public, a run of failed ones Private; refusals and
// server errors say nothing about us and change nothing. The verdict goes to
// Host::SetReachability, which ignores it when the reachability is forced.
//
// Candidates are our advertised addresses plus every observed address, even
// one seen by a single peer: a node behind a NAT often has one observer
// only. An observed address a dial-back reached is advertised once we are
// Public, and withdrawn when we turn Private.
//
// Concurrency: probes run one at a time on the client's strand, where the
// timer, the last peer asked and the stream in flight live. The verdict
// and the counters sit behind mu_, never held across a co_await.
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "p2p/host.hpp"
#include "p2p/protocols/autonat/message.hpp"

namespace p2p::autonat {

struct ClientConfig {
  // Send loopback and private addresses too (tests on one machine).
  bool allowPrivateAddrs = false;
  // First probe after start, and after a server appears while Unknown.
  net::Clock::duration bootDelay = std::chrono::seconds(15);
  net::Clock::duration retryInterval = std::chrono::minutes(1);     // while Unknown
  net::Clock::duration refreshInterval = std::chrono::minutes(15);  // once decided
  // One request, dial-back included.
  net::Clock::duration requestTimeout = std::chrono::seconds(30);
  // Answers in a row needed to change the verdict.
  std::size_t successThreshold = 3;
  std::size_t failureThreshold = 3;
  std::size_t maxCandidates = 8;
};

struct ClientStats {
  std::uint64_t reached = 0;     // OK answers
  std::uint64_t unreached = 0;   // E_DIAL_ERROR answers
  std::uint64_t noEvidence = 0;  // refusals, server errors, no answer
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> Start(std::shared_ptr<Host> host, ClientConfig config);
  void Close();

  // What the probes say, even when the host's reachability is forced.
  Reachability Verdict() const;
  ClientStats Stats() const;
  // Probes at once, e.g. after our addresses changed.
  void ProbeSoon();

 private:
  Client(std::shared_ptr<Host> host, ClientConfig config);
  asio::awaitable<void> run();
  asio::awaitable<void> probe();
  asio::awaitable<std::optional<DialResponse>> ask(PeerId server, Message request);
  std::optional<PeerId> pickServer() const;
  std::vector<Multiaddr> candidates() const;
  void record(const DialResponse& response, const std::vector<Multiaddr>& sent);
  void advertiseReached(Reachability verdict);
  void serverAppeared();
  net::Clock::duration nextDelay() const;

  const std::shared_ptr<Host> host_;
  const ClientConfig config_;
  const asio::any_io_executor strand_;
  std::atomic<bool> closed_ = false;

  // On strand_ only.
  asio::steady_timer timer_;
  std::optional<PeerId> lastAsked_;
  std::shared_ptr<p2p::ByteStream> inFlight_;
  bool probing_ = false;
  bool soon_ = false;  // a server appeared during a probe

  mutable std::mutex mu_;
  Reachability verdict_ = Reachability::Unknown;  // guarded by mu_
  std::size_t reachedRun_ = 0;                    // guarded by mu_
  std::size_t unreachedRun_ = 0;                  // guarded by mu_
  std::set<Multiaddr> reachedAt_;                 // guarded by mu_
  ClientStats stats_;                             // guarded by mu_
};

}  // namespace p2p::autonat
