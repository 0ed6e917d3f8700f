#pragma once
// Direct connection upgrade: when a peer reaches us over a relayed (limited)
// connection, we try to replace it with a direct one. First a plain dial to
// the peer's public addresses; failing that, both sides swap addresses over
// the relayed connection and dial each other at the same moment, so that
// each NAT sees the other's packets as answers to its own. Once a direct
// connection exists new streams use it and the relayed one is closed after a
// grace period.
//
// Roles: the side that accepted the relayed connection drives (initiator);
// the other answers on kProtocol (responder). TCP and QUIC addresses are
// used; over QUIC the initiator only opens its NAT and the responder dials.
//
// Concurrency: the service's state sits behind mu_, never held across a
// co_await. Each hole punch runs on a strand of its own (the responder on
// its stream's strand) and is cancelled by Close.
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "p2p/host.hpp"
#include "p2p/protocols/dcutr/message.hpp"

namespace p2p::dcutr {

// How one hole punch ended, on either side.
struct Outcome {
  Outcome(PeerId p, bool isInitiator) : peer(std::move(p)), initiator(isInitiator) {}
  PeerId peer;
  bool direct = false;  // a direct connection to the peer exists now
  int attempts = 0;     // exchanges run; 0 when a plain dial was enough or nothing ran
  bool initiator = true;
  std::string error;  // why it failed, for the log
};

struct ServiceConfig {
  // Exchanges before giving up (the initiator's; the responder answers each).
  int maxAttempts = 3;
  // Hole punches running at once, both roles together.
  std::size_t maxConcurrent = 16;
  // Addresses of the peer dialled per attempt.
  std::size_t maxDialAddrs = 8;
  // First try a plain dial when the peer advertises public addresses.
  bool unilateral = true;
  // Loopback addresses count as usable (tests on one machine).
  bool allowLoopback = false;
  std::chrono::milliseconds identifyWait{5000};    // for the peer's addresses
  std::chrono::milliseconds streamTimeout{10000};  // opening the stream and each message
  std::chrono::milliseconds dialTimeout{5000};     // each simultaneous dial
  std::chrono::milliseconds retryPause{1000};      // lets the responder finish its dials
  std::chrono::milliseconds relayGrace{10000};     // before closing the relayed connection
  // Called once per hole punch that ended, from any thread.
  std::function<void(const Outcome&)> onResult;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Serves kProtocol and watches new connections.
  static std::shared_ptr<Service> Start(std::shared_ptr<Host> host, ServiceConfig config);
  ~Service();

  // Stops serving and watching, and cancels running hole punches.
  void Close();
  // Hole punches running now, both roles.
  std::size_t Active() const;

 private:
  struct Job;
  struct Race;
  enum class Claim { Taken, Busy, Full };
  // What one CONNECT exchange gave the initiator. The stream stays open
  // until the dials are over so the SYNC is never cut off by a reset.
  struct Exchanged {
    std::vector<Multiaddr> addrs;
    net::Clock::duration rtt{};
    p2p::ByteStreamPtr stream;
  };

  Service(std::shared_ptr<Host> host, ServiceConfig config);
  void start();
  void connected(const net::ConnectionPtr& conn);
  void identified(const net::ConnectionPtr& conn);
  // Registers a job Close can cancel; nullptr once closed.
  std::shared_ptr<Job> newJob(asio::any_io_executor strand);
  void spawnJob(std::shared_ptr<Job> job, asio::awaitable<void> op);
  asio::awaitable<void> runJob(std::shared_ptr<Job> job, asio::awaitable<void> op);
  // Takes the peer's hole-punch slot for one role.
  Claim claim(const PeerId& peer, bool initiator);
  void release(const PeerId& peer, bool initiator);

  asio::awaitable<void> initiate(net::ConnectionPtr relayed);
  // A plain dial, then the exchanges; true once a direct connection exists.
  asio::awaitable<bool> upgrade(net::ConnectionPtr relayed, Outcome& outcome);
  asio::awaitable<void> waitIdentified(const net::ConnectionPtr& relayed);
  asio::awaitable<Result<Exchanged>> exchange(net::ConnectionPtr relayed);
  asio::awaitable<void> respond(net::IncomingStream in);
  // Dials every address at once; the first direct connection to the peer
  // (ours or one the peer opened meanwhile) wins and the rest are cancelled.
  // awaitPeer: keep waiting for the peer's dial until the dial timeout.
  asio::awaitable<Result<net::ConnectionPtr>> dialFirst(PeerId peer, std::vector<Multiaddr> addrs,
                                                        net::DialOptions options, bool awaitPeer);
  void succeeded(const net::ConnectionPtr& relayed);
  asio::awaitable<void> closeRelayedLater(net::ConnectionPtr relayed);
  net::ConnectionPtr directConnection(const PeerId& peer) const;
  // TCP addresses worth dialling (or sending), deduplicated, at most limit.
  std::vector<Multiaddr> usable(const std::vector<Multiaddr>& addrs, std::size_t limit) const;
  std::vector<Multiaddr> ourAddrs() const;
  void report(Outcome outcome);

  std::shared_ptr<Host> host_;
  ServiceConfig config_;
  int notifyId_ = 0;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::uint64_t nextJob_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Job>> jobs_;
  std::set<PeerId> initiating_;
  std::set<PeerId> responding_;
  // Per relayed connection we drive: set once identify has run on it.
  std::map<std::uint64_t, std::shared_ptr<net::SharedResult<bool>>> identifyWaits_;
  // Races in progress per peer, woken when a direct connection appears.
  std::multimap<PeerId, std::shared_ptr<Race>> races_;
};

}  // namespace p2p::dcutr
