#pragma once
// One UDP socket carrying QUIC connections both ways: the one we listen on
// is also the one we dial from, so that a NAT mapping made by a dial serves
// the peer's dial back (hole punching). Packets are routed to connections
// by their connection ids; new clients are admitted within bounds, and
// under load must first prove their address with a Retry round trip.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "p2p/crypto/keys.hpp"
#include "p2p/error.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/net/admission.hpp"
#include "p2p/net/quic/config.hpp"
#include "p2p/net/quic/conn.hpp"
#include "p2p/net/quic/tls.hpp"
#include "p2p/net/signal.hpp"

namespace p2p::net::quic {

using udp = boost::asio::ip::udp;

// A connection whose handshake finished, with the peer it proved to be.
struct Established {
  std::shared_ptr<Conn> conn;
  PeerId remote;
  crypto::PublicKey remoteKey;
  udp::endpoint remoteAddr;
  udp::endpoint localAddr;  // the socket's (unspecified when bound so)
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Binds the socket. listen: accept new clients (else only dial).
  static Result<std::shared_ptr<Endpoint>> Open(asio::io_context& ioc, udp::endpoint bind,
                                                const crypto::PrivateKey& identity, bool listen,
                                                QuicConfig config = {});
  ~Endpoint();

  udp::endpoint LocalEndpoint() const { return local_; }
  asio::any_io_executor Executor() const { return strand_; }

  // The next connection a client opened to us.
  asio::awaitable<Result<Established>> Accept();
  // A new connection to remote; the peer must prove to be expected.
  asio::awaitable<Result<Established>> Dial(udp::endpoint remote, std::optional<PeerId> expected,
                                            std::chrono::steady_clock::duration timeout);
  // A few random bytes to remote, from this socket: opens our NAT towards a
  // peer that is about to dial us.
  void Punch(udp::endpoint remote);
  // Closes every connection and the socket. Thread-safe.
  void Close();

  // How many server handshakes are in progress (for tests and metrics).
  std::size_t PendingHandshakes() const { return pendingCount_.load(std::memory_order_relaxed); }

 private:
  friend class Conn;
  Endpoint(asio::io_context& ioc, QuicConfig config);

  asio::awaitable<void> receiveLoop(std::shared_ptr<Endpoint> self);
  void onDatagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
  void acceptNew(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
  void sendRetry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from);
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const udp::endpoint& from);

  // For connections.
  void send(const ngtcp2_addr& remote, const std::uint8_t* data, std::size_t len);
  void route(const ngtcp2_cid& cid, const std::shared_ptr<Conn>& conn);
  void unroute(const ngtcp2_cid& cid);
  void handshakeEnded(Conn& conn, bool ok);
  void connectionEnded(Conn& conn);
  const std::array<std::uint8_t, 32>& resetSecret() const { return resetSecret_; }
  // Refuses the pending handshake pushed out to make room for a newer one.
  void evict(std::uint64_t handshake);

  asio::io_context& ioc_;
  asio::strand<asio::io_context::executor_type> strand_;
  const QuicConfig config_;
  udp::socket socket_;
  udp::endpoint local_;
  ngtcp2_addr localAddr_{};
  bool listening_ = false;
  bool closed_ = false;
  // Our certificate for each new connection: made once per host key and
  // renewed before it expires.
  Result<std::shared_ptr<const crypto::tls::Certificate>> certificate() const;
  std::optional<crypto::PrivateKey> identity_;
  std::array<std::uint8_t, 32> resetSecret_{};
  std::array<std::uint8_t, 32> tokenSecret_{};

  std::unordered_map<std::string, std::shared_ptr<Conn>> byCid_;
  // Server handshakes in progress, under the same admission rules as TCP's.
  net::PendingHandshakes pending_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Conn>> pendingConns_;
  std::uint64_t nextHandshake_ = 1;
  std::atomic<std::size_t> pendingCount_ = 0;
  std::deque<std::shared_ptr<Conn>> accepted_;
  Signal acceptReady_;
};

}  // namespace p2p::net::quic
