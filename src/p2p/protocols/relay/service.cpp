/*
 * Serves hop requests for a host: it admits reservations and joins a caller's stream to a stop
 * stream opened to the reserved peer. start hooks a stream handler and a disconnect callback into
 * the host, and a request then runs through serveHop into reserve or connect. The tables and
 * counters these coroutines share are guarded by mu_, which is let go before calls into the host,
 * the streams or a splice. A circuit is counted by admitCircuit before any work is done for it and
 * given back by releaseCircuit when connect ends. Close sets closed_ for good, and later
 * admissions fail on it.
 */
#include "p2p/protocols/relay/service.hpp"

#include <algorithm>

namespace p2p::relay {
namespace {

const std::string kProtectTag = "relay-reservation";
constexpr auto kRequestWindow = std::chrono::minutes(1);

std::vector<std::string> stopOnly() { return {std::string(kStopProtocol)}; }

// Gives the key for the per-IP cap. The port is left out, so connections from one IP count
// together. An address that is empty or does not begin with an IP gives an empty string, which
// admitReservation does not count.
std::string ipOf(const Multiaddr& addr) {
  const auto& c = addr.Components();
  if (c.empty()) return {};
  if (c[0].protocol != Multiaddr::Protocol::Ip4 && c[0].protocol != Multiaddr::Protocol::Ip6) return {};
  return c[0].ValueText();
}

bool isCircuit(const Multiaddr& a) { return a.ValueForProtocol(Multiaddr::Protocol::P2pCircuit).has_value(); }

PeerInfo peerOnly(const PeerId& id) { return PeerInfo{id, {}}; }

Voucher voucherFor(const PeerId& relay, const PeerId& peer, std::uint64_t expiry) {
  return Voucher{relay, peer, expiry};
}

HopMessage statusOnly(Status s) {
  HopMessage m;
  m.type = HopType::Status;
  m.status = s;
  return m;
}

// Answers a refused request and ends our side. No reset: the peer would
// drop the answer unread.
asio::awaitable<void> refuse(p2p::ByteStream& stream, Status s) {
  const HopMessage m = statusOnly(s);
  const auto ec = co_await WriteHop(stream, m);
  if (ec) {
    // The answer did not get through, so a reset can no longer cost the peer anything.
    stream.Reset();
    co_return;
  }
  co_await stream.CloseWrite();
}

}  // namespace

// Construction and start are separate because weak_from_this is empty until a shared_ptr owns the
// object. The service holds the host weakly, so the caller has to keep the host alive itself.
std::shared_ptr<Service> Service::Start(std::shared_ptr<Host> host, ServiceConfig cfg) {
  std::shared_ptr<Service> s(new Service(std::move(host), std::move(cfg)));
  s->start();
  return s;
}

Service::Service(std::shared_ptr<Host> host, ServiceConfig cfg) : host_(host), cfg_(std::move(cfg)) {}

// The weak references in the callbacks no longer lock at this point, so a late callback does
// nothing. If Close already ran, this call returns at closed_.
Service::~Service() { Close(); }

void Service::start() {
  auto host = host_.lock();
  // Captured weakly: with a strong reference the registered handlers would keep the service alive,
  // and dropping the last outside reference would not run the destructor.
  std::weak_ptr<Service> weak = weak_from_this();
  host->SetStreamHandler(std::string(kHopProtocol), [weak](net::IncomingStream in) -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->serveHop(std::move(in));
  });
  notifyId_ = host->Notify(net::Notifiee{
      .connected = {},
      .disconnected =
          [weak](const net::ConnectionPtr& conn) {
            if (auto self = weak.lock()) self->peerDisconnected(conn->remote);
          },
  });
}

// Empties the tables under the lock and acts on the contents afterwards, since what follows may
// lead back into methods that take mu_, and std::mutex is not recursive. circuits_ and
// circuitsPerPeer_ are left alone: each connect coroutine lowers them itself when it ends.
void Service::Close() {
  std::map<std::uint64_t, std::function<void()>> resets;
  std::vector<PeerId> reserved;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    resets.swap(circuitResets_);
    for (const auto& [peer, slot] : reservations_) reserved.push_back(peer);
    reservations_.clear();
  }
  if (auto host = host_.lock()) {
    host->RemoveStreamHandler(std::string(kHopProtocol));
    host->StopNotify(notifyId_);
    for (const auto& p : reserved) host->ConnManager().Unprotect(p, kProtectTag);
  }
  for (const auto& [id, reset] : resets) reset();
}

bool Service::isClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Counts slots, including expired ones that admitReservation has not swept yet.
std::size_t Service::NumReservations() const {
  std::lock_guard lock(mu_);
  return reservations_.size();
}

// Includes circuits still in their handshake, as they are counted on admission.
std::size_t Service::NumCircuits() const {
  std::lock_guard lock(mu_);
  return circuits_;
}

SpliceLimits Service::spliceLimits() const {
  return SpliceLimits{cfg_.circuitDuration, cfg_.circuitDataBytes, cfg_.bufferBytes};
}

// Uses the same two settings as spliceLimits, so what the peers are told is what the splice is
// given.
Limit Service::limit() const {
  return Limit{static_cast<std::uint32_t>(cfg_.circuitDuration.count()), cfg_.circuitDataBytes};
}

asio::awaitable<void> Service::serveHop(net::IncomingStream in) {
  // Keeps the service alive across every suspension below. reserve, connect and connect's Release
  // use this and hold no reference of their own.
  auto self = shared_from_this();
  auto request = co_await ReadWithin(ReadHop(*in.stream), cfg_.handshakeTimeout);
  if (!request) {
    if (request.error().status == Status::Unused) {
      in.stream->Reset();
      co_return;
    }
    co_await refuse(*in.stream, request.error().status);
    co_return;
  }
  // Reading the request may have taken up to handshakeTimeout, and Close may have run in that
  // time.
  if (isClosed()) {
    in.stream->Reset();
    co_return;
  }
  // Neither reservations nor circuits are served over a relayed connection:
  // that would chain relays without bound.
  if (in.conn->limited) {
    co_await refuse(*in.stream, Status::PermissionDenied);
    co_return;
  }
  // DecodeHop has refused any other type. A peer named in a Reserve is ignored: the slot goes to
  // the remote end of the connection.
  switch (request->type) {
    case HopType::Reserve:
      co_await reserve(std::move(in));
      break;
    case HopType::Connect:
      if (!request->peer) {
        co_await refuse(*in.stream, Status::MalformedMessage);
        break;
      }
      co_await connect(std::move(in), std::move(*request->peer));
      break;
    case HopType::Status:
      co_await refuse(*in.stream, Status::UnexpectedMessage);
      break;
  }
}

// Creates a slot for the connection's peer or refreshes the one it has. The verdict is reached
// under the lock; the connection manager is told after it is released.
Status Service::admitReservation(const net::ConnectionPtr& conn, std::chrono::system_clock::time_point expiry) {
  const auto now = std::chrono::system_clock::now();
  const auto steadyNow = std::chrono::steady_clock::now();
  const std::string ip = ipOf(conn->remoteAddr);
  std::vector<PeerId> expired;
  Status result = Status::Ok;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Status::ReservationRefused;
    // Sweeps other peers' expired slots so they stop counting towards the caps. The caller's own
    // expired slot stays, because erasing it would also wipe its request count and open a new
    // window early.
    for (auto it = reservations_.begin(); it != reservations_.end();) {
      if (it->second.expiry <= now && it->first != conn->remote) {
        expired.push_back(it->first);
        it = reservations_.erase(it);
      } else {
        ++it;
      }
    }
    auto existing = reservations_.find(conn->remote);
    if (existing != reservations_.end()) {
      auto& slot = existing->second;
      // Measured on the steady clock, so a change of system time cannot stretch or shorten the
      // window. With the default of 4, the first request and three refreshes pass; a fifth within
      // the minute is refused and the earlier expiry stands.
      if (steadyNow - slot.windowStart >= kRequestWindow) {
        slot.windowStart = steadyNow;
        slot.requestsInWindow = 0;
      }
      if (slot.requestsInWindow >= cfg_.maxReservationsPerPeer) {
        result = Status::ReservationRefused;
      } else {
        ++slot.requestsInWindow;
        slot.expiry = expiry;
        slot.ip = ip;
      }
    } else {
      // A new peer has to fit the total and the per-IP cap: with the default of 8, a ninth peer
      // from one IP is refused. The per-peer setting is tested against 0 because the new slot
      // starts with one request already used.
      std::size_t sameIp = 0;
      for (const auto& [peer, slot] : reservations_)
        if (!ip.empty() && slot.ip == ip) ++sameIp;
      if (reservations_.size() >= cfg_.maxReservations || sameIp >= cfg_.maxReservationsPerIp ||
          cfg_.maxReservationsPerPeer == 0) {
        result = Status::ReservationRefused;
      } else {
        reservations_.emplace(conn->remote, ReservationSlot{expiry, ip, steadyNow, 1});
      }
    }
  }
  // Protection follows the table: swept peers lose the tag and an admitted one gets it. A refused
  // refresh leaves the peer's tag in place, as its slot is still there.
  if (auto host = host_.lock()) {
    for (const auto& p : expired) host->ConnManager().Unprotect(p, kProtectTag);
    if (result == Status::Ok) host->ConnManager().Protect(conn->remote, kProtectTag);
  }
  return result;
}

std::vector<Multiaddr> Service::reservationAddrs() const {
  auto host = host_.lock();
  if (!host) return {};
  std::vector<Multiaddr> all;
  // Circuit addresses are left out, since serveHop turns down requests that come over a relayed
  // connection. The search keeps each address once, in the host's order.
  for (auto& a : host->Addrs())
    if (!isCircuit(a) && std::find(all.begin(), all.end(), a) == all.end()) all.push_back(a);
  std::vector<Multiaddr> kept;
  if (cfg_.reservationAddrFilter)
    for (const auto& a : all)
      if (cfg_.reservationAddrFilter(a)) kept.push_back(a);
  if (kept.empty()) kept = all;
  const auto self = *Multiaddr::Parse("/p2p/" + host->ID().ToBase58());
  std::vector<Multiaddr> out;
  for (const auto& a : kept) {
    // takeAddrs fails a whole message that has more addresses than this, so a longer list would
    // cost the client its reservation.
    if (out.size() == kMaxAddrsPerMessage) break;
    out.push_back(a.PeerIdPart() ? a : a.Encapsulate(self));
  }
  return out;
}

asio::awaitable<void> Service::reserve(net::IncomingStream in) {
  auto host = host_.lock();
  if (!host) co_return;
  // One expiry feeds the slot, the reply and the voucher, so they agree to the second.
  const auto expiry = std::chrono::system_clock::now() + cfg_.reservationTtl;
  // Admission comes before signing, so a refused request costs no signature.
  const Status admitted = admitReservation(in.conn, expiry);
  if (admitted != Status::Ok) {
    co_await refuse(*in.stream, admitted);
    co_return;
  }
  HopMessage reply = statusOnly(Status::Ok);
  ReservationInfo info;
  info.expireUnixSeconds = ToUnixSeconds(expiry);
  info.addrs = reservationAddrs();
  const Voucher voucher = voucherFor(host->ID(), in.conn->remote, info.expireUnixSeconds);
  info.voucher = SealVoucher(voucher, host->Identity());
  reply.reservation = std::move(info);
  reply.limit = limit();
  const auto ec = co_await WriteHop(*in.stream, reply);
  if (!ec) co_await in.stream->CloseWrite();
}

// Tests the expiry as well as the entry, because expired slots stay in the table until another
// peer's request sweeps them.
bool Service::hasReservation(const PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = reservations_.find(peer);
  return it != reservations_.end() && it->second.expiry > std::chrono::system_clock::now();
}

// Takes a place for both peers or for neither: every cap is tested before the first increment,
// under one lock. Each true must be matched by one releaseCircuit. With a cap of 4, a peer that is
// source of three circuits and target of one is full.
bool Service::admitCircuit(const PeerId& from, const PeerId& to) {
  std::lock_guard lock(mu_);
  if (closed_ || circuits_ >= cfg_.maxCircuits) return false;
  // Looks up with find, as operator[] would leave a zero entry behind for a refused peer.
  auto count = [&](const PeerId& p) {
    auto it = circuitsPerPeer_.find(p);
    return it == circuitsPerPeer_.end() ? std::size_t{0} : it->second;
  };
  if (count(from) >= cfg_.maxCircuitsPerPeer || count(to) >= cfg_.maxCircuitsPerPeer) return false;
  ++circuits_;
  ++circuitsPerPeer_[from];
  ++circuitsPerPeer_[to];
  return true;
}

// An id of 0 means the circuit ended before its reset was registered. After Close the lookup finds
// nothing, as the map was swapped out. The counters drop in all these cases.
void Service::releaseCircuit(const PeerId& from, const PeerId& to, std::uint64_t id) {
  std::function<void()> reset;  // holds the splice: destroyed after the lock
  std::lock_guard lock(mu_);
  if (id != 0) {
    const auto it = circuitResets_.find(id);
    if (it != circuitResets_.end()) {
      reset = std::move(it->second);
      circuitResets_.erase(it);
    }
  }
  --circuits_;
  for (const auto* p : {&from, &to}) {
    auto it = circuitsPerPeer_.find(*p);
    // Entries that reach zero are erased, so the map holds only peers that have a circuit.
    if (it != circuitsPerPeer_.end() && --it->second == 0) circuitsPerPeer_.erase(it);
  }
}

asio::awaitable<void> Service::connect(net::IncomingStream in, PeerInfo target) {
  auto host = host_.lock();
  if (!host) co_return;
  const PeerId source = in.conn->remote;
  if (!hasReservation(target.id)) {
    co_await refuse(*in.stream, Status::NoReservation);
    co_return;
  }
  // A circuit to oneself is turned away before admission, which would count the same peer twice.
  if (target.id == source || !admitCircuit(source, target.id)) {
    co_await refuse(*in.stream, Status::ResourceLimitExceeded);
    co_return;
  }
  // Gives the place back on every co_return below and on an exception. It must directly follow the
  // admission, and id stays 0 until the reset is registered.
  struct Release {
    Service* service;
    PeerId from, to;
    std::uint64_t id = 0;
    ~Release() { service->releaseCircuit(from, to, id); }
  } release{this, source, target.id};

  // Only the connection the reservation came over: the relay never dials.
  net::ConnectionPtr targetConn;
  for (const auto& c : host->Network().Connections(target.id))
    if (!c->limited && !c->session->IsClosed()) {
      targetConn = c;
      break;
    }
  if (!targetConn) {
    co_await refuse(*in.stream, Status::ConnectionFailed);
    co_return;
  }
  auto stop = co_await host->Network().NewStreamOn(targetConn, stopOnly(), cfg_.handshakeTimeout);
  if (!stop) {
    co_await refuse(*in.stream, Status::ConnectionFailed);
    co_return;
  }
  StopMessage hello;
  hello.type = StopType::Connect;
  hello.peer = peerOnly(source);
  hello.limit = limit();
  const auto wec = co_await WriteStop(*stop->stream, hello);
  // Starts out as an error, so a failed write ends in the same branch as a missing or negative
  // answer.
  Decoded<StopMessage> answer = std::unexpected(DecodeError{Status::Unused, "not sent"});
  if (!wec) answer = co_await ReadWithin(ReadStop(*stop->stream), cfg_.handshakeTimeout);
  if (!answer || answer->type != StopType::Status || answer->status != Status::Ok) {
    stop->stream->Reset();
    co_await refuse(*in.stream, Status::ConnectionFailed);
    co_return;
  }
  // The source hears Ok only after the target has accepted, so it does not start sending into a
  // circuit that may still fail.
  HopMessage ok = statusOnly(Status::Ok);
  ok.limit = limit();
  const auto okEc = co_await WriteHop(*in.stream, ok);
  if (okEc) {
    stop->stream->Reset();
    in.stream->Reset();
    co_return;
  }

  // The streams become shared here because the splice, held both by this coroutine and by the
  // stored reset, uses them too.
  std::shared_ptr<p2p::ByteStream> a = std::move(in.stream);
  std::shared_ptr<p2p::ByteStream> b = std::move(stop->stream);
  auto splice = std::make_shared<Splice>(a, b, in.conn->strand);
  bool closed = false;
  {
    // Reading closed_ and storing the reset under one lock leaves no gap: either Close finds the
    // entry and resets it, or this code sees closed_ and does so itself.
    std::lock_guard lock(mu_);
    closed = closed_;
    if (!closed) {
      release.id = nextCircuit_++;
      circuitResets_[release.id] = [splice] { splice->ResetFromAnywhere(); };
    }
  }
  // Streams are reset outside the lock: ending one may end its connection.
  if (closed) {
    splice->ResetBoth();
    co_return;
  }
  const SpliceLimits limits = spliceLimits();
  // The circuit counts against both peers until Run returns and release is destroyed.
  co_await splice->Run(limits);
}

// Runs for each closed connection but ends the reservation only when no direct one is left: with
// two open, losing one changes nothing. A relayed connection does not count, since connect would
// not open a stop stream on it.
void Service::peerDisconnected(const PeerId& peer) {
  auto host = host_.lock();
  if (!host) return;
  for (const auto& c : host->Network().Connections(peer))
    if (!c->limited) return;
  bool had = false;
  {
    std::lock_guard lock(mu_);
    had = reservations_.erase(peer) > 0;
  }
  if (had) host->ConnManager().Unprotect(peer, kProtectTag);
}

}  // namespace p2p::relay
