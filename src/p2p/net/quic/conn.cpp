#include "p2p/net/quic/conn.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>

#include "p2p/net/quic/endpoint.hpp"

namespace p2p::net::quic {

namespace {

constexpr std::size_t kCidBytes = 16;
constexpr std::size_t kMaxPacketBytes = 1452;
// Packets one flush writes before it lets other work of the strand run.
constexpr std::size_t kMaxBurst = 64;
constexpr std::size_t kMaxVecs = 16;
// What we keep of a stream's data after it was written: the pieces stay
// where they are until the peer acknowledges them, as ngtcp2 requires.
constexpr std::uint64_t kNoError = 0;

ErrorCode connectionGone() { return asio::error::connection_aborted; }

}  // namespace

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A stream's buffers and state; its handle and the connection share it.
struct StreamState {
  StreamState(std::int64_t streamId, const asio::any_io_executor& executor)
      : id(streamId), readable(executor), writable(executor) {}

  const std::int64_t id;

  // Receiving: data in order as ngtcp2 hands it over, bounded by the window
  // we advertise.
  std::deque<Bytes> received;
  std::size_t frontRead = 0;  // bytes of received.front() already read
  std::size_t buffered = 0;
  bool remoteFin = false;

  // Sending: pieces in order; [ackedTo, sentTo) is in flight, [sentTo,
  // queuedTo) not written yet.
  std::deque<Bytes> pieces;
  std::uint64_t piecesBase = 0;  // stream offset of pieces.front()[0]
  std::uint64_t ackedTo = 0;
  std::uint64_t sentTo = 0;
  std::uint64_t queuedTo = 0;
  bool finQueued = false;
  bool finSent = false;
  bool blocked = false;    // flow control stopped it in the current flush
  bool sendDone = false;   // nothing more can be sent (reset, stop sending)

  bool closed = false;     // ngtcp2 has forgotten the stream
  bool detached = false;   // the handle is gone
  ErrorCode readError;
  ErrorCode writeError;
  Signal readable;
  Signal writable;

  bool wantsToSend() const {
    return !closed && !sendDone && !blocked && (sentTo < queuedTo || (finQueued && !finSent));
  }
  // The unsent bytes, as ngtcp2 vectors; their total.
  std::size_t unsent(ngtcp2_vec* vecs, std::size_t& count) const {
    count = 0;
    std::size_t total = 0;
    std::uint64_t at = piecesBase;
    for (const auto& piece : pieces) {
      const std::uint64_t end = at + piece.size();
      if (end > sentTo && count < kMaxVecs) {
        const std::size_t skip = sentTo > at ? static_cast<std::size_t>(sentTo - at) : 0;
        vecs[count].base = const_cast<std::uint8_t*>(piece.data() + skip);
        vecs[count].len = piece.size() - skip;
        total += vecs[count].len;
        ++count;
      }
      at = end;
    }
    return total;
  }
  void acked(std::uint64_t to) {
    ackedTo = std::max(ackedTo, to);
    while (!pieces.empty() && piecesBase + pieces.front().size() <= ackedTo) {
      piecesBase += pieces.front().size();
      pieces.pop_front();
    }
  }
};

// The handle the swarm holds: a ByteStream over one QUIC stream.
class QuicStream final : public ByteStream {
 public:
  QuicStream(std::shared_ptr<Conn> conn, std::shared_ptr<StreamState> state)
      : conn_(std::move(conn)), state_(std::move(state)) {}
  ~QuicStream() override { conn_->streamDropped(state_); }

  asio::awaitable<std::pair<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buffer) override {
    auto conn = conn_;
    auto s = state_;
    for (;;) {
      if (s->buffered > 0 && buffer.size() > 0) {
        std::size_t n = 0;
        auto* out = static_cast<std::uint8_t*>(buffer.data());
        while (n < buffer.size() && !s->received.empty()) {
          Bytes& front = s->received.front();
          const std::size_t take = std::min(buffer.size() - n, front.size() - s->frontRead);
          std::memcpy(out + n, front.data() + s->frontRead, take);
          n += take;
          s->frontRead += take;
          if (s->frontRead == front.size()) {
            s->received.pop_front();
            s->frontRead = 0;
          }
        }
        s->buffered -= n;
        conn->consumed(*s, n);
        co_return std::make_pair(ErrorCode{}, n);
      }
      if (s->readError) co_return std::make_pair(s->readError, std::size_t{0});
      if (s->remoteFin) co_return std::make_pair(ErrorCode(asio::error::eof), std::size_t{0});
      if (conn->closed_) co_return std::make_pair(connectionGone(), std::size_t{0});
      const bool woken = co_await s->readable.Wait();
      if (!woken) co_return std::make_pair(ErrorCode(asio::error::operation_aborted), std::size_t{0});
    }
  }

  asio::awaitable<ErrorCode> Write(asio::const_buffer buffer) override {
    auto conn = conn_;
    auto s = state_;
    while (buffer.size() > 0) {
      if (s->writeError) co_return s->writeError;
      if (conn->closed_) co_return connectionGone();
      if (s->finQueued || s->sendDone) co_return ErrorCode(asio::error::shut_down);
      const std::uint64_t inFlight = s->queuedTo - s->ackedTo;
      if (inFlight >= conn->config_.sendBufferBytes) {
        const bool woken = co_await s->writable.Wait();
        if (!woken) co_return ErrorCode(asio::error::operation_aborted);
        continue;
      }
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), conn->config_.sendBufferBytes - inFlight));
      const auto* from = static_cast<const std::uint8_t*>(buffer.data());
      s->pieces.emplace_back(from, from + take);
      s->queuedTo += take;
      buffer += take;
      conn->flushSoon();
    }
    co_return ErrorCode{};
  }

  asio::awaitable<ErrorCode> CloseWrite() override {
    if (state_->writeError) co_return state_->writeError;
    if (conn_->closed_) co_return connectionGone();
    if (!state_->finQueued) {
      state_->finQueued = true;
      conn_->flushSoon();
    }
    co_return ErrorCode{};
  }

  void Reset() override { conn_->streamReset(state_); }

  asio::any_io_executor Executor() const override { return conn_->Executor(); }

 private:
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<StreamState> state_;
};

// ngtcp2's C callbacks, forwarding to the connection.
struct Callbacks {
  static Conn& of(void* user) { return *static_cast<Conn*>(user); }

  static int streamOpen(ngtcp2_conn*, std::int64_t id, void* user) { return of(user).onStreamOpen(id); }
  static int recvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                            std::size_t len, void* user, void*) {
    return of(user).onStreamData(flags, id, data, len);
  }
  static int ackedStreamDataOffset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                                   void*) {
    return of(user).onAcked(id, offset, len);
  }
  static int streamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t appError, void* user,
                         void*) {
    return of(user).onStreamClose(id, appError, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0);
  }
  static int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) {
    return of(user).onStreamReset(id);
  }
  static int streamStopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    return of(user).onStopSending(id);
  }
  static int extendMaxLocalStreamsBidi(ngtcp2_conn*, std::uint64_t, void* user) {
    of(user).openable_.Notify();
    return 0;
  }
  static int handshakeCompleted(ngtcp2_conn*, void* user) { return of(user).onHandshakeCompleted(); }
  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    if (RAND_bytes(dest, static_cast<int>(len)) != 1) std::memset(dest, 0, len);
  }
  static int getNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
    return of(user).onNewConnectionId(cid, token, cidlen);
  }
  static int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    return of(user).onRemoveConnectionId(cid);
  }
  static ngtcp2_conn* connOfRef(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn_; }

  static ngtcp2_callbacks table(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.stream_open = streamOpen;
    cb.recv_stream_data = recvStreamData;
    cb.acked_stream_data_offset = ackedStreamDataOffset;
    cb.stream_close = streamClose;
    cb.stream_reset = streamReset;
    cb.stream_stop_sending = streamStopSending;
    cb.extend_max_local_streams_bidi = extendMaxLocalStreamsBidi;
    cb.handshake_completed = handshakeCompleted;
    cb.rand = rand;
    cb.get_new_connection_id = getNewConnectionId;
    cb.remove_connection_id = removeConnectionId;
    return cb;
  }
};

namespace {

void randomCid(ngtcp2_cid& cid) {
  std::uint8_t bytes[kCidBytes];
  Callbacks::rand(bytes, sizeof bytes, nullptr);
  ngtcp2_cid_init(&cid, bytes, sizeof bytes);
}

ngtcp2_settings settingsFor(const QuicConfig& c) {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  s.max_tx_udp_payload_size = kMaxPacketBytes;
  s.max_window = c.maxConnectionWindow;
  s.max_stream_window = c.maxStreamWindow;
  s.handshake_timeout = static_cast<ngtcp2_duration>(c.handshakeTimeout.count()) * NGTCP2_MILLISECONDS;
  return s;
}

ngtcp2_transport_params paramsFor(const QuicConfig& c) {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = c.streamWindow;
  p.initial_max_stream_data_bidi_remote = c.streamWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = c.connectionWindow;
  p.initial_max_streams_bidi = c.maxStreams;
  p.initial_max_streams_uni = 0;  // libp2p has no use for them
  p.max_idle_timeout = static_cast<ngtcp2_duration>(c.idleTimeout.count()) * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 4;
  return p;
}

std::string liberrText(int liberr) { return ngtcp2_strerror(liberr); }

}  // namespace

Conn::Conn(std::shared_ptr<Endpoint> endpoint, bool server, const QuicConfig& config)
    : endpoint_(std::move(endpoint)),
      server_(server),
      config_(config),
      timer_(endpoint_->Executor()),
      handshakeSignal_(endpoint_->Executor()),
      acceptReady_(endpoint_->Executor()),
      openable_(endpoint_->Executor()) {
  ref_.get_conn = Callbacks::connOfRef;
  ref_.user_data = this;
}

Conn::~Conn() {
  // The TLS session refers to the connection through ref_: it goes first.
  tls_.Reset();
  if (conn_) ngtcp2_conn_del(conn_);
}

asio::any_io_executor Conn::Executor() const { return endpoint_->Executor(); }

Result<void> Conn::initClient(const ngtcp2_path& path, Certificate certificate, std::optional<PeerId> expected) {
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  randomCid(dcid);
  randomCid(scid);
  auto callbacks = Callbacks::table(false);
  auto settings = settingsFor(config_);
  auto params = paramsFor(config_);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                  nullptr, this);
  if (rv != 0) return Fail("quic: " + liberrText(rv));
  if (auto r = SetUpTls(tls_, std::move(certificate), false, std::move(expected), &ref_); !r) return r;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.session);
  ngtcp2_conn_set_keep_alive_timeout(conn_,
                                     static_cast<ngtcp2_duration>(config_.keepAlive.count()) * NGTCP2_MILLISECONDS);
  ownCids_.push_back(scid);
  endpoint_->route(scid, shared_from_this());
  return {};
}

Result<void> Conn::initServer(const ngtcp2_path& path, const ngtcp2_pkt_hd& hd, const ngtcp2_cid* originalDcid,
                              Certificate certificate) {
  ngtcp2_cid scid;
  randomCid(scid);
  auto callbacks = Callbacks::table(true);
  auto settings = settingsFor(config_);
  auto params = paramsFor(config_);
  if (originalDcid) {
    // The client came back with our Retry token: its address is proven.
    params.original_dcid = *originalDcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token.base = const_cast<std::uint8_t*>(hd.token.base);
    settings.token.len = hd.token.len;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, endpoint_->resetSecret().data(),
                                                   endpoint_->resetSecret().size(), &scid) != 0)
    return Fail("quic: stateless reset token");
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params, nullptr,
                                  this);
  if (rv != 0) return Fail("quic: " + liberrText(rv));
  if (auto r = SetUpTls(tls_, std::move(certificate), true, std::nullopt, &ref_); !r) return r;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.session);
  ngtcp2_conn_set_keep_alive_timeout(conn_,
                                     static_cast<ngtcp2_duration>(config_.keepAlive.count()) * NGTCP2_MILLISECONDS);
  ownCids_.push_back(scid);
  endpoint_->route(scid, shared_from_this());
  // The client keeps using its own pick until it hears from us.
  initialDcid_ = hd.dcid;
  endpoint_->route(hd.dcid, shared_from_this());
  return {};
}

void Conn::onPacket(const ngtcp2_path& path, const ngtcp2_pkt_info& info, const std::uint8_t* data, std::size_t len) {
  if (closed_) return;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data, len, Now());
  if (rv != 0) {
    fail(rv, "quic: " + liberrText(rv));
    return;
  }
  flush();
}

asio::awaitable<bool> Conn::waitHandshake() {
  auto self = shared_from_this();
  while (!handshakeDone_ && !closed_) {
    const bool woken = co_await handshakeSignal_.Wait();
    if (!woken) co_return false;
  }
  co_return handshakeDone_ && !closed_;
}

void Conn::flushSoon() {
  if (flushQueued_ || closed_) return;
  flushQueued_ = true;
  asio::post(Executor(), [self = shared_from_this()] {
    self->flushQueued_ = false;
    self->flush();
  });
}

std::vector<StreamState*> Conn::sendable() {
  std::vector<StreamState*> out;
  for (auto& [id, s] : streams_)
    if (s->wantsToSend()) out.push_back(s.get());
  if (!out.empty()) std::rotate(out.begin(), out.begin() + static_cast<long>(nextSendable_ % out.size()), out.end());
  return out;
}

void Conn::flush() {
  if (closed_ || flushing_ || !conn_) return;
  flushing_ = true;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  std::uint8_t packet[kMaxPacketBytes];
  const ngtcp2_tstamp ts = Now();
  std::size_t packets = 0;
  // A stream found blocked by flow control sits out this flush only: credit
  // may come for the stream or for the whole connection, and only the first
  // has a callback.
  for (auto& [id, st] : streams_) st->blocked = false;
  auto streams = sendable();
  std::size_t next = 0;
  int error = 0;
  for (;;) {
    StreamState* s = next < streams.size() ? streams[next] : nullptr;
    ngtcp2_vec vecs[kMaxVecs];
    std::size_t count = 0;
    std::size_t total = 0;
    // MORE only with stream data to pack behind: without it, what is due
    // (acknowledgements, the handshake) goes out in this packet.
    std::uint32_t flags = s ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t id = -1;
    if (s) {
      id = s->id;
      total = s->unsent(vecs, count);
      const bool allOfIt = s->sentTo + total == s->queuedTo;
      if (s->finQueued && allOfIt) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &info, packet, sizeof packet, &written, flags, id, vecs, count, ts);
    if (s && written >= 0) {
      s->sentTo += static_cast<std::uint64_t>(written);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::size_t>(written) == total) s->finSent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        ++next;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        ++next;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The peer stopped reading (or the stream is gone): a writer
        // waiting for room must hear it, not wait for ever.
        s->sendDone = true;
        if (!s->finSent && !s->writeError) s->writeError = asio::error::connection_reset;
        s->writable.Notify();
        ++next;
        continue;
      }
      error = static_cast<int>(n);
      break;
    }
    if (n == 0) break;
    endpoint_->send(ps.path.remote, packet, static_cast<std::size_t>(n));
    if (++packets >= kMaxBurst) {
      flushSoon();
      break;
    }
    ++nextSendable_;
    streams = sendable();
    next = 0;
  }
  // Pacing counts from packets sent; a flush that sent none must not push
  // the next one further out. Nor does the handshake pace: its flights are a
  // few packets, and before the first round trip is measured the rate comes
  // from the default RTT (a third of a second), which held a client's
  // certificate back by some 20 ms after its first Initial.
  if (packets > 0 && ngtcp2_conn_get_handshake_completed(conn_)) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  flushing_ = false;
  if (error != 0) {
    fail(error, "quic: " + liberrText(error));
    return;
  }
  armTimer();
}

// The timer is moved only to an earlier deadline. ngtcp2's next deadline
// moves with nearly every packet, mostly later, and each move of the
// earliest timer costs the reactor a system call; a timer that fires before
// the deadline it now has is simply set again.
void Conn::armTimer() {
  if (closed_) return;
  const ngtcp2_tstamp at = ngtcp2_conn_get_expiry(conn_);
  if (at == UINT64_MAX || at >= timerAt_) return;
  timerAt_ = at;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  timer_.async_wait([weak = weak_from_this(), at](const ErrorCode& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->timerAt_ != at) return;
    self->timerAt_ = UINT64_MAX;
    self->onTimer();
  });
}

void Conn::onTimer() {
  if (closed_) return;
  const ngtcp2_tstamp now = Now();
  if (ngtcp2_conn_get_expiry(conn_) > now) {
    armTimer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) {
    fail(rv, rv == NGTCP2_ERR_IDLE_CLOSE ? "quic: idle timeout" : "quic: " + liberrText(rv));
    return;
  }
  flush();
}

void Conn::fail(int liberr, std::string reason) {
  if (closed_) return;
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
      terminate("quic: closed by the peer");
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      // Silence: the peer is gone or was never there.
      terminate(std::move(reason));
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    reason = "quic: the TLS handshake failed";
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
  }
  closeWith(error, std::move(reason));
}

void Conn::closeWith(const ngtcp2_connection_close_error& error, std::string reason) {
  if (closed_) return;
  if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    std::uint8_t packet[kMaxPacketBytes];
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, packet, sizeof packet, &error, Now());
    if (n > 0) endpoint_->send(ps.path.remote, packet, static_cast<std::size_t>(n));
  }
  terminate(std::move(reason));
}

void Conn::Close() {
  asio::post(Executor(), [self = shared_from_this()] {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(&error, kNoError, nullptr, 0);
    // What is already due goes first (a client's last handshake message
    // among it), so that the peer sees the connection before its end.
    self->flush();
    self->closeWith(error, "quic: closed");
  });
}

void Conn::terminate(std::string reason) {
  if (closed_) return;
  closed_ = true;
  closeReason_ = std::move(reason);
  timer_.cancel();
  for (auto& [id, s] : streams_) {
    s->closed = true;
    if (!s->readError && !s->remoteFin) s->readError = connectionGone();
    if (!s->writeError) s->writeError = connectionGone();
    s->readable.Notify();
    s->writable.Notify();
  }
  streams_.clear();
  acceptBacklog_.clear();
  handshakeSignal_.Notify();
  acceptReady_.Notify();
  openable_.Notify();
  for (const auto& cid : ownCids_) endpoint_->unroute(cid);
  if (initialDcid_) endpoint_->unroute(*initialDcid_);
  endpoint_->connectionEnded(*this);
  auto callbacks = std::move(onClosed_);
  onClosed_.clear();
  for (auto& cb : callbacks) asio::post(Executor(), std::move(cb));
}

void Conn::OnClosed(std::function<void()> callback) {
  asio::post(Executor(), [self = shared_from_this(), cb = std::move(callback)]() mutable {
    if (self->closed_) {
      cb();
    } else {
      self->onClosed_.push_back(std::move(cb));
    }
  });
}

// ---- Streams.

std::shared_ptr<StreamState> Conn::newStream(std::int64_t id) {
  auto s = std::make_shared<StreamState>(id, Executor());
  streams_.emplace(id, s);
  return s;
}

asio::awaitable<Result<ByteStreamPtr>> Conn::OpenStream() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return Fail("quic: connection closed");
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) co_return std::make_unique<QuicStream>(self, newStream(id));
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Fail("quic: " + liberrText(rv));
    // The peer's stream limit: wait for it to grant more.
    const bool woken = co_await openable_.Wait();
    if (!woken) co_return Fail("quic: open cancelled");
  }
}

asio::awaitable<Result<ByteStreamPtr>> Conn::AcceptStream() {
  auto self = shared_from_this();
  for (;;) {
    if (!acceptBacklog_.empty()) {
      auto s = std::move(acceptBacklog_.front());
      acceptBacklog_.pop_front();
      co_return std::make_unique<QuicStream>(self, std::move(s));
    }
    if (closed_) co_return Fail("quic: connection closed");
    const bool woken = co_await acceptReady_.Wait();
    if (!woken) co_return Fail("quic: accept cancelled");
  }
}

void Conn::consumed(StreamState& s, std::size_t n) {
  if (closed_ || s.closed || n == 0) return;
  // Credit goes back to the peer only as the reader takes data: a stream
  // nobody reads holds at most its window.
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  flushSoon();
}

void Conn::streamReset(const std::shared_ptr<StreamState>& s) {
  asio::post(Executor(), [self = shared_from_this(), s] {
    if (!s->readError) s->readError = asio::error::operation_aborted;
    if (!s->writeError) s->writeError = asio::error::operation_aborted;
    s->received.clear();
    s->buffered = 0;
    s->readable.Notify();
    s->writable.Notify();
    if (self->closed_ || s->closed) return;
    s->sendDone = true;
    ngtcp2_conn_shutdown_stream(self->conn_, s->id, kNoError);
    self->flushSoon();
  });
}

void Conn::streamDropped(const std::shared_ptr<StreamState>& s) {
  asio::post(Executor(), [self = shared_from_this(), s] {
    s->detached = true;
    if (self->closed_ || s->closed) return;
    // Nobody reads any more: tell the peer to stop sending, and give back
    // what sat unread.
    if (!s->remoteFin && !s->readError) ngtcp2_conn_shutdown_stream_read(self->conn_, s->id, kNoError);
    if (s->buffered > 0) ngtcp2_conn_extend_max_offset(self->conn_, s->buffered);
    s->received.clear();
    s->buffered = 0;
    // What was written still goes out, then the stream ends.
    if (!s->finQueued && !s->sendDone) s->finQueued = true;
    self->flushSoon();
  });
}

// ---- ngtcp2's callbacks.

int Conn::onStreamOpen(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  acceptBacklog_.push_back(newStream(id));
  acceptReady_.Notify();
  return 0;
}

int Conn::onStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second->detached || it->second->readError) {
    // Data nobody will read: its credit goes straight back.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  StreamState& s = *it->second;
  if (len > 0) {
    s.received.emplace_back(data, data + len);
    s.buffered += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.remoteFin = true;
  s.readable.Notify();
  return 0;
}

int Conn::onAcked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  it->second->acked(offset + len);
  it->second->writable.Notify();
  return 0;
}

int Conn::onStreamClose(std::int64_t id, std::uint64_t, bool) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  streams_.erase(it);
  s->closed = true;
  if (!s->remoteFin && !s->readError) s->readError = asio::error::connection_reset;
  if (!s->finSent && !s->writeError) s->writeError = asio::error::connection_reset;
  s->pieces.clear();
  s->readable.Notify();
  s->writable.Notify();
  // A stream the peer opened frees its place for another.
  if (!ngtcp2_conn_is_local_stream(conn_, id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  return 0;
}

int Conn::onStreamReset(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  StreamState& s = *it->second;
  if (s.buffered > 0) ngtcp2_conn_extend_max_offset(conn_, s.buffered);
  s.received.clear();
  s.buffered = 0;
  s.readError = asio::error::connection_reset;
  s.readable.Notify();
  return 0;
}

// ngtcp2 calls this when we stop reading a stream ourselves, not when the
// peer asks us to stop: what we still have to send goes out all the same.
// A peer's STOP_SENDING resets our side in ngtcp2, which the next flush
// sees as STREAM_SHUT_WR.
int Conn::onStopSending(std::int64_t) { return 0; }

int Conn::onHandshakeCompleted() {
  handshakeDone_ = true;
  handshakeSignal_.Notify();
  endpoint_->handshakeEnded(*this, true);
  return 0;
}

int Conn::onNewConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  std::uint8_t bytes[NGTCP2_MAX_CIDLEN];
  Callbacks::rand(bytes, cidlen, nullptr);
  ngtcp2_cid_init(cid, bytes, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, endpoint_->resetSecret().data(),
                                                   endpoint_->resetSecret().size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  ownCids_.push_back(*cid);
  endpoint_->route(*cid, shared_from_this());
  return 0;
}

int Conn::onRemoveConnectionId(const ngtcp2_cid* cid) {
  endpoint_->unroute(*cid);
  std::erase_if(ownCids_, [&](const ngtcp2_cid& c) { return ngtcp2_cid_eq(&c, cid); });
  return 0;
}

}  // namespace p2p::net::quic
