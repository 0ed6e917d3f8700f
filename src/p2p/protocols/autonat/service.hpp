#pragma once
// The AutoNAT server side: a connected peer asks us to dial it back, and we
// tell it whether that worked. Only addresses at the IP we see the peer
// come from are dialed, so nobody can aim our dials at a third host; public
// addresses only (unless configured otherwise), a few per request, with
// per-peer and global limits per minute.
//
// Concurrency: the rate-limit state sits behind mu_, never held across a
// co_await. Requests run on their connection's strand; each dial-back runs
// on a strand of its own inside the swarm.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "p2p/host.hpp"
#include "p2p/protocols/autonat/message.hpp"

namespace p2p::autonat {

struct ServiceConfig {
  // Dial loopback, private, link-local and shared addresses too (tests on
  // one machine); off, only public addresses are dialed.
  bool allowPrivateAddrs = false;
  std::size_t maxAddrsPerRequest = 4;
  // Requests that lead to dial-backs, per minute; the rest are refused.
  std::size_t maxRequestsPerPeerPerMinute = 3;
  std::size_t maxRequestsPerMinute = 30;
  // All the dial-backs of one request together.
  net::Clock::duration dialBackTimeout = std::chrono::seconds(15);
  // From the stream opening to the request read.
  net::Clock::duration readTimeout = std::chrono::seconds(10);
};

struct ServiceStats {
  std::uint64_t dialBacks = 0;  // requests we dialed back for
  std::uint64_t refused = 0;    // refused or bad requests
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> Start(std::shared_ptr<Host> host, ServiceConfig config);
  ~Service();
  void Close();
  ServiceStats Stats() const;

  // The addresses of request we would dial for a peer seen at observed,
  // in order, at most maxAddrsPerRequest; empty when nothing qualifies.
  static std::vector<Multiaddr> DialCandidates(const PeerId& peer, const Multiaddr& observed,
                                               const std::vector<Multiaddr>& request, const ServiceConfig& config);

 private:
  Service(std::shared_ptr<Host> host, ServiceConfig config);
  asio::awaitable<void> serve(net::IncomingStream in);
  asio::awaitable<Message> answer(const net::ConnectionPtr& conn, const Message& request);
  asio::awaitable<Message> dialBack(PeerId peer, std::vector<Multiaddr> addrs);
  bool admit(const PeerId& peer);

  const std::shared_ptr<Host> host_;
  const ServiceConfig config_;
  std::atomic<bool> closed_ = false;
  std::atomic<std::uint64_t> dialBacks_ = 0;
  std::atomic<std::uint64_t> refused_ = 0;

  std::mutex mu_;
  std::deque<net::Clock::time_point> recent_;                                   // guarded by mu_
  std::unordered_map<PeerId, std::deque<net::Clock::time_point>> recentByPeer_;  // guarded by mu_
};

}  // namespace p2p::autonat
