/*
 * Reads datagrams from one UDP socket and hands them to the connection that owns their destination
 * id, or starts a server handshake when listening and no connection does. Open sets up the secrets
 * and socket, then spawns receiveLoop, which feeds onDatagram; unknown ids go on to acceptNew,
 * which may refuse, ask for a Retry or admit. A finished server handshake comes back through
 * handshakeEnded into accepted_, where Accept takes it, while Dial waits for its own client
 * connection. The routing table, pending handshakes and queue are touched on strand_, so public
 * calls post or hop there first.
 */
#include "p2p/net/quic/endpoint.hpp"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <vector>

#include "p2p/net/async_util.hpp"

namespace p2p::net::quic {

namespace {

// Short headers do not carry the length of their connection id, so onDatagram must tell the
// decoder this one. Ids that peers send back to us in short headers need exactly this length, or
// byCid_ would not match them.
constexpr std::size_t kCidBytes = 16;
// Above the largest size UDP's 16-bit length field can express, so no datagram is cut short.
constexpr std::size_t kMaxDatagramBytes = 65536;
// Datagrams read in one go before the loop lets other work run.
constexpr int kDrainBatch = 64;
// A client's first packet is at least this long; smaller ones are never
// answered, so we cannot be used to amplify traffic towards a victim.
constexpr std::size_t kMinInitialBytes = 1200;
constexpr std::size_t kPunchBytes = 64;
// Connections dialled at once from one endpoint.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// The key is the raw bytes with an explicit length, so an id containing zero bytes is kept whole.
std::string cidKey(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
std::string cidKey(const ngtcp2_cid& cid) { return cidKey(cid.data, cid.datalen); }

// The result points into e and owns nothing: e must outlive it and stay where it is. localAddr_
// can be kept because it points at the member local_.
ngtcp2_addr addrOf(const udp::endpoint& e) {
  ngtcp2_addr a;
  a.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(e.data()));
  a.addrlen = static_cast<ngtcp2_socklen>(e.size());
  return a;
}

}  // namespace

Endpoint::Endpoint(asio::io_context& ioc, QuicConfig config)
    : ioc_(ioc),
      strand_(asio::make_strand(ioc)),
      config_(config),
      socket_(strand_),
      pending_(AdmissionLimits{.total = config.maxPendingHandshakes, .perSource = config.maxPendingPerAddress}),
      acceptReady_(strand_) {}

Endpoint::~Endpoint() = default;

Result<std::shared_ptr<Endpoint>> Endpoint::Open(asio::io_context& ioc, udp::endpoint bind,
                                                 const crypto::PrivateKey& identity, bool listen, QuicConfig config) {
  std::shared_ptr<Endpoint> e(new Endpoint(ioc, config));
  // certificate() dereferences identity_, so this has to come first. Making the certificate here
  // also lets an unusable key fail Open before a socket exists.
  e->identity_ = identity;
  if (auto certificate = e->certificate(); !certificate) return std::unexpected(certificate.error());
  if (RAND_bytes(e->resetSecret_.data(), static_cast<int>(e->resetSecret_.size())) != 1 ||
      RAND_bytes(e->tokenSecret_.data(), static_cast<int>(e->tokenSecret_.size())) != 1)
    return Fail("quic: no randomness");
  // Each step runs only while ec is clear, so the message below reports the first failure.
  ErrorCode ec;
  e->socket_.open(bind.protocol(), ec);
  if (!ec && bind.address().is_v6()) e->socket_.set_option(asio::ip::v6_only(true), ec);
  // No SO_REUSEADDR: on UDP it would let a second socket share the port,
  // and a busy port must fail as it does over TCP.
  if (!ec) e->socket_.bind(bind, ec);
  // The draining receives in receiveLoop rely on this: on an empty socket they must return
  // would_block instead of stalling the strand.
  if (!ec) e->socket_.non_blocking(true, ec);
  if (ec)
    return Fail("listen udp " + bind.address().to_string() + ":" + std::to_string(bind.port()) + ": " +
                (ec == asio::error::address_in_use ? std::string("address already in use") : ec.message()));
  // Read back after the bind, so that binding to port 0 yields the port the system chose.
  e->local_ = e->socket_.local_endpoint(ec);
  if (ec) return Fail("quic: udp: " + ec.message());
  e->localAddr_ = addrOf(e->local_);
  e->listening_ = listen;
  asio::co_spawn(e->strand_, e->receiveLoop(e), asio::detached);
  return e;
}

Result<std::shared_ptr<const crypto::tls::Certificate>> Endpoint::certificate() const {
  return crypto::tls::CertificateFor(*identity_);
}

void Endpoint::Close() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    // Set before the connections end, so a second Close returns early and no new client is taken.
    // The socket stays open until the end because closeWith still has CONNECTION_CLOSE packets to
    // send through it.
    self->closed_ = true;
    // Each connection unroutes itself as it ends.
    std::vector<std::shared_ptr<Conn>> conns;
    // Copied first because unrouting erases from byCid_ and would break this iteration; the copies
    // also keep the connections alive. A connection routed under three ids is listed three times.
    for (auto& [cid, conn] : self->byCid_) conns.push_back(conn);
    for (auto& conn : conns) {
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_default(&error);
      ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
      conn->closeWith(error, "quic: closed");
    }
    self->byCid_.clear();
    self->accepted_.clear();
    // Wakes a waiting Accept, which finds the queue empty and closed_ set, and fails.
    self->acceptReady_.Notify();
    ErrorCode ec;
    self->socket_.close(ec);
  });
}

// self lives in the coroutine's frame and keeps the endpoint alive while the loop runs, so
// dropping outside pointers does not stop it; Close does.
asio::awaitable<void> Endpoint::receiveLoop([[maybe_unused]] std::shared_ptr<Endpoint> self) {
  std::vector<std::uint8_t> buffer(kMaxDatagramBytes);
  udp::endpoint from;
  while (!closed_) {
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from, kUse);
    if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    if (ec) continue;  // an ICMP error surfaced by an earlier send
    onDatagram(buffer.data(), n, from);
    // One wait is followed by up to kDrainBatch direct reads, so at most 65 datagrams are handled
    // before the loop suspends again. closed_ is tested each round because a datagram is handled
    // in between.
    for (int i = 0; i < kDrainBatch && !closed_; ++i) {
      ErrorCode rec;
      const std::size_t got = socket_.receive_from(asio::buffer(buffer), from, 0, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec) continue;
      onDatagram(buffer.data(), got, from);
    }
  }
}

void Endpoint::onDatagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidBytes);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (listening_ && len >= kMinInitialBytes) sendVersionNegotiation(vc, from);
    return;
  }
  if (rv != 0) return;
  auto it = byCid_.find(cidKey(vc.dcid, vc.dcidlen));
  if (it != byCid_.end()) {
    auto conn = it->second;  // the packet may end the connection
    ngtcp2_path path{localAddr_, addrOf(from), nullptr};
    ngtcp2_pkt_info info{};
    conn->onPacket(path, info, data, len);
    return;
  }
  if (vc.version == 0 || !listening_ || closed_) return;  // a short header of a connection we do not know
  acceptNew(data, len, from);
}

// Checks run from cheap to costly: parsing, size and the source's share come before token
// verification, and a certificate and Conn are only made after those.
void Endpoint::acceptNew(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  if (hd.type != NGTCP2_PKT_INITIAL || len < kMinInitialBytes) return;
  // A source at its share is not answered at all, not even with a Retry.
  const std::string source = AdmissionSource(from.address());
  if (pending_.CountOf(source) >= config_.maxPendingPerAddress) return;

  // Verifying a Retry token writes the destination id the client first used into original. proven
  // stays null when the client did not come through a Retry.
  ngtcp2_cid original;
  const ngtcp2_cid* proven = nullptr;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    // Scales milliseconds to the nanoseconds Now() counts in: 10000 becomes 10,000,000,000.
    const auto lifetime = static_cast<ngtcp2_duration>(config_.retryTokenLifetime.count()) * NGTCP2_MILLISECONDS;
    if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, tokenSecret_.data(),
                                         tokenSecret_.size(), hd.version, addrOf(from).addr, addrOf(from).addrlen,
                                         &hd.dcid, lifetime, Now()) != 0)
      return;  // forged, stale, or from another address
    proven = &original;
  } else if (pending_.Size() >= config_.retryAbove) {
    // With retryAbove at 100, the first client to find 100 handshakes pending gets a Retry, and at
    // 0 every client without a Retry token does. Nothing is stored for it; the token brings back
    // what is needed.
    sendRetry(hd, from);
    return;
  }

  auto certificate = this->certificate();
  if (!certificate) return;
  auto conn = std::make_shared<Conn>(shared_from_this(), true, config_);
  ngtcp2_path path{localAddr_, addrOf(from), nullptr};
  if (!conn->initServer(path, hd, proven, std::move(*certificate))) {
    conn->terminate("quic: could not start");
    return;
  }
  // Counting starts at 1 because a handshakeId_ of 0 means not pending.
  const std::uint64_t id = nextHandshake_++;
  const auto decision = pending_.Admit(id, source);
  if (!decision.admitted) {
    conn->terminate("quic: too many handshakes");
    return;
  }
  if (decision.evicted) evict(*decision.evicted);
  pendingConns_.emplace(id, conn);
  pendingCount_.store(pending_.Size(), std::memory_order_relaxed);
  conn->handshakeId_ = id;
  ngtcp2_pkt_info info{};
  // Must come last: this packet may already end the handshake, and handshakeEnded can only release
  // the slot if the id and both pending records are in place.
  conn->onPacket(path, info, data, len);
}

// The client addresses its next Initial to the random id chosen here. The token is bound to that
// id, the client's address and its first destination id, so acceptNew can check all of it with
// tokenSecret_ alone.
void Endpoint::sendRetry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  ngtcp2_cid scid;
  std::uint8_t cid[kCidBytes];
  if (RAND_bytes(cid, sizeof cid) != 1) return;
  ngtcp2_cid_init(&scid, cid, sizeof cid);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const ngtcp2_addr remote = addrOf(from);
  const ngtcp2_ssize tokenLen = ngtcp2_crypto_generate_retry_token(
      token, tokenSecret_.data(), tokenSecret_.size(), hd.version, remote.addr, remote.addrlen, &scid, &hd.dcid, Now());
  if (tokenLen < 0) return;
  std::uint8_t packet[kMinInitialBytes];
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(packet, sizeof packet, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                                   static_cast<std::size_t>(tokenLen));
  if (n > 0) send(remote, packet, static_cast<std::size_t>(n));
}

void Endpoint::sendVersionNegotiation(const ngtcp2_version_cid& vc, const udp::endpoint& from) {
  std::uint8_t packet[256];
  std::uint8_t unused = 0;
  if (RAND_bytes(&unused, 1) != 1) return;
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  // The client's ids are swapped: its source id becomes our destination. If the packet does not
  // fit the buffer, n is negative and nothing is sent.
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(packet, sizeof packet, unused, vc.scid, vc.scidlen,
                                                              vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send(addrOf(from), packet, static_cast<std::size_t>(n));
}

void Endpoint::send(const ngtcp2_addr& remote, const std::uint8_t* data, std::size_t len) {
  // closed_ alone does not stop sending, since Close sets it before the connections say goodbye.
  if (closed_ && !socket_.is_open()) return;
  udp::endpoint to;
  if (remote.addrlen > to.capacity()) return;
  std::memcpy(to.data(), remote.addr, remote.addrlen);
  to.resize(remote.addrlen);
  ErrorCode ec;
  // A full socket buffer drops the packet: QUIC's loss recovery resends.
  socket_.send_to(asio::buffer(data, len), to, 0, ec);
}

void Endpoint::Punch(udp::endpoint remote) {
  asio::post(strand_, [self = shared_from_this(), remote] {
    std::uint8_t bytes[kPunchBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return;
    // Clearing the top bit, the header form bit, turns 0xC3 into 0x43.
    bytes[0] &= 0x7f;  // a short header: a peer that cannot route it drops it
    self->send(addrOf(remote), bytes, sizeof bytes);
  });
}

// The table owns the connection while it is routed, and the connection owns the endpoint. That
// cycle lasts until the ids are unrouted or Close clears the table.
void Endpoint::route(const ngtcp2_cid& cid, const std::shared_ptr<Conn>& conn) { byCid_[cidKey(cid)] = conn; }

void Endpoint::unroute(const ngtcp2_cid& cid) { byCid_.erase(cidKey(cid)); }

void Endpoint::evict(std::uint64_t handshake) {
  auto node = pendingConns_.extract(handshake);
  if (!node) return;
  auto conn = node.mapped().lock();
  if (!conn) return;
  // Zeroed before closing, so that handshakeEnded does not release the same handshake again.
  conn->handshakeId_ = 0;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_transport_error(&error, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  conn->closeWith(error, "quic: pushed out by newer handshakes");
}

// Runs for a finished handshake and again, with ok false, when the connection ends; zeroing the id
// makes the second release do nothing. Dialled connections keep id 0 and are not queued, as Dial
// waits on them directly.
void Endpoint::handshakeEnded(Conn& conn, bool ok) {
  if (conn.handshakeId_ != 0) {
    pending_.Remove(conn.handshakeId_);
    pendingConns_.erase(conn.handshakeId_);
    pendingCount_.store(pending_.Size(), std::memory_order_relaxed);
    conn.handshakeId_ = 0;
  }
  if (!ok || !conn.server_) return;
  // With acceptBacklog at 16, a connection finishing while 16 wait to be taken is closed rather
  // than queued.
  if (accepted_.size() >= config_.acceptBacklog || closed_) {
    conn.Close();
    return;
  }
  accepted_.push_back(conn.shared_from_this());
  acceptReady_.Notify();
}

void Endpoint::connectionEnded(Conn& conn) {
  handshakeEnded(conn, false);
  // One that was established stays to be taken, ended: whoever accepts sees
  // it open and close, as the peer did, instead of never hearing of it.
  if (!conn.HandshakeDone())
    std::erase_if(accepted_, [&](const std::shared_ptr<Conn>& c) { return c.get() == &conn; });
}

namespace {

Established establishedOf(std::shared_ptr<Conn> conn, const udp::endpoint& local) {
  udp::endpoint remote;
  const ngtcp2_addr& addr = conn->RemoteAddr();
  std::memcpy(remote.data(), addr.addr, addr.addrlen);
  remote.resize(addr.addrlen);
  // Remote() must be set, which both callers check beforehand. The reference stays valid after the
  // move below because the new Established already holds the connection.
  const auto& proven = *conn->Remote();
  return Established{std::move(conn), proven.peer, proven.key, remote, local};
}

}  // namespace

asio::awaitable<Result<Established>> Endpoint::Accept() {
  auto self = shared_from_this();
  // The endpoint is passed as a parameter, so the coroutine's frame owns it rather than the lambda
  // object.
  auto next = [](std::shared_ptr<Endpoint> e) -> asio::awaitable<Result<std::shared_ptr<Conn>>> {
    for (;;) {
      while (!e->accepted_.empty()) {
        auto conn = std::move(e->accepted_.front());
        e->accepted_.pop_front();
        if (conn->Remote()) co_return conn;
      }
      if (e->closed_) co_return Fail("quic: endpoint closed");
      // A wake-up is only a hint: another Accept may have emptied the queue first, so the loop
      // looks again.
      const bool woken = co_await e->acceptReady_.Wait();
      if (!woken) co_return Fail("quic: accept cancelled");
    }
  };
  auto conn = co_await RunOn(strand_, next(self));
  if (!conn) co_return std::unexpected(conn.error());
  co_return establishedOf(std::move(*conn), local_);
}

asio::awaitable<Result<Established>> Endpoint::Dial(udp::endpoint remote, std::optional<PeerId> expected,
                                                    std::chrono::steady_clock::duration timeout) {
  auto self = shared_from_this();
  auto dial = [](std::shared_ptr<Endpoint> e, udp::endpoint to,
                 std::optional<PeerId> want) -> asio::awaitable<Result<std::shared_ptr<Conn>>> {
    if (e->closed_) co_return Fail("quic: endpoint closed");
    auto certificate = e->certificate();
    if (!certificate) co_return std::unexpected(certificate.error());
    auto conn = std::make_shared<Conn>(e, false, e->config_);
    ngtcp2_path path{e->localAddr_, addrOf(to), nullptr};
    if (auto r = conn->initClient(path, std::move(*certificate), std::move(want)); !r) {
      conn->terminate(r.error().message);
      co_return std::unexpected(r.error());
    }
    // No incoming packet will drive a new client connection, so its first flight has to be pushed
    // out here.
    conn->flush();
    const bool ok = co_await conn->waitHandshake();
    if (!ok || !conn->Remote()) {
      // The reason is copied before terminate. A wait can fail while the connection is still open,
      // and it must then be ended here so that it does not linger in the endpoint.
      std::string why = conn->IsClosed() ? conn->CloseReason() : "quic: handshake abandoned";
      if (!conn->IsClosed()) conn->terminate(why);
      co_return Fail(why);
    }
    co_return conn;
  };
  auto conn = co_await RunOn(strand_, WithTimeout(dial(self, remote, std::move(expected)), timeout, "quic dial"));
  if (!conn) co_return std::unexpected(conn.error());
  co_return establishedOf(std::move(*conn), local_);
}

}  // namespace p2p::net::quic
