#pragma once
// One QUIC connection: an ngtcp2 connection with its TLS session, seen by
// the swarm as a MuxedConn whose streams are QUIC's own bidirectional
// streams. Everything runs on the endpoint's strand; ngtcp2 is never called
// from inside one of its own callbacks.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/error.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/muxed_conn.hpp"
#include "p2p/net/quic/config.hpp"
#include "p2p/net/quic/tls.hpp"
#include "p2p/net/signal.hpp"

namespace p2p::net::quic {

class Endpoint;
struct StreamState;

// Nanoseconds on the steady clock, as ngtcp2 counts time.
ngtcp2_tstamp Now();

class Conn final : public MuxedConn, public std::enable_shared_from_this<Conn> {
 public:
  // Use Endpoint to make connections.
  Conn(std::shared_ptr<Endpoint> endpoint, bool server, const QuicConfig& config);
  ~Conn() override;

  // MuxedConn.
  void Start() override {}
  asio::awaitable<Result<ByteStreamPtr>> OpenStream() override;
  asio::awaitable<Result<ByteStreamPtr>> AcceptStream() override;
  void Close() override;
  bool IsClosed() const override { return closed_; }
  void OnClosed(std::function<void()> callback) override;
  asio::any_io_executor Executor() const override;

  // The peer proven by the handshake; set once it completed.
  const std::optional<crypto::tls::VerifiedPeer>& Remote() const { return tls_.Remote(); }
  const ngtcp2_addr& RemoteAddr() const { return ngtcp2_conn_get_path(conn_)->remote; }
  bool HandshakeDone() const { return handshakeDone_; }
  // Why the connection ended, once it has.
  const std::string& CloseReason() const { return closeReason_; }

 private:
  friend class Endpoint;
  friend class QuicStream;
  friend struct Callbacks;

  // Building, by the endpoint. The path is (the socket's address, the
  // peer's); the first is the same for every packet of this socket.
  using Certificate = std::shared_ptr<const crypto::tls::Certificate>;
  Result<void> initClient(const ngtcp2_path& path, Certificate certificate, std::optional<PeerId> expected);
  Result<void> initServer(const ngtcp2_path& path, const ngtcp2_pkt_hd& hd, const ngtcp2_cid* originalDcid,
                          Certificate certificate);
  // One datagram from the peer; sends what it makes due.
  void onPacket(const ngtcp2_path& path, const ngtcp2_pkt_info& info, const std::uint8_t* data, std::size_t len);
  // Waits until the handshake ended either way; true when it succeeded.
  asio::awaitable<bool> waitHandshake();

  // Writes every packet that is due, then re-arms the timer.
  void flush();
  // A flush soon, once, after whatever runs now.
  void flushSoon();
  void armTimer();
  void onTimer();
  // Ends the connection after a library error, telling the peer why when
  // there is still a way to.
  void fail(int liberr, std::string reason);
  // Sends CONNECTION_CLOSE with this error, then ends the connection.
  void closeWith(const ngtcp2_connection_close_error& error, std::string reason);
  // Ends the connection here: streams fail, the endpoint forgets it.
  void terminate(std::string reason);

  std::shared_ptr<StreamState> newStream(std::int64_t id);
  std::vector<StreamState*> sendable();
  void streamDropped(const std::shared_ptr<StreamState>& s);
  void streamReset(const std::shared_ptr<StreamState>& s);
  void consumed(StreamState& s, std::size_t n);

  // ngtcp2's callbacks, as members.
  int onStreamOpen(std::int64_t id);
  int onStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
  int onAcked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int onStreamClose(std::int64_t id, std::uint64_t appError, bool hasAppError);
  int onStreamReset(std::int64_t id);
  int onStopSending(std::int64_t id);
  int onHandshakeCompleted();
  int onNewConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int onRemoveConnectionId(const ngtcp2_cid* cid);

  std::shared_ptr<Endpoint> endpoint_;
  const bool server_;
  const QuicConfig config_;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  TlsSession tls_;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> acceptBacklog_;
  std::size_t nextSendable_ = 0;  // round robin among streams with data to send

  asio::steady_timer timer_;
  ngtcp2_tstamp timerAt_ = UINT64_MAX;
  bool flushQueued_ = false;
  bool flushing_ = false;

  bool handshakeDone_ = false;
  bool closed_ = false;
  std::uint64_t handshakeId_ = 0;  // among the endpoint's pending handshakes while not 0
  std::string closeReason_;
  std::vector<ngtcp2_cid> ownCids_;     // ours, routed to this connection by the endpoint
  std::optional<ngtcp2_cid> initialDcid_;  // the client's first pick, routed until the handshake ends
  Signal handshakeSignal_;
  Signal acceptReady_;
  Signal openable_;
  std::vector<std::function<void()>> onClosed_;
};

}  // namespace p2p::net::quic
