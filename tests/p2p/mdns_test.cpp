// The DNS codec mDNS speaks, and discovery between services on loopback.
#include <gtest/gtest.h>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <map>
#include <mutex>
#include <random>

#include "support/eventually.hpp"
#include "p2p/discovery/dns_message.hpp"
#include "p2p/discovery/mdns.hpp"
#include "support/io_fixture.hpp"

namespace p2p::discovery {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// The parse result is dereferenced unchecked, so this takes only text known to be a valid name.
// Tests that expect a refusal call dns::Name::Parse or FromLabels themselves.
dns::Name name(std::string_view dotted) { return *dns::Name::Parse(dotted); }

// Hand-written datagrams, byte by byte.
class Wire {
 public:
  // Each writer returns the object, so a whole datagram can be built in one expression and passed
  // on as a temporary.
  Wire& U8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  // Network byte order, high byte first: 0x1234 goes out as 12 34. U32 builds on this by sending
  // its high half first.
  Wire& U16(std::uint16_t v) { return U8(static_cast<std::uint8_t>(v >> 8)).U8(static_cast<std::uint8_t>(v)); }
  Wire& U32(std::uint32_t v) { return U16(static_cast<std::uint16_t>(v >> 16)).U16(static_cast<std::uint16_t>(v)); }
  // ID and flags stay zero and the header takes 12 bytes, so the first entry starts at offset 12.
  // The counts are written as given, without regard to what follows, which lets a test promise
  // entries that never come.
  Wire& Header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
    return U16(0).U16(0).U16(qd).U16(an).U16(ns).U16(ar);
  }
  // Writes the length byte and the text but no terminator. The caller ends the name with U8(0) or
  // with a Pointer.
  Wire& Label(std::string_view s) {
    U8(static_cast<std::uint8_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // The two top bits mark a compression pointer and the other 14 hold an offset from the start of
  // the message. Offset 12 becomes c0 0c.
  Wire& Pointer(std::size_t offset) { return U16(static_cast<std::uint16_t>(0xc000 | offset)); }
  // Type, class, TTL and data length of a record.
  Wire& RecordTail(dns::Type type, std::uint16_t length) {
    // The length is the caller's claim and is not compared with the data written afterwards, so
    // bad cases can make the two disagree.
    return U16(static_cast<std::uint16_t>(type)).U16(dns::kClassIn).U32(120).U16(length);
  }
  // This is also the offset of the next byte to be written. Taken before a name is added, it is
  // the value to hand to Pointer later.
  std::size_t Size() const { return bytes.size(); }
  Bytes bytes;
};

// Fills all four sections, then checks that decoding the encoded bytes gives back an equal message
// and that repeated names were compressed.
TEST(DnsMessage, RoundTripsEveryRecordTypeWithCompression) {
  dns::Message m;
  m.id = 0x1234;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  dns::Question q;
  q.name = name("_korvel/v1._udp.local");
  q.type = static_cast<std::uint16_t>(dns::Type::Ptr);
  q.unicastResponse = true;
  m.questions.push_back(q);
  const auto instance = *q.name.Prepend("abc123");
  m.answers.push_back(dns::MakePtr(q.name, instance, 120));
  // The empty string in the middle must survive as an entry of its own, since a TXT string of
  // length zero is still one byte on the wire.
  m.additionals.push_back(dns::MakeTxt(instance, {"dnsaddr=/ip4/10.0.0.1/tcp/1", "", "x=y"}, 120));
  m.additionals.push_back(dns::MakeSrv(instance, dns::SrvData{1, 2, 4001, name("abc123.p2p.local")}, 120));
  m.additionals.push_back(dns::MakeA(name("abc123.p2p.local"), ip::make_address_v4("10.0.0.1"), 120));
  // A TTL of zero is a legal value, used by mDNS to withdraw a record, and must come back as zero.
  m.additionals.push_back(dns::MakeAaaa(name("abc123.p2p.local"), ip::make_address_v6("fd00::1"), 0));
  dns::Record other;
  other.name = name("other.local");
  // A type given as a bare number, with its data as raw bytes. Such a record must pass through the
  // codec without being interpreted.
  other.type = 99;
  other.data = Bytes{1, 2, 3};
  m.authorities.push_back(other);

  auto bytes = dns::Encode(m);
  ASSERT_TRUE(bytes) << bytes.error().message;
  auto back = dns::Decode(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(back->questions[0].unicastResponse);
  // MakeTxt sets the cache-flush flag and MakePtr leaves it clear: several peers share the
  // service's PTR name, so one peer's answer must not flush the others. On the wire this flag,
  // like a question's unicast-response flag, is the top bit of the class field.
  EXPECT_TRUE(back->additionals[0].cacheFlush);
  EXPECT_FALSE(back->answers[0].cacheFlush);
  // The service name is written once; later uses point at it.
  const std::string text(bytes->begin(), bytes->end());
  // Equal first and last positions mean a single copy. The round trip above has already shown that
  // the name can be read back.
  EXPECT_EQ(text.find("_korvel/v1"), text.rfind("_korvel/v1"));
  // The host name occurs as the SRV target and as the owner of the A and AAAA records, so this
  // shows that names inside record data take part in compression too.
  EXPECT_EQ(text.find("p2p"), text.rfind("p2p"));
}

TEST(DnsMessage, Names) {
  // Labels hold any bytes; comparison ignores ASCII case only.
  EXPECT_EQ(name("_Korvel/V1._UDP.local"), name("_korvel/v1._udp.LOCAL"));
  EXPECT_NE(name("a.local"), name("b.local"));
  // A shared beginning is not enough: the number of labels has to match as well.
  EXPECT_NE(name("a.local"), name("a.local.x"));
  EXPECT_EQ(name("a.b.local").Parent(), name("b.local"));
  EXPECT_EQ(name("_p2p._udp.local").Labels(), (std::vector<std::string>{"_p2p", "_udp", "local"}));
  // FromLabels takes each label whole, so a dot inside one stays part of it. Parse splits at dots
  // and could not express this name.
  auto dotted = dns::Name::FromLabels({"has.dot", "local"});
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->Labels()[0], "has.dot");
  // A length byte has six bits for the length because the top two tell labels from pointers, so 63
  // is the longest label.
  EXPECT_FALSE(dns::Name::FromLabels({std::string(64, 'a')}));
  EXPECT_TRUE(dns::Name::FromLabels({std::string(63, 'a')}));
  EXPECT_FALSE(dns::Name::Parse("a..local"));
  // 4 labels of 63 bytes need 256 bytes on the wire: one too many.
  EXPECT_FALSE(dns::Name::FromLabels(std::vector<std::string>(4, std::string(63, 'a'))));
  // Exactly at the limit of 255 bytes: three labels of 1 + 63, one of 1 + 61, and the closing zero
  // make 192 + 62 + 1.
  EXPECT_TRUE(dns::Name::FromLabels({std::string(63, 'a'), std::string(63, 'a'), std::string(63, 'a'),
                                     std::string(61, 'a')}));
}

TEST(DnsMessage, FollowsPointersIntoEarlierRecordsAndData) {
  // An answer whose PTR data points back at the question's suffix.
  Wire w;
  w.Header(1, 1);
  const std::size_t question = w.Size();
  w.Label("_p2p").Label("_udp").Label("local").U8(0).U16(12).U16(1);
  // The owner name is just a pointer to offset 12. The data length of 7 covers the label "peer" (1
  // + 4 bytes) and the 2-byte pointer after it.
  w.Pointer(question).RecordTail(dns::Type::Ptr, 7);
  w.Label("peer").Pointer(question);
  auto m = dns::Decode(w.bytes);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->answers[0].name, name("_p2p._udp.local"));
  EXPECT_EQ(std::get<dns::Name>(m->answers[0].data), name("peer._p2p._udp.local"));
}

// A record of unknown type whose data is a chain of pointers, each pointing
// at the one before, the first at the name "a"; then a record named by the
// last link. Valid, but every hop costs work.
Bytes pointerChain(int links) {
  Wire w;
  w.Header(0, 2);
  const std::size_t a = w.Size();
  // The type is one the decoder has no format for, so the pointers in the data are not followed
  // while this record is read. The data length is 2 bytes per link.
  w.Label("a").U8(0).U16(0xff00).U16(1).U32(0).U16(static_cast<std::uint16_t>(2 * links));
  const std::size_t chain = w.Size();
  w.Pointer(a);
  for (int i = 1; i < links; ++i) w.Pointer(chain + 2 * (i - 1));
  // Reading this owner name takes links + 1 hops. With 3 links, the chain sits at offsets 25, 27
  // and 29; this pointer leads to 29, then 27, 25 and finally the name at 12, which is 4 hops.
  w.Pointer(chain + 2 * (links - 1)).RecordTail(dns::Type::A, 4).U32(0x0a000001);
  return w.bytes;
}

TEST(DnsMessage, PointerHopsAreCapped) {
  // One link fewer than the cap makes exactly kMaxPointerHops hops, since the owner name's own
  // pointer counts too. That is still accepted; one more link is refused.
  auto ok = dns::Decode(pointerChain(dns::kMaxPointerHops - 1));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->answers[1].name, name("a"));
  EXPECT_FALSE(dns::Decode(pointerChain(dns::kMaxPointerHops)));
}

TEST(DnsMessage, RefusesHostileInput) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, const Wire& w) { cases.push_back(Case{what, w.bytes}); };
  // Six bytes, half of the 12 a header needs.
  add("short header", Wire().U16(0).U16(0).U16(1));
  add("question missing", Wire().Header(1, 0));
  // Offset 12 is where this pointer itself stands, so following it would never end.
  add("name points at itself", Wire().Header(1, 0).Pointer(12).U16(1).U16(1));
  // Offset 14 holds the zero byte right after the pointer, a complete root name. The target is
  // readable, so the forward direction alone is what makes this bad.
  add("name points forward", Wire().Header(1, 0).Pointer(14).U8(0).U16(1).U16(1));
  {
    // Two names that point at each other must not loop.
    Wire w;
    w.Header(2, 0);
    w.Label("x").Pointer(19).U16(1).U16(1);  // offset 12; its pointer goes forward to 19
    w.Label("y").Pointer(12).U16(1).U16(1);  // offset 19
    add("two names point at each other", w);
  }
  // 0xc0 announces a two-byte pointer, but the message ends after the first byte.
  add("pointer cut in half", Wire().Header(1, 0).U8(0xc0));
  // The top bits 01 mean neither a label (00) nor a pointer (11).
  add("reserved label type", Wire().Header(1, 0).U8(0x40).U8(0).U16(1).U16(1));
  add("label runs past the end", Wire().Header(1, 0).U8(10).U8('a'));
  {
    Wire w;
    w.Header(1, 0);
    // Each label is legal by itself, but five of 64 bytes make 320, so the limit has to be kept on
    // the running total of the name.
    for (int i = 0; i < 5; ++i) w.Label(std::string(63, 'a'));
    w.U8(0).U16(1).U16(1);
    add("name longer than 255 bytes", w);
  }
  add("more entries than allowed", Wire().Header(dns::kMaxEntries + 1, 0));
  add("counts larger than the bytes", Wire().Header(0, 100).U8(0).RecordTail(dns::Type::A, 4).U32(1));
  add("all counts at the maximum", Wire().Header(0xffff, 0xffff, 0xffff, 0xffff));
  add("data longer than the message", Wire().Header(0, 1).U8(0).RecordTail(dns::Type::A, 40).U32(1));
  // Five data bytes are really there, so the length agrees with the message and only the fixed
  // size of an IPv4 address is broken.
  add("A record of 5 bytes", Wire().Header(0, 1).U8(0).RecordTail(dns::Type::A, 5).U32(1).U8(0));
  add("AAAA record of 4 bytes", Wire().Header(0, 1).U8(0).RecordTail(dns::Type::Aaaa, 4).U32(1));
  // The name ends after 3 of the 4 data bytes, and the leftover byte must not be ignored.
  add("PTR name shorter than its data", Wire().Header(0, 1).U8(0).RecordTail(dns::Type::Ptr, 4).Label("a").U8(0).U8(0));
  // The name's 3 bytes lie within the message but run past the record's single data byte. Checking
  // against the end of the message would not catch this.
  add("PTR name past its data", Wire().Header(0, 1).U8(0).RecordTail(dns::Type::Ptr, 1).Label("a").U8(0));
  // Six bytes hold the three 16-bit numbers of an SRV record and leave none for the target name.
  add("SRV without target", Wire().Header(0, 1).U8(0).RecordTail(dns::Type::Srv, 6).U16(0).U16(0).U16(1));
  add("TXT string past its data", Wire().Header(0, 1).U8(0).RecordTail(dns::Type::Txt, 2).U8(5).U8('a'));
  {
    Wire w;
    // An empty TXT string costs one zero byte, so the data length equals the number of strings.
    // The loop's <= writes kMaxTxtStrings + 1 of them.
    w.Header(0, 1).U8(0).RecordTail(dns::Type::Txt, static_cast<std::uint16_t>(dns::kMaxTxtStrings + 1));
    for (std::size_t i = 0; i <= dns::kMaxTxtStrings; ++i) w.U8(0);
    add("too many TXT strings", w);
  }
  {
    Wire w;
    w.Header(0, 0);
    w.bytes.resize(dns::kMaxMessageBytes + 1);
    add("datagram too large", w);
  }
  // Prefixes stop short of 600 bytes, which keeps the oversized datagram from costing one decode
  // for each of its bytes.
  for (const auto& c : cases) {
    auto m = dns::Decode(c.bytes);
    EXPECT_FALSE(m) << c.what;
    // Every prefix of the bad message is refused or decoded, never a crash.
    for (std::size_t n = 0; n < std::min<std::size_t>(c.bytes.size(), 600); ++n)
      (void)dns::Decode(ByteView(c.bytes.data(), n));
  }
}

TEST(DnsMessage, EncodeRefusesWhatCannotBeSent) {
  dns::Message m;
  // The length of a TXT string is a single byte, so 255 is the most it can describe.
  m.answers.push_back(dns::MakeTxt(name("a.local"), {std::string(256, 'x')}, 1));
  EXPECT_FALSE(dns::Encode(m));
  dns::Message big;
  // Each record is fine by itself, but the strings alone add up to 40 * 255 = 10,200 bytes.
  for (int i = 0; i < 40; ++i) big.answers.push_back(dns::MakeTxt(name("a.local"), {std::string(255, 'x')}, 1));
  EXPECT_FALSE(dns::Encode(big));
}

// --- the service, over multicast on loopback ------------------------------

// A service name of our own per run, so concurrent runs and anything else
// on the machine stay out of the way.
std::string uniqueServiceName() {
  // The result must also stay well below the 63 bytes of a label, because Start refuses names that
  // are too long.
  std::random_device rd;
  return "korvel-test-" + std::to_string(rd()) + std::to_string(::getpid());
}

// Collects what the callback reports, one list entry per call. The mutex is needed because
// callbacks can arrive on an I/O thread while the test thread polls the counts.
struct Finds {
  std::mutex mu;
  std::map<PeerId, std::vector<std::vector<Multiaddr>>> reports;
  // Uses find rather than operator[], so asking about an unknown peer adds no entry.
  std::size_t CountFor(const PeerId& id) {
    std::lock_guard lock(mu);
    auto it = reports.find(id);
    return it == reports.end() ? 0 : it->second.size();
  }
  // operator[] may create an empty entry for an unknown peer. CountFor still gives 0 for it, since
  // it counts the reports inside.
  std::vector<Multiaddr> LastFor(const PeerId& id) {
    std::lock_guard lock(mu);
    return reports[id].empty() ? std::vector<Multiaddr>{} : reports[id].back();
  }
  // Repeats are stored, not merged, so CountFor shows whether the service itself held back
  // duplicates.
  std::function<void(const PeerAddrs&)> Callback() {
    return [this](const PeerAddrs& p) {
      std::lock_guard lock(mu);
      reports[p.id].push_back(p.addrs);
    };
  }
};

using p2p::testing::Eventually;

class MdnsServiceTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so several hosts can run side by side. Tests read the
  // real port from Addrs().
  std::shared_ptr<Host> makeHost() {
    HostOptions o;
    o.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    auto h = Host::Create(io.ioc(), std::move(o));
    EXPECT_TRUE(h) << (h ? "" : h.error().message);
    hosts.push_back(*h);
    return *h;
  }
  // Services started by one test share the name and can find each other, while the short query
  // interval lets a test see repeated answers within seconds.
  MdnsConfig loopbackConfig() {
    MdnsConfig c;
    c.serviceName = service;
    c.queryInterval = 2s;
    c.ipv6 = false;  // IPv6 multicast has no route on loopback
    c.interfaces = {"lo"};
    return c;
  }
  // Returns null after recording a failure, so callers must assert on the result before using it.
  std::shared_ptr<MdnsService> start(const std::shared_ptr<Host>& host, Finds& finds) {
    auto s = MdnsService::Start(host, loopbackConfig(), finds.Callback());
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (!s) return nullptr;
    services.push_back(*s);
    return *s;
  }
  // Services go first because each was started on a host, then the hosts. The I/O threads keep
  // running through the short sleep so that handlers still queued by the closes can finish before
  // Stop.
  void TearDown() override {
    for (auto& s : services) s->Close();
    for (auto& h : hosts) h->Close();
    std::this_thread::sleep_for(50ms);
    io.Stop();
  }

  std::string service = uniqueServiceName();
  // Declared before the hosts and services, so it is destroyed after them.
  testing::IoThreads io{2};
  std::vector<std::shared_ptr<Host>> hosts;
  std::vector<std::shared_ptr<MdnsService>> services;
};

TEST_F(MdnsServiceTest, TwoServicesFindEachOtherOnceAndConnect) {
  auto a = makeHost();
  auto b = makeHost();
  Finds findsA, findsB;
  auto sa = start(a, findsA);
  auto sb = start(b, findsB);
  ASSERT_TRUE(sa && sb);
  ASSERT_TRUE(Eventually([&] { return findsA.CountFor(b->ID()) > 0 && findsB.CountFor(a->ID()) > 0; }, 10s));
  EXPECT_EQ(findsA.LastFor(b->ID()), b->Addrs());
  EXPECT_EQ(findsB.LastFor(a->ID()), a->Addrs());
  // Dials the addresses that were discovered, not b's own list, to show that a report is enough to
  // connect.
  auto connected = io.Run(a->Connect(PeerAddrs{b->ID(), findsA.LastFor(b->ID())}, 10s));
  ASSERT_TRUE(connected) << connected.error().message;

  // Queries at 1 s and 2 s bring the same answers again: no new reports, and
  // never one of ourselves.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(findsA.CountFor(b->ID()), 1u);
  EXPECT_EQ(findsB.CountFor(a->ID()), 1u);
  EXPECT_EQ(findsA.CountFor(a->ID()), 0u);
  EXPECT_EQ(findsB.CountFor(b->ID()), 0u);
}

TEST_F(MdnsServiceTest, StartRefusesNamesThatDoNotFitALabel) {
  auto host = makeHost();
  auto config = loopbackConfig();
  // Names shows that 63 bytes are a legal label, so Start's limit for a service name is lower than
  // that of a label.
  config.serviceName = std::string(63, 'x');
  EXPECT_FALSE(MdnsService::Start(host, config, nullptr));
  config.serviceName = "";
  EXPECT_FALSE(MdnsService::Start(host, config, nullptr));
}

// A raw socket on loopback standing in for other peers and queriers.
class LoopbackPeer {
 public:
  // The system picks the port, so queries do not come from 5353; mDNS responders take that as a
  // one-shot query and reply straight to the sender. The two multicast options keep outgoing
  // datagrams on the loopback interface and deliver them to sockets on this machine.
  explicit LoopbackPeer(boost::asio::io_context& ioc) : socket_(ioc) {
    socket_.open(ip::udp::v4());
    socket_.bind(ip::udp::endpoint(ip::address_v4::loopback(), 0));
    socket_.set_option(ip::multicast::outbound_interface(ip::address_v4::loopback()));
    socket_.set_option(ip::multicast::enable_loopback(true));
  }
  // ASSERT_TRUE leaves only this function when encoding fails. The calling test records the
  // failure but runs on.
  void Send(const dns::Message& m) {
    auto bytes = dns::Encode(m);
    ASSERT_TRUE(bytes);
    socket_.send_to(boost::asio::buffer(*bytes), ip::udp::endpoint(ip::make_address_v4("224.0.0.251"), 5353));
  }
  // The next datagram sent straight to us, if any comes in time.
  std::optional<dns::Message> Receive(std::chrono::milliseconds limit) {
    // Non-blocking reads with short sleeps let the loop look at the deadline; a blocking read
    // could wait past it.
    socket_.non_blocking(true);
    Bytes buffer(dns::kMaxMessageBytes);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec;
      ip::udp::endpoint from;
      const auto n = socket_.receive_from(boost::asio::buffer(buffer), from, 0, ec);
      if (!ec) {
        // A datagram that does not decode is dropped and the wait goes on until the deadline.
        auto m = dns::Decode(ByteView(buffer.data(), n));
        if (m) return *m;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  ip::udp::socket socket_;
};

// One PTR record names the instance, and each address gets a TXT record of its own under that
// instance. With no addresses only the PTR is left, which together with a TTL of 0 makes a
// goodbye.
dns::Message announcement(const dns::Name& service, const std::string& peerName, const PeerId& id,
                          const std::vector<std::string>& addrs, std::uint32_t ttl) {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  const auto instance = *service.Prepend(peerName);
  m.answers.push_back(dns::MakePtr(service, instance, ttl));
  for (const auto& a : addrs) m.additionals.push_back(dns::MakeTxt(instance, {"dnsaddr=" + a + "/p2p/" + id.ToBase58()}, ttl));
  return m;
}

TEST_F(MdnsServiceTest, ReportsChangesOfAnAddressSetAndForgetsOnGoodbye) {
  auto host = makeHost();
  Finds finds;
  auto s = start(host, finds);
  ASSERT_TRUE(s);
  LoopbackPeer fake(io.ioc());
  // A fresh key gives an ID that belongs to no running host, so reports for it can come only from
  // the datagrams sent here.
  const auto other = PeerId::FromPublicKey(crypto::PrivateKey::GenerateEd25519().Public());
  const auto& type = s->ServiceType();
  const std::string a1 = "/ip4/127.0.0.1/tcp/4001", a2 = "/ip4/127.0.0.2/tcp/4002";
  // Waits for an exact count. Reports are only ever added, so a count that has gone past n fails
  // here once the time is up.
  auto reportsBecome = [&](std::size_t n) { return Eventually([&] { return finds.CountFor(other) == n; }, 3s); };

  fake.Send(announcement(type, "peer1", other, {a1}, 120));
  ASSERT_TRUE(reportsBecome(1));
  fake.Send(announcement(type, "peer1", other, {a1}, 120));  // the same again
  fake.Send(announcement(type, "peer1", other, {a2}, 120));  // one more address
  ASSERT_TRUE(reportsBecome(2));
  // The second datagram carried a2 alone, yet the report holds both: addresses add up per peer,
  // and a change reports the whole set.
  EXPECT_EQ(finds.LastFor(other), (std::vector<Multiaddr>{*Multiaddr::Parse(a1), *Multiaddr::Parse(a2)}));

  // Our own ID, junk TXT strings and a peer whose record says goodbye.
  fake.Send(announcement(type, "self", host->ID(), {a1}, 120));
  auto junk = announcement(type, "peer1", other, {a1}, 120);
  // The three strings fail in different ways: an unknown protocol, a key other than dnsaddr, and
  // an address without a peer ID. The valid TXT beside them repeats a1, so nothing new is
  // reported.
  junk.additionals.push_back(dns::MakeTxt(*type.Prepend("peer1"), {"dnsaddr=/nope", "other=1", "dnsaddr=/ip4/1.2.3.4"}, 120));
  fake.Send(junk);
  fake.Send(announcement(type, "peer1", other, {}, 0));
  // That nothing happens cannot be polled for, so this waits a fixed time before checking the
  // counts.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(finds.CountFor(host->ID()), 0u);
  EXPECT_EQ(finds.CountFor(other), 2u);
  // Forgotten, so the next announcement is news again.
  fake.Send(announcement(type, "peer1", other, {a1}, 120));
  // Without the goodbye, a1 would be a known address and bring no third report.
  ASSERT_TRUE(reportsBecome(3));
  // a2 is gone as well, so the goodbye cleared the whole set.
  EXPECT_EQ(finds.LastFor(other), std::vector<Multiaddr>{*Multiaddr::Parse(a1)});
}

TEST_F(MdnsServiceTest, AnswersOneShotQueriesDirectly) {
  auto host = makeHost();
  Finds finds;
  auto s = start(host, finds);
  ASSERT_TRUE(s);
  LoopbackPeer querier(io.ioc());
  dns::Message query;
  // A value other than zero, so that the check on the reply shows the ID was copied from the
  // query.
  query.id = 0x4242;
  dns::Question q;
  q.name = s->ServiceType();
  q.type = static_cast<std::uint16_t>(dns::Type::Ptr);
  query.questions.push_back(q);
  dns::Question meta;
  // The DNS-SD name for listing service types: its PTR answers name services, not instances of
  // one.
  meta.name = name("_services._dns-sd._udp.local");
  meta.type = static_cast<std::uint16_t>(dns::Type::Ptr);
  query.questions.push_back(meta);
  querier.Send(query);

  // Other services on the machine answer the meta question too: take ours.
  auto isOurs = [&](const dns::Message& m) {
    for (const auto& r : m.answers)
      if (r.name == s->ServiceType() && std::get_if<dns::Name>(&r.data)) return true;
    return false;
  };
  // Each call waits up to 3 seconds of its own, and the loop ends at our reply or at the first
  // wait that brings nothing.
  auto reply = querier.Receive(3s);
  while (reply && !isOurs(*reply)) reply = querier.Receive(3s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 0x4242);
  EXPECT_TRUE(reply->IsResponse());
  // A one-shot querier works like an ordinary DNS client, which expects its ID and questions to be
  // repeated in the reply.
  EXPECT_EQ(reply->questions, query.questions);
  // Flags are gathered over both sections because the order of records is not fixed. If several
  // records match, the last one decides.
  bool ptr = false, metaPtr = false, txt = false, srv = false, a = false;
  for (const auto* section : {&reply->answers, &reply->additionals}) {
    for (const auto& r : *section) {
      // One-shot queriers do not follow later mDNS updates, so their replies carry short TTLs and
      // no cache-flush flag.
      EXPECT_LE(r.ttl, 10u);
      EXPECT_FALSE(r.cacheFlush);
      if (r.name == s->ServiceType() && std::get_if<dns::Name>(&r.data))
        ptr = std::get<dns::Name>(r.data) == s->InstanceName();
      // std::get throws if the record holds anything but a name, which also fails the test.
      if (r.name == meta.name) metaPtr = std::get<dns::Name>(r.data) == s->ServiceType();
      if (const auto* strings = std::get_if<dns::TxtStrings>(&r.data))
        txt = strings->at(0) == "dnsaddr=" + host->Addrs()[0].ToString() + "/p2p/" + host->ID().ToBase58();
      // The host listened on port 0, so this compares with the port it was really given.
      if (const auto* record = std::get_if<dns::SrvData>(&r.data))
        srv = record->port == host->Addrs()[0].ToTcpEndpoint()->port();
      if (const auto* v4 = std::get_if<ip::address_v4>(&r.data)) a = v4->is_loopback();
    }
  }
  EXPECT_TRUE(ptr);
  EXPECT_TRUE(metaPtr);
  EXPECT_TRUE(txt);
  EXPECT_TRUE(srv);
  EXPECT_TRUE(a);
}

}  // namespace
}  // namespace p2p::discovery
