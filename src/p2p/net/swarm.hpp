#pragma once
// The swarm holds every connection of the host: it listens, dials (one dial
// per peer at a time, address after address), upgrades raw connections,
// negotiates incoming streams and hands them to the registered handlers,
// and tells subscribers about connections opening and closing.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/mux/yamux.hpp"
#include "p2p/net/admission.hpp"
#include "p2p/net/async_util.hpp"
#include "p2p/net/peerstore.hpp"
#include "p2p/net/quic/config.hpp"
#include "p2p/net/upgrader.hpp"
#include "p2p/stream.hpp"

namespace p2p::net {

enum class Direction { Inbound, Outbound };

class InboundGuard;
class QuicTransport;
namespace quic {
struct Established;
}

struct Connection {
  std::uint64_t id = 0;
  PeerId remote;
  crypto::PublicKey remoteKey;
  Multiaddr localAddr;
  Multiaddr remoteAddr;
  Direction direction = Direction::Outbound;
  bool limited = false;  // relayed: small and short, streams only when allowed
  Clock::time_point opened;
  MuxedConnPtr session;
  asio::any_io_executor strand;  // every operation of the connection runs here
};
using ConnectionPtr = std::shared_ptr<Connection>;

struct IncomingStream {
  ByteStreamPtr stream;  // lives on conn->strand, where the handler runs too
  std::string protocol;
  ConnectionPtr conn;
};
using StreamHandler = std::function<asio::awaitable<void>(IncomingStream)>;

struct OpenedStream {
  ByteStreamPtr stream;  // usable from any executor
  std::string protocol;
  ConnectionPtr conn;
};

struct Notifiee {
  std::function<void(const ConnectionPtr&)> connected;
  std::function<void(const ConnectionPtr&)> disconnected;
};

// How one direct dial is made.
struct DialOptions {
  // Leave from our listen port (so NAT mappings match what we advertise);
  // off for dial-backs, which must not reuse an existing 4-tuple.
  bool reusePort = true;
  // Run the security and muxer handshakes as the responder over our own
  // outbound socket: the hole-punch side that TCP simultaneous open makes
  // the server. Over QUIC that side does not dial at all: it sends a few
  // random bytes to the address now and then, opening its NAT, until the
  // peer's own dial arrives.
  bool actAsResponder = false;
};

struct SwarmConfig {
  std::size_t maxConnections = 1024;
  std::size_t maxConnectionsPerPeer = 8;
  std::size_t maxPendingInbound = 64;       // handshakes in progress at once
  std::size_t maxInboundStreams = 4096;     // handlers running, all peers
  std::size_t maxInboundStreamsPerPeer = 256;
  // Pending inbound handshakes from one IPv4 address or IPv6 /64. Half the
  // total: a whole household behind one address (or a mesh on one machine)
  // may start at once, and a flood is kept in check by the total anyway,
  // which makes room at the expense of the source holding the most.
  std::size_t maxPendingInboundPerAddr = 32;
  Clock::duration dialTimeout = std::chrono::seconds(15);
  Clock::duration dialAddrTimeout = std::chrono::seconds(10);
  Clock::duration handshakeTimeout = std::chrono::seconds(15);
  // By then an inbound connection must have chosen its security protocol
  // and sent the first security message.
  Clock::duration firstStepTimeout = std::chrono::seconds(5);
  Clock::duration negotiateTimeout = std::chrono::seconds(10);
  // A peer with QUIC and TCP addresses is dialled over QUIC first; TCP
  // joins when QUIC has not connected by then, and the first connection
  // made is the one kept.
  Clock::duration quicHeadStart = std::chrono::milliseconds(250);
  bool reusePort = true;
  // Security protocols proposed when dialling over TCP, in order; empty for
  // Noise, then TLS. A listener accepts either.
  std::vector<std::string> security;
  mux::YamuxConfig yamux;
  quic::QuicConfig quic;
};

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  Swarm(asio::io_context& ioc, crypto::PrivateKey identity, std::shared_ptr<Peerstore> peerstore,
        SwarmConfig config = {});
  ~Swarm();

  const PeerId& LocalPeer() const { return local_; }
  const crypto::PrivateKey& Identity() const { return identity_; }
  std::shared_ptr<Peerstore> Peers() const { return peerstore_; }
  asio::io_context& Context() { return ioc_; }

  // Opens a listener per address (/ip4|ip6/<a>/tcp/<port>, or
  // /ip4|ip6/<a>/udp/<port>/quic-v1); returns the addresses actually bound
  // (a port of 0 resolved).
  Result<std::vector<Multiaddr>> Listen(const std::vector<Multiaddr>& addrs);
  std::vector<Multiaddr> ListenAddrs() const;

  void SetStreamHandler(const std::string& protocol, StreamHandler handler);
  void RemoveStreamHandler(const std::string& protocol);
  std::vector<std::string> Protocols() const;

  // An open connection, or a dial to the peer's known addresses (deduplicated:
  // concurrent callers share one dial).
  asio::awaitable<Result<ConnectionPtr>> Dial(PeerId peer, Clock::duration timeout);
  // Always a new connection to exactly this address, even when connected.
  asio::awaitable<Result<ConnectionPtr>> DialAddr(PeerId peer, Multiaddr addr, Clock::duration timeout,
                                                  DialOptions options);
  // Opens a stream speaking the first of protocols the peer accepts.
  asio::awaitable<Result<OpenedStream>> NewStream(PeerId peer, std::vector<std::string> protocols,
                                                  Clock::duration timeout, bool allowLimited);
  asio::awaitable<Result<OpenedStream>> NewStreamOn(ConnectionPtr conn, std::vector<std::string> protocols,
                                                    Clock::duration timeout);

  // Connections of a peer, direct ones first.
  std::vector<ConnectionPtr> Connections(const PeerId& peer) const;
  std::vector<ConnectionPtr> AllConnections() const;
  std::vector<PeerId> ConnectedPeers() const;
  // Inbound handshakes in progress.
  std::size_t PendingInbound() const;
  void ClosePeer(const PeerId& peer);
  void CloseConnection(const ConnectionPtr& conn);

  int Subscribe(Notifiee n);
  void Unsubscribe(int id);

  // Hands over a connection upgraded elsewhere (a relayed one).
  ConnectionPtr AddConnection(UpgradedConn up, Multiaddr local, Multiaddr remote, Direction dir, bool limited);

  // Another transport (the relay) may dial addresses TCP cannot.
  using ExtraDialer = std::function<asio::awaitable<Result<ConnectionPtr>>(PeerId, Multiaddr)>;
  void SetExtraDialer(std::function<bool(const Multiaddr&)> handles, ExtraDialer dialer);

  void Close();

 private:
  struct Listener;
  struct DialRace;
  Result<Multiaddr> listenTcp(const Multiaddr& addr);
  Result<std::shared_ptr<QuicTransport>> quicTransport();
  ConnectionPtr addQuic(quic::Established established, Direction dir);
  asio::awaitable<Result<ConnectionPtr>> dialQuic(PeerId peer, Multiaddr addr, Clock::duration timeout,
                                                  DialOptions options);
  asio::awaitable<Result<ConnectionPtr>> awaitPunchedDial(PeerId peer, Multiaddr addr, Clock::duration timeout);
  asio::awaitable<void> dialSequence(std::shared_ptr<DialRace> race, PeerId peer, std::vector<Multiaddr> addrs,
                                     Clock::time_point deadline);
  asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> listener);
  asio::awaitable<void> handshakeInbound(asio::ip::tcp::socket socket, std::uint64_t id,
                                         std::shared_ptr<InboundGuard> guard, Multiaddr local, Multiaddr remote);
  asio::awaitable<Result<ConnectionPtr>> dialWorker(PeerId peer, Clock::time_point deadline);
  asio::awaitable<Result<ConnectionPtr>> dialAddr(PeerId peer, Multiaddr addr, Clock::duration timeout,
                                                  DialOptions options = {});
  asio::awaitable<void> serveStreams(ConnectionPtr conn);
  asio::awaitable<void> serveStream(ByteStreamPtr stream, ConnectionPtr conn);
  void connectionClosed(const ConnectionPtr& conn);
  std::optional<unsigned short> dialPort(bool v6) const;
  ConnectionPtr bestConnection(const PeerId& peer, bool allowLimited) const;

  asio::io_context& ioc_;
  crypto::PrivateKey identity_;
  PeerId local_;
  std::shared_ptr<Peerstore> peerstore_;
  SwarmConfig config_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::uint64_t nextConnId_ = 1;
  std::unordered_map<PeerId, std::vector<ConnectionPtr>> conns_;
  std::unordered_map<PeerId, std::shared_ptr<SharedResult<Result<ConnectionPtr>>>> pendingDials_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::shared_ptr<QuicTransport> quic_;  // made when first listened or dialled on
  std::map<std::string, StreamHandler> handlers_;
  std::map<int, Notifiee> notifiees_;
  int nextNotifiee_ = 1;
  PendingHandshakes pendingInbound_;
  std::unordered_map<std::uint64_t, std::shared_ptr<InboundGuard>> pendingGuards_;
  std::uint64_t nextHandshakeId_ = 1;
  std::size_t inboundStreams_ = 0;
  std::unordered_map<PeerId, std::size_t> inboundStreamsPerPeer_;
  std::function<bool(const Multiaddr&)> extraHandles_;
  ExtraDialer extraDialer_;
};

}  // namespace p2p::net
