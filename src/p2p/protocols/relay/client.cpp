/*
 * Speaks both client roles of the relay protocol and turns relayed streams into swarm connections.
 * Outgoing, it opens a hop stream to the relay, asks for a connection or a reservation and checks
 * the answer; incoming, it answers the relay's stop request. Once a circuit is accepted, the same
 * stream stops carrying relay messages and goes through the usual connection upgrade before
 * joining the network. The host is held weakly and the installed handlers hold the client weakly,
 * so neither keeps the other alive, and each operation locks both for as long as it runs.
 */
#include "p2p/protocols/relay/client.hpp"

#include <algorithm>

#include "p2p/net/upgrader.hpp"

namespace p2p::relay {
namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kDialTimeout = std::chrono::seconds(30);
const std::string kProtectTag = "relay-client";

std::vector<std::string> hopOnly() { return {std::string(kHopProtocol)}; }

const Multiaddr& circuitPart() {
  static const Multiaddr part = *Multiaddr::Parse("/p2p-circuit");
  return part;
}

Multiaddr p2pPart(const PeerId& id) { return *Multiaddr::Parse("/p2p/" + id.ToBase58()); }

// Splits `<relay>/p2p/<relay id>/p2p-circuit[/p2p/<target>]`.
struct CircuitParts {
  Multiaddr relay;  // with its /p2p
  PeerId relayId;
  std::optional<PeerId> target;
};

// Cuts at the first p2p-circuit component: `<addr>/p2p/R/p2p-circuit/p2p/T` gives relay
// `<addr>/p2p/R`, relayId R and target T. Without the last part the target stays empty, and the
// caller's own target applies.
Result<CircuitParts> splitCircuit(const Multiaddr& addr) {
  const auto& c = addr.Components();
  auto at = std::find_if(c.begin(), c.end(),
                         [](const Multiaddr::Component& x) { return x.protocol == Multiaddr::Protocol::P2pCircuit; });
  if (at == c.end()) return Fail("not a circuit address");
  auto relay = Multiaddr::FromComponents(std::vector<Multiaddr::Component>(c.begin(), at));
  if (!relay || relay->Empty()) return Fail("circuit address without a relay");
  auto relayId = relay->PeerIdPart();
  if (!relayId) return Fail("circuit address without the relay's peer ID");
  if (IsCircuitAddr(*relay)) return Fail("circuits through circuits are not dialled");
  CircuitParts parts{std::move(*relay), std::move(*relayId), std::nullopt};
  const std::vector<Multiaddr::Component> rest(at + 1, c.end());
  if (!rest.empty()) {
    auto tail = Multiaddr::FromComponents(rest);
    // Only a single peer ID may follow the circuit. A second hop such as
    // `/p2p/R2/p2p-circuit/p2p/T` leaves three components here and is refused.
    if (!tail || rest.size() != 1 || !tail->PeerIdPart()) return Fail("bad circuit address tail");
    parts.target = tail->PeerIdPart();
  }
  return parts;
}

StopMessage stopStatus(Status s) {
  StopMessage m;
  m.type = StopType::Status;
  m.status = s;
  return m;
}

PeerInfo peerOnly(const PeerId& id) { return PeerInfo{id, {}}; }

// A limit that is present but bounds nothing counts the same as no limit.
bool limitedBy(const std::optional<Limit>& limit) { return limit && limit->Bounded(); }

}  // namespace

bool IsCircuitAddr(const Multiaddr& addr) {
  for (const auto& c : addr.Components())
    if (c.protocol == Multiaddr::Protocol::P2pCircuit) return true;
  return false;
}

Multiaddr CircuitAddrVia(const Multiaddr& relayAddr) { return relayAddr.Encapsulate(circuitPart()); }

std::shared_ptr<Client> Client::Attach(std::shared_ptr<Host> host) {
  std::shared_ptr<Client> c(new Client(std::move(host)));
  // Follows construction because the handlers need weak_from_this, which works only once the
  // shared_ptr exists.
  c->start();
  return c;
}

Client::~Client() { Close(); }

void Client::start() {
  auto host = host_.lock();
  std::weak_ptr<Client> weak = weak_from_this();
  host->SetStreamHandler(std::string(kStopProtocol), [weak](net::IncomingStream in) -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->serveStop(std::move(in));
  });
  // The first function picks the addresses this dialer takes, the second dials them; addresses
  // without a circuit component are not claimed.
  host->Network().SetExtraDialer(
      [](const Multiaddr& a) { return IsCircuitAddr(a); },
      [weak](PeerId peer, Multiaddr addr) -> asio::awaitable<Result<net::ConnectionPtr>> {
        auto self = weak.lock();
        if (!self) co_return Fail("relay client closed");
        co_return co_await self->dial(std::move(peer), std::move(addr));
      });
}

void Client::Close() {
  {
    std::lock_guard lock(mu_);
    // Close runs again from the destructor, so the second call must not remove handlers that
    // another client may have installed since.
    if (closed_) return;
    closed_ = true;
  }
  if (auto host = host_.lock()) {
    host->RemoveStreamHandler(std::string(kStopProtocol));
    host->Network().SetExtraDialer(nullptr, nullptr);
  }
}

asio::awaitable<void> Client::serveStop(net::IncomingStream in) {
  // Keeps the client alive across the suspensions below, even if its last outside owner lets go.
  auto self = shared_from_this();
  auto host = host_.lock();
  // A stop request that itself arrives over a limited connection is dropped, as it would stack one
  // circuit on another.
  if (!host || in.conn->limited) {
    in.stream->Reset();
    co_return;
  }
  auto request = co_await ReadWithin(ReadStop(*in.stream), kHandshakeTimeout);
  // Ok stands for "no refusal" here; anything else is sent back to the relay, apart from Unused,
  // which gets a reset with no answer.
  Status refusal = Status::Ok;
  if (!request) {
    refusal = request.error().status;
  } else if (request->type != StopType::Connect) {
    refusal = Status::UnexpectedMessage;
  } else if (!request->peer) {
    refusal = Status::MalformedMessage;
  }
  if (refusal != Status::Ok) {
    if (refusal == Status::Unused) {
      in.stream->Reset();
      co_return;
    }
    const StopMessage no = stopStatus(refusal);
    const auto wec = co_await WriteStop(*in.stream, no);
    if (!wec) co_await in.stream->CloseWrite();
    co_return;
  }
  // Ok has to be written before the upgrade starts, because from then on the stream carries the
  // handshake with the initiator.
  const StopMessage ok = stopStatus(Status::Ok);
  const auto ec = co_await WriteStop(*in.stream, ok);
  if (ec) {
    in.stream->Reset();
    co_return;
  }
  const PeerId initiator = request->peer->id;
  // Both values are taken from the request now, since they describe the circuit once the stream
  // itself has been moved into the upgrade.
  const bool limited = limitedBy(request->limit);
  const mux::YamuxConfig muxConfig;
  auto up = co_await net::WithTimeout(net::UpgradeInbound(std::move(in.stream), host->Identity(), muxConfig),
                                      kHandshakeTimeout, "relayed handshake");
  if (!up) co_return;
  // The relay named the initiator; the handshake proves who it really is.
  if (up->remote != initiator) {
    up->session->Close();
    co_return;
  }
  // The local address is our relay connection's address plus `/p2p/<relay>/p2p-circuit`; the
  // remote one adds the initiator's /p2p to that.
  const Multiaddr via = in.conn->remoteAddr.Encapsulate(p2pPart(in.conn->remote)).Encapsulate(circuitPart());
  host->Network().AddConnection(std::move(*up), via, via.Encapsulate(p2pPart(initiator)), net::Direction::Inbound,
                                limited);
}

asio::awaitable<Result<net::ConnectionPtr>> Client::dial(PeerId target, Multiaddr addr) {
  auto self = shared_from_this();
  auto host = host_.lock();
  if (!host) co_return Fail("relay client closed");
  auto parts = splitCircuit(addr);
  if (!parts) co_return std::unexpected(parts.error());
  if (parts->target && *parts->target != target) co_return Fail("circuit address names another peer");
  // A relay cannot be the far end of its own circuit, and dialing ourselves through one is
  // pointless, so both are refused before any traffic.
  if (parts->relayId == target || target == host->ID()) co_return Fail("circuit to the relay itself or to us");
  const Multiaddr transport = parts->relay.Decapsulate(Multiaddr::Protocol::P2p);
  // An address of just `/p2p/R/p2p-circuit` has no transport part; the dial then depends on what
  // the host already knows about the relay.
  if (!transport.Empty()) {
    const std::vector<Multiaddr> relayAddrs(1, transport);
    host->Peerstore().AddAddrs(parts->relayId, relayAddrs, net::kTempAddrTTL);
  }

  auto opened = co_await host->NewStream(parts->relayId, hopOnly(), kDialTimeout, false);
  if (!opened) co_return Fail("relay " + parts->relayId.ToBase58() + ": " + opened.error().message);
  HopMessage request;
  request.type = HopType::Connect;
  request.peer = peerOnly(target);
  const auto wec = co_await WriteHop(*opened->stream, request);
  if (wec) co_return FailTransport("relay: " + wec.message());
  auto reply = co_await ReadWithin(ReadHop(*opened->stream), kHandshakeTimeout);
  if (!reply) {
    opened->stream->Reset();
    co_return Fail("relay: " + reply.error().message);
  }
  // Both the type and an Ok status are required before the stream may be treated as a pipe to the
  // target.
  if (reply->type != HopType::Status || reply->status != Status::Ok) {
    opened->stream->Reset();
    // A reply without a status is reported as Unused, so the message below still has something to
    // name.
    const Status s = reply->status.value_or(Status::Unused);
    co_return Fail("relay refused the circuit: " + std::string(StatusName(s)));
  }
  // The relay's answer, not our request, decides whether the connection joins the swarm as
  // limited.
  const bool limited = limitedBy(reply->limit);
  const mux::YamuxConfig muxConfig;
  auto up = co_await net::UpgradeOutbound(std::move(opened->stream), host->Identity(), target, muxConfig);
  if (!up) co_return std::unexpected(up.error());
  const Multiaddr via = CircuitAddrVia(parts->relay);
  auto conn = host->Network().AddConnection(std::move(*up), via, via.Encapsulate(p2pPart(target)),
                                            net::Direction::Outbound, limited);
  if (!conn) co_return Fail("connection limit reached");
  co_return conn;
}

asio::awaitable<Result<Reservation>> Client::Reserve(PeerAddrs relay, std::chrono::steady_clock::duration timeout) {
  auto self = shared_from_this();
  auto host = host_.lock();
  if (!host) co_return Fail("relay client closed");
  const auto start = std::chrono::steady_clock::now();
  std::vector<Multiaddr> direct;
  for (const auto& a : relay.addrs)
    if (!IsCircuitAddr(a)) direct.push_back(a);
  if (!direct.empty()) host->Peerstore().AddAddrs(relay.id, direct, net::kConnectedAddrTTL);

  auto opened = co_await host->NewStream(relay.id, hopOnly(), timeout, false);
  if (!opened) co_return std::unexpected(opened.error());
  HopMessage request;
  request.type = HopType::Reserve;
  const auto wec = co_await WriteHop(*opened->stream, request);
  if (wec) co_return FailTransport("reserve: " + wec.message());
  // Opening the stream and reading the answer share one budget: with a 30-second timeout, 12
  // seconds spent so far leave 18 for the read. When nothing is left, the one-tick minimum below
  // keeps the wait positive.
  const auto left = timeout - (std::chrono::steady_clock::now() - start);
  auto reply = co_await ReadWithin(ReadHop(*opened->stream), std::max(left, std::chrono::steady_clock::duration(1)));
  // The exchange is a single request and answer, so the stream is finished whether or not the read
  // succeeded.
  opened->stream->Reset();
  if (!reply) co_return Fail("reserve: " + reply.error().message);
  if (reply->type != HopType::Status) co_return Fail("reserve: unexpected answer");
  const Status status = reply->status.value_or(Status::Unused);
  if (status != Status::Ok) co_return Fail("reserve refused: " + std::string(StatusName(status)));
  if (!reply->reservation) co_return Fail("reserve: answer without a reservation");
  const auto& info = *reply->reservation;
  Reservation out;
  out.expiry = FromUnixSeconds(info.expireUnixSeconds);
  out.limit = reply->limit;
  // Judged by our own clock; a reservation that has already lapsed here would never be advertised.
  if (out.expiry <= std::chrono::system_clock::now()) co_return Fail("reserve: reservation already expired");
  if (!info.voucher.empty()) {
    auto voucher = OpenVoucher(info.voucher);
    if (!voucher) co_return Fail("reserve: " + voucher.error().message);
    // The voucher has to agree with the answer on all three points: the relay that issued it, us
    // as the holder, and the same expiry second.
    if (voucher->relay != relay.id || voucher->peer != host->ID() ||
        voucher->expirationUnixSeconds != info.expireUnixSeconds)
      co_return Fail("reserve: the voucher does not match the reservation");
  }
  // Addresses without a peer ID get the relay's appended, those already naming the relay are kept,
  // and those naming another peer or containing a circuit are dropped. The list may end up empty,
  // and the reservation still succeeds.
  for (const auto& a : info.addrs) {
    if (IsCircuitAddr(a)) continue;
    auto id = a.PeerIdPart();
    if (!id) out.relayAddrs.push_back(a.Encapsulate(p2pPart(relay.id)));
    else if (*id == relay.id) out.relayAddrs.push_back(a);
  }
  // Reached only after every check above has passed, so a relay that refused or answered badly
  // gains no protection from this call.
  host->ConnManager().Protect(relay.id, kProtectTag);
  co_return out;
}

}  // namespace p2p::relay
