// Circuit relay on loopback: a relay, a host behind it that reserves a slot,
// and a host that dials through the relay; plus the codec and the voucher.
#include <gtest/gtest.h>

#include "p2p/host.hpp"
#include "p2p/proto/relay.pb.h"
#include "p2p/protocols/relay/auto_relay.hpp"
#include "p2p/protocols/relay/client.hpp"
#include "p2p/protocols/relay/messages.hpp"
#include "p2p/protocols/relay/service.hpp"
#include "support/eventually.hpp"
#include "support/io_fixture.hpp"
#include "support/test_protocols.hpp"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;
using p2p::testing::Eventually;
using p2p::testing::IoThreads;

// Protocol lists for NewStream. Each holds a single entry, so opening the stream fails rather than
// settling on some other protocol when the remote side does not serve it.
const std::vector<std::string> kEchoOnly = {p2p::testing::kEchoProtocol};
const std::vector<std::string> kHopOnly = {std::string(kHopProtocol)};

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- codec ----

TEST(RelayCodec, MessagesRoundTrip) {
  const auto a = PeerId::FromPublicKey(crypto::PrivateKey::GenerateEd25519().Public());
  HopMessage reserveOk;
  reserveOk.type = HopType::Status;
  reserveOk.status = Status::Ok;
  // The voucher here is one arbitrary byte, not a sealed envelope. The message still has to
  // round-trip, so the codec must carry vouchers as opaque bytes and leave checking them to
  // OpenVoucher.
  reserveOk.reservation = ReservationInfo{1700000000, {*Multiaddr::Parse("/ip4/192.0.2.1/tcp/4001")}, bytesOf("v")};
  reserveOk.limit = Limit{120, 131072};
  HopMessage connect;
  connect.type = HopType::Connect;
  connect.peer = PeerInfo{a, {}};
  for (const auto& m : {reserveOk, connect}) {
    auto back = DecodeHop(EncodeHop(m));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, m);
  }
  StopMessage stop;
  stop.type = StopType::Connect;
  stop.peer = PeerInfo{a, {}};
  // A zero duration next to a non-zero byte count: the limit must come back as {0, 4096}, so a
  // zero field may not be lost or turn the whole limit into an absent one.
  stop.limit = Limit{0, 4096};
  auto back = DecodeStop(EncodeStop(stop));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, stop);
}

TEST(RelayCodec, BadMessagesAreRefusedWithTheRightStatus) {
  struct Case {
    const char* name;
    Bytes wire;
    Status expected;
  };
  // The statuses separate two failures: bytes that do not parse, or hold an unusable peer id, are
  // MalformedMessage, while a readable message of an unknown type is UnexpectedMessage. The last
  // case is one byte over kMaxMessageBytes, so it sits right at the size check.
  const Case cases[] = {
      {"not protobuf", Bytes{0xff, 0xff, 0xff}, Status::MalformedMessage},
      {"unknown type", Bytes{0x08, 0x07}, Status::UnexpectedMessage},
      {"bad peer id", Bytes{0x08, 0x01, 0x12, 0x04, 0x0a, 0x02, 0x01, 0x02}, Status::MalformedMessage},
      {"empty peer id", Bytes{0x08, 0x01, 0x12, 0x00}, Status::MalformedMessage},
      {"too large", Bytes(kMaxMessageBytes + 1, 0), Status::MalformedMessage},
  };
  for (const auto& c : cases) {
    auto hop = DecodeHop(c.wire);
    ASSERT_FALSE(hop) << c.name;
    EXPECT_EQ(hop.error().status, c.expected) << c.name;
  }
  // Unknown status codes read as Unused rather than failing the message.
  auto odd = DecodeHop(Bytes{0x08, 0x02, 0x28, 0x07});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, Status::Unused);
}

TEST(RelayCodec, VoucherIsVerifiedAndTamperingIsCaught) {
  const auto relayKey = crypto::PrivateKey::GenerateEd25519();
  const auto relayId = PeerId::FromPublicKey(relayKey.Public());
  const auto peerId = PeerId::FromPublicKey(crypto::PrivateKey::GenerateEd25519().Public());
  const Voucher v{relayId, peerId, 1700000000};
  const Bytes sealed = SealVoucher(v, relayKey);
  auto opened = OpenVoucher(sealed);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, v);

  // Every single flipped byte must be caught: key, type, payload or signature.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // A fresh copy for each position, so exactly one byte differs from the sealed voucher. XOR
    // with 0x01 changes the byte whatever its value was.
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(OpenVoucher(bad)) << "tampered voucher accepted at byte " << i;
  }
  // Some peers write the payload type as the code's two bytes, not as a
  // varint; the signature covers the form sent, so both open.
  pb::relay::Envelope env;
  ASSERT_TRUE(env.ParseFromArray(sealed.data(), static_cast<int>(sealed.size())));
  const std::string twoBytes("\x03\x02", 2);
  // Each part behind its length, all below 128 so one byte each.
  std::string toSign;
  // The order domain, type, payload has to match what OpenVoucher rebuilds before it checks the
  // signature. Swapping parts or leaving out a length would give different signed bytes and a
  // refused voucher.
  for (const std::string_view part : {std::string_view(kVoucherDomain), std::string_view(twoBytes),
                                      std::string_view(env.payload())}) {
    toSign += static_cast<char>(part.size());
    toSign += part;
  }
  const Bytes signature = relayKey.Sign(bytesOf(toSign));
  env.set_payload_type(twoBytes);
  // The type and the signature are replaced together, because the signature covers the type as
  // sent. Key and payload stay as SealVoucher wrote them, which is why the result opens to the
  // same v.
  env.set_signature(std::string(signature.begin(), signature.end()));
  const std::string other = env.SerializeAsString();
  auto openedOther = OpenVoucher(bytesOf(other));
  ASSERT_TRUE(openedOther) << openedOther.error().message;
  EXPECT_EQ(*openedOther, v);

  // Signed by someone other than the relay it names.
  const Voucher forged{relayId, peerId, 1700000000};
  // The signature itself is made correctly, but with a key that does not hash to relayId. Refusing
  // it means comparing the signing key with the relay named inside the voucher, not just checking
  // the signature.
  EXPECT_FALSE(OpenVoucher(SealVoucher(forged, crypto::PrivateKey::GenerateEd25519())));
}

// ---- hosts on loopback ----

class RelayTest : public ::testing::Test {
 protected:
  std::shared_ptr<Host> makeHost() {
    HostOptions o;
    // Port 0 lets the system pick a free port, so several hosts, and several test runs, can share
    // 127.0.0.1. The real port has to be read back from Addrs().
    o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    auto h = Host::Create(io.ioc(), std::move(o));
    EXPECT_TRUE(h) << (h ? "" : h.error().message);
    p2p::testing::ServeTestProtocols(**h);
    hosts.push_back(*h);
    return *h;
  }
  std::shared_ptr<Service> startRelay(ServiceConfig cfg = {}) {
    // Replaces relay and service, so relayAddrs(), circuitTo() and reserve() follow the latest
    // call. The earlier relay host stays in hosts until TearDown, but the earlier service drops
    // out of the fixture, so a test that calls this twice must close the first service itself.
    relay = makeHost();
    cfg.reservationAddrFilter = [](const Multiaddr& a) { return !a.IsLoopback(); };
    service = Service::Start(relay, std::move(cfg));
    return service;
  }
  std::shared_ptr<Client> client(const std::shared_ptr<Host>& h) {
    auto c = Client::Attach(h);
    // The fixture keeps the client until TearDown, so tests may ignore the returned pointer, as
    // the plain client(b) calls do. The most recent one is also reachable as clients.back().
    clients.push_back(c);
    return c;
  }
  PeerAddrs relayAddrs() { return PeerAddrs{relay->ID(), relay->Addrs()}; }
  Multiaddr circuitTo(const std::shared_ptr<Host>& target) {
    return *Multiaddr::Parse(relay->Addrs()[0].ToString() + "/p2p/" + relay->ID().ToBase58() + "/p2p-circuit/p2p/" +
                             target->ID().ToBase58());
  }
  Result<Reservation> reserve(const std::shared_ptr<Client>& c) { return io.Run(c->Reserve(relayAddrs(), 10s)); }
  Result<void> dialThrough(const std::shared_ptr<Host>& from, const std::shared_ptr<Host>& to) {
    // The target is given with its circuit address alone, so this call offers the dialer no direct
    // address to try.
    PeerAddrs target{to->ID(), {circuitTo(to)}};
    return io.Run(from->Connect(std::move(target), 15s));
  }
  // Echoes `bytes` bytes over a new stream; the bytes that came back.
  std::size_t echo(const std::shared_ptr<Host>& from, const PeerId& to, std::size_t bytes, bool allowLimited) {
    // The lambda captures nothing and takes its state as by-value parameters. Those are copied
    // into the coroutine frame and live as long as it does, whereas captures would live in the
    // temporary closure object.
    return io.Run([](std::shared_ptr<Host> h, PeerId to, std::size_t n, bool allow) -> asio::awaitable<std::size_t> {
      auto s = co_await h->NewStream(to, kEchoOnly, 10s, allow);
      // A stream that cannot be opened counts as 0 bytes echoed. That is how a test sees a limited
      // connection being refused when allowLimited is false.
      if (!s) co_return 0;
      const std::string payload(n, 'x');
      const auto ec = co_await s->stream->Write(asio::buffer(payload));
      if (!ec) co_await s->stream->CloseWrite();
      auto back = co_await p2p::testing::ReadAll(*s->stream);
      // Returns n only for an exact echo. A reply of full length with wrong content is capped at n
      // - 1: for n = 1000, 1000 bytes with one of them changed count as 999, so comparing with n
      // is enough for callers.
      co_return back == payload ? back.size() : std::min(back.size(), n - 1);
    }(from, to, bytes, allowLimited));
  }
  void TearDown() override {
    // Clients and the service are attached to hosts, so they close before the hosts do. The io
    // threads keep running through the short sleep so that handlers woken by the closing can
    // finish before Stop().
    for (auto& c : clients) c->Close();
    if (service) service->Close();
    for (auto& h : hosts) h->Close();
    std::this_thread::sleep_for(50ms);
    io.Stop();
  }

  // Declared first and therefore destroyed last: the hosts, clients and service below were built
  // on its io_context.
  IoThreads io{2};
  std::vector<std::shared_ptr<Host>> hosts;
  std::vector<std::shared_ptr<Client>> clients;
  std::shared_ptr<Host> relay;
  std::shared_ptr<Service> service;
};

// A raw hop request from `from`; the stream stays open in `keep` when given.
struct HopReply {
  // Unused doubles as "no usable answer": hopRequest leaves it in place when the stream, the write
  // or the read fails, or when the reply has no status.
  Status status = Status::Unused;
  std::shared_ptr<p2p::ByteStream> stream;
};
HopReply hopRequest(IoThreads& io, const std::shared_ptr<Host>& from, const PeerAddrs& relay, HopMessage m) {
  // NewStream is given a peer id and no address, so the relay's addresses must be in the peerstore
  // before it is called.
  from->Peerstore().AddAddrs(relay.id, relay.addrs, net::kTempAddrTTL);
  return io.Run([](std::shared_ptr<Host> h, PeerId relay, HopMessage m) -> asio::awaitable<HopReply> {
    auto s = co_await h->NewStream(relay, kHopOnly, 10s, false);
    if (!s) {
      ADD_FAILURE() << s.error().message;
      co_return HopReply{};
    }
    const auto ec = co_await WriteHop(*s->stream, m);
    if (ec) co_return HopReply{};
    auto reply = co_await ReadHop(*s->stream);
    if (!reply) ADD_FAILURE() << reply.error().message;
    HopReply out;
    if (reply && reply->status) out.status = *reply->status;
    // The stream goes back to the caller even for a refusal. Holding it is what keeps an accepted
    // circuit open, and resetting it is how a test ends one.
    out.stream = std::move(s->stream);
    co_return out;
  }(from, relay.id, std::move(m)));
}

HopMessage connectTo(const PeerId& target) {
  HopMessage m;
  m.type = HopType::Connect;
  m.peer = PeerInfo{target, {}};
  return m;
}

TEST_F(RelayTest, CircuitCarriesLimitedStreamsBothWays) {
  startRelay();
  auto a = makeHost();
  auto b = makeHost();
  auto ca = client(a);
  client(b);

  auto r = reserve(ca);
  ASSERT_TRUE(r) << r.error().message;
  // The expiry must lie more than 50 minutes ahead under the default config. This is a lower bound
  // rather than an exact time, so a slow run does not matter.
  EXPECT_GT(r->expiry, std::chrono::system_clock::now() + 50min);
  ASSERT_FALSE(r->relayAddrs.empty());
  for (const auto& addr : r->relayAddrs) EXPECT_EQ(addr.PeerIdPart(), relay->ID());
  ASSERT_TRUE(r->limit);
  EXPECT_EQ(r->limit->durationSeconds, 120u);
  EXPECT_EQ(r->limit->dataBytes, 128u * 1024);

  auto dialed = dialThrough(b, a);
  ASSERT_TRUE(dialed) << dialed.error().message;
  EXPECT_EQ(b->ConnectednessOf(a->ID()), Connectedness::Limited);
  // The dialer knows about the connection once its dial returns, but the reserving side learns of
  // it on its own io thread, so its state is polled.
  ASSERT_TRUE(Eventually([&] { return a->ConnectednessOf(b->ID()) == Connectedness::Limited; }));
  EXPECT_EQ(service->NumCircuits(), 1u);

  EXPECT_EQ(echo(b, a->ID(), 1000, false), 0u) << "a limited connection needs allowLimited";
  EXPECT_EQ(echo(b, a->ID(), 1000, true), 1000u);
  EXPECT_EQ(echo(a, b->ID(), 1000, true), 1000u);
  EXPECT_EQ(b->ConnectednessOf(a->ID()), Connectedness::Limited) << "no direct connection was made";
}

TEST_F(RelayTest, LimitsEndTheCircuit) {
  struct Case {
    const char* name;
    std::chrono::seconds duration;
    std::uint64_t data;
    std::size_t echoBytes;
  };
  // Each case lets one limit do the work. In "data" an echo of 64 KiB must fall short against a 16
  // KiB allowance, with 120 s to spare; in "duration" no echo is sent, so the 1 s limit is what
  // ends the circuit.
  const Case cases[] = {
      {"data", 120s, 16 * 1024, 64 * 1024},
      {"duration", 1s, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceConfig cfg;
    cfg.circuitDuration = c.duration;
    cfg.circuitDataBytes = c.data;
    startRelay(cfg);
    auto a = makeHost();
    auto b = makeHost();
    ASSERT_TRUE(reserve(client(a)));
    client(b);
    ASSERT_TRUE(dialThrough(b, a));
    if (c.echoBytes > 0) {
      EXPECT_LT(echo(b, a->ID(), c.echoBytes, true), c.echoBytes);
    }
    EXPECT_TRUE(Eventually([&] { return b->ConnectednessOf(a->ID()) == Connectedness::NotConnected; }, 10s));
    EXPECT_TRUE(Eventually([&] { return a->ConnectednessOf(b->ID()) == Connectedness::NotConnected; }, 10s));
    EXPECT_TRUE(Eventually([&] { return service->NumCircuits() == 0; }));
    EXPECT_EQ(relay->ConnectednessOf(a->ID()), Connectedness::Connected) << "the reservation's connection stays";
    // The next round replaces service, and TearDown closes just the last one, so each round closes
    // its own. For the last round this means Close() is called twice on the same service.
    service->Close();
  }
}

TEST_F(RelayTest, ConnectNeedsALiveReservation) {
  ServiceConfig cfg;
  cfg.reservationTtl = 1s;
  startRelay(cfg);
  auto a = makeHost();
  auto b = makeHost();
  client(b);
  // A plain connection to the relay, without a reservation: being connected is not enough to be
  // reachable through it.
  ASSERT_TRUE(io.Run(a->Connect(relayAddrs(), 5s)));
  EXPECT_EQ(hopRequest(io, b, relayAddrs(), connectTo(a->ID())).status, Status::NoReservation);
  auto dialed = dialThrough(b, a);
  ASSERT_FALSE(dialed);
  EXPECT_NE(dialed.error().message.find("NO_RESERVATION"), std::string::npos) << dialed.error().message;

  // Reserved, then expired.
  ASSERT_TRUE(reserve(client(a)));
  // More than a full second past the 1 s lifetime, which leaves room for expiry times kept in
  // whole Unix seconds.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(hopRequest(io, b, relayAddrs(), connectTo(a->ID())).status, Status::NoReservation);

  // Reserved, then disconnected: the reservation goes with the connection.
  auto again = reserve(clients.back());
  ASSERT_TRUE(again);
  EXPECT_EQ(service->NumReservations(), 1u);
  relay->Network().ClosePeer(a->ID());
  EXPECT_TRUE(Eventually([&] { return service->NumReservations() == 0; }));
}

TEST_F(RelayTest, RefreshKeepsOneReservationAndMovesItsExpiry) {
  ServiceConfig cfg;
  cfg.reservationTtl = 10s;
  startRelay(cfg);
  auto ca = client(makeHost());
  auto first = reserve(ca);
  ASSERT_TRUE(first);
  // Expiries travel as whole Unix seconds, so the pause has to exceed one second for the second to
  // be strictly later. At 1.1 s, a reservation made at 100.95 is refreshed at 102.05, which
  // differs even after rounding down.
  std::this_thread::sleep_for(1100ms);
  auto second = reserve(ca);
  ASSERT_TRUE(second);
  EXPECT_GT(second->expiry, first->expiry);
  EXPECT_EQ(service->NumReservations(), 1u);
}

TEST_F(RelayTest, ReservationLimitsHoldUnderAFlood) {
  ServiceConfig cfg;
  cfg.maxReservations = 3;
  cfg.maxReservationsPerIp = 2;  // every host here shares 127.0.0.1
  cfg.maxReservationsPerPeer = 3;
  startRelay(cfg);
  // Per IP: the third stranger on the same address is refused.
  std::vector<std::shared_ptr<Client>> cs;
  for (int i = 0; i < 4; ++i) cs.push_back(client(makeHost()));
  EXPECT_TRUE(reserve(cs[0]));
  EXPECT_TRUE(reserve(cs[1]));
  // The per-IP cap of 2 refuses these two while the total of 3 still has a place free, so the
  // refusal comes from the address and not from the global cap.
  for (int i = 2; i < 4; ++i) {
    auto r = reserve(cs[i]);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("RESERVATION_REFUSED"), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(service->NumReservations(), 2u);
  // Per peer: refreshes beyond the allowance within a minute are refused,
  // and the reservation held stays.
  int accepted = 1;
  for (int i = 0; i < 10; ++i)
    if (reserve(cs[0])) ++accepted;
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(service->NumReservations(), 2u);
}

TEST_F(RelayTest, CircuitLimitsHoldUnderAFlood) {
  ServiceConfig cfg;
  cfg.maxCircuits = 3;
  cfg.maxCircuitsPerPeer = 2;
  startRelay(cfg);
  auto a = makeHost();
  auto b = makeHost();
  auto c = makeHost();
  ASSERT_TRUE(reserve(client(a)));
  ASSERT_TRUE(reserve(client(c)));
  std::vector<HopReply> open;
  int ok = 0, refused = 0;
  for (int i = 0; i < 8; ++i) {
    auto r = hopRequest(io, b, relayAddrs(), connectTo(a->ID()));
    if (r.status == Status::Ok) ++ok;
    if (r.status == Status::ResourceLimitExceeded) ++refused;
    // Keeping the replies keeps their streams, and with them the two accepted circuits. Were they
    // dropped, places would free up and later requests could succeed.
    open.push_back(std::move(r));
  }
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(refused, 6);
  // The global cap: another initiator gets one more circuit, then no more.
  auto d = makeHost();
  // New peers on both ends, because a and b have used up their two circuits each. This third
  // circuit fills maxCircuits; the next request is refused although d and c have just one each, so
  // there it is the global cap that answers.
  open.push_back(hopRequest(io, d, relayAddrs(), connectTo(c->ID())));
  EXPECT_EQ(open.back().status, Status::Ok);
  EXPECT_EQ(hopRequest(io, d, relayAddrs(), connectTo(c->ID())).status, Status::ResourceLimitExceeded);
  EXPECT_EQ(service->NumCircuits(), 3u);
  for (auto& r : open)
    if (r.stream) r.stream->Reset();
  EXPECT_TRUE(Eventually([&] { return service->NumCircuits() == 0; }, 10s));
}

// A relay that answers RESERVE with whatever voucher the test gives it.
TEST_F(RelayTest, ClientRefusesABadVoucher) {
  auto fake = makeHost();
  auto a = makeHost();
  auto ca = client(a);
  const auto otherKey = crypto::PrivateKey::GenerateEd25519();
  const auto expire = ToUnixSeconds(std::chrono::system_clock::now() + 1h);
  struct Case {
    const char* name;
    Bytes voucher;
  };
  // Each bad voucher departs from the "good" one in the way its name says. The good one uses the
  // same fake relay and reply, so a refusal of the others can be put down to the voucher.
  const Case cases[] = {
      {"signed by another key", SealVoucher(Voucher{PeerId::FromPublicKey(otherKey.Public()), a->ID(), expire}, otherKey)},
      {"names another peer", SealVoucher(Voucher{fake->ID(), fake->ID(), expire}, fake->Identity())},
      {"other expiry", SealVoucher(Voucher{fake->ID(), a->ID(), expire + 5}, fake->Identity())},
      {"garbage", bytesOf("not an envelope")},
      {"good", SealVoucher(Voucher{fake->ID(), a->ID(), expire}, fake->Identity())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes voucher = c.voucher;
    // The handler is set anew for each case and captures voucher and expire by value, because it
    // runs on an io thread and stays installed after the loop body's locals are gone.
    fake->SetStreamHandler(std::string(kHopProtocol), [voucher, expire](net::IncomingStream in) -> asio::awaitable<void> {
      auto request = co_await ReadHop(*in.stream);
      if (!request) co_return;
      HopMessage reply;
      reply.type = HopType::Status;
      reply.status = Status::Ok;
      ReservationInfo info;
      info.expireUnixSeconds = expire;
      info.voucher = voucher;
      reply.reservation = std::move(info);
      co_await WriteHop(*in.stream, reply);
      co_await in.stream->CloseWrite();
    });
    auto r = io.Run(ca->Reserve(PeerAddrs{fake->ID(), fake->Addrs()}, 5s));
    EXPECT_EQ(r.has_value(), std::string(c.name) == "good") << (r ? "" : r.error().message);
  }
}

TEST_F(RelayTest, AutoRelayAdvertisesCircuitsOnlyWhilePrivate) {
  startRelay();
  auto a = makeHost();
  AutoRelayConfig cfg;
  cfg.retryInitial = 1s;
  auto ar = AutoRelay::Start(a, client(a), {relayAddrs()}, cfg);
  auto hasCircuit = [&] {
    for (const auto& addr : a->Addrs())
      if (IsCircuitAddr(addr)) return true;
    return false;
  };
  // That nothing happens cannot be polled for, so AutoRelay gets 300 ms in which it could have
  // reserved by mistake.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(hasCircuit()) << "reachability unknown: no reservation yet";
  a->SetReachability(Reachability::Private);
  ASSERT_TRUE(Eventually(hasCircuit, 10s));
  EXPECT_EQ(service->NumReservations(), 1u);

  // Another host reaches a through the advertised address.
  auto b = makeHost();
  client(b);
  PeerAddrs viaAdvertised{a->ID(), ar->CircuitAddrs()};
  ASSERT_TRUE(io.Run(b->Connect(viaAdvertised, 15s)));
  EXPECT_EQ(b->ConnectednessOf(a->ID()), Connectedness::Limited);

  // Losing the relay connection brings a new reservation.
  const auto firstConn = relay->Network().Connections(a->ID()).at(0)->id;
  relay->Network().ClosePeer(a->ID());
  EXPECT_TRUE(Eventually(
      [&] {
        auto conns = relay->Network().Connections(a->ID());
        return service->NumReservations() == 1 && !conns.empty() && conns[0]->id != firstConn;
      },
      10s));

  a->SetReachability(Reachability::Public);
  EXPECT_TRUE(Eventually([&] { return !hasCircuit(); }));
  EXPECT_TRUE(ar->CircuitAddrs().empty());
  // Unlike clients and hosts, ar is not on the fixture's lists, so it is closed here, before
  // TearDown closes the client and host it works with.
  ar->Close();
}

}  // namespace
}  // namespace p2p::relay
