/*
 * Finds peers on the local links over multicast DNS and tells others how to reach this host. Start
 * opens a socket for each enabled IP family, joins the group on suitable interfaces and spawns a
 * receive loop per socket and one query loop. These loops run on one strand, which takes the place
 * of a lock for links and known peers. A received query is answered directly or through a delayed
 * multicast by respondLater; a received response updates peers_ and reports changed address lists
 * through onFound_. Close says goodbye first and then closes the sockets, which ends the loops.
 */
#include "p2p/discovery/mdns.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <random>
#include <set>

namespace p2p::discovery {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::udp;
using namespace std::chrono_literals;

// Used both for binding and for telling full responders from one-shot queriers, which send from
// some other port.
constexpr unsigned short kMdnsPort = 5353;
constexpr std::uint32_t kRecordTtlSeconds = 120;
// Replies to one-shot queriers (not from port 5353) must not be cached long.
constexpr std::uint32_t kLegacyTtlSeconds = 10;
// Longer TTLs heard are cut to this, so a peer that vanished is forgotten.
constexpr std::uint32_t kMaxTrackedTtlSeconds = 4500;
// This cap and the next bound the memory that responses heard on a link can make the service use.
constexpr std::size_t kMaxPeers = 256;
constexpr std::size_t kMaxAddrsPerPeer = 32;
// dnsaddr strings read from one datagram; the rest are ignored.
constexpr std::size_t kMaxTxtPerResponse = 64;
// Our datagrams stay within one Ethernet frame over IPv6.
constexpr std::size_t kMaxSendBytes = 1440;
// Entries longer than this are left out in buildResponse, since encoding would fail on them.
constexpr std::size_t kMaxTxtStringBytes = 255;
constexpr std::size_t kPeerNameChars = 32;
// Datagrams handled per wake-up before giving other work a turn.
constexpr int kMaxDatagramsPerWake = 64;
// Multicast answers wait a random moment so that many responders do not
// collide, and go out at most once a second per interface.
constexpr auto kAnswerDelayMin = 20ms;
constexpr auto kAnswerDelayMax = 120ms;
constexpr auto kMinAnswerGap = 1s;
// Counted over all links and both families together.
constexpr int kMaxLegacyRepliesPerSecond = 16;
// The wait doubles from here up to the configured interval. With an interval of 10 s the waits are
// 1, 2, 4, 8, 10, 10 seconds, so the first queries go out at 0, 1, 3, 7 and 15 seconds.
constexpr auto kFirstRequery = 1s;

constexpr std::string_view kDnsaddrKey = "dnsaddr=";

// What a query asks of us.
enum Want : unsigned {
  // Separate bits, so the questions of one query, and of several queries waiting for the same
  // answer, can be merged with a bitwise or.
  kWantPtr = 1,
  kWantMeta = 2,
  kWantTxt = 4,
  kWantSrv = 8,
  kWantAddrs = 16,
};

const asio::ip::address_v4 kGroupV4 = asio::ip::make_address_v4("224.0.0.251");
// Carries no scope; sendOnLink adds the interface index for each link.
const asio::ip::address_v6 kGroupV6 = asio::ip::make_address_v6("ff02::fb");

std::string randomPeerName() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // One batch of 64 bytes nearly always suffices for 32 characters; the loop draws another if too
  // many bytes were rejected. A byte of 37 gives 37 % 36 = 1, the letter 'b'.
  while (out.size() < kPeerNameChars) {
    std::array<unsigned char, 64> bytes{};
    // If OpenSSL cannot supply random bytes, the standard library's source fills the batch
    // instead, so a name is still produced.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      std::random_device rd;
      for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    for (unsigned char b : bytes) {
      // 252 is the largest multiple of 36 below 256: no bias.
      if (b < 252 && out.size() < kPeerNameChars) out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return out;
}

// The decoder has already split the top bit off the class, so a plain comparison is enough. A
// question of type Any matches whichever type is passed in.
bool asks(const dns::Question& q, const dns::Name& name, dns::Type type) {
  const auto any = static_cast<std::uint16_t>(dns::Type::Any);
  return (q.qclass == dns::kClassIn || q.qclass == dns::kClassAny) &&
         (q.type == static_cast<std::uint16_t>(type) || q.type == any) && q.name == name;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           // The casts matter: tolower is undefined for a negative char, and this text comes from
           // the network.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// Looks at the first component alone, so an address that starts with anything but an IP gives
// nothing. The size checks protect the copies into fixed arrays.
std::optional<asio::ip::address> ipOf(const Multiaddr& addr) {
  if (addr.Empty()) return std::nullopt;
  const auto& first = addr.Components().front();
  if (first.protocol == Multiaddr::Protocol::Ip4 && first.value.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(first.value.begin(), first.value.end(), b.begin());
    return asio::ip::address_v4(b);
  }
  if (first.protocol == Multiaddr::Protocol::Ip6 && first.value.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(first.value.begin(), first.value.end(), b.begin());
    return asio::ip::address_v6(b);
  }
  return std::nullopt;
}

// Takes the first TCP component, high byte first: 0x0f 0xa1 is port 4001.
std::optional<std::uint16_t> tcpPortOf(const Multiaddr& addr) {
  for (const auto& c : addr.Components())
    if (c.protocol == Multiaddr::Protocol::Tcp && c.value.size() == 2)
      return static_cast<std::uint16_t>((c.value[0] << 8) | c.value[1]);
  return std::nullopt;
}

// Addresses worth sending on a link: IP ones, loopback only on loopback.
std::vector<Multiaddr> dialableOn(const std::vector<Multiaddr>& addrs, bool loopbackLink) {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    auto ip = ipOf(a);
    // An unspecified address tells a peer nothing about where to connect, and a multicast one
    // cannot be dialed.
    if (!ip || ip->is_unspecified() || ip->is_multicast()) continue;
    if (ip->is_loopback() && !loopbackLink) continue;
    out.push_back(a);
  }
  return out;
}

struct InterfaceInfo {
  std::string name;
  bool loopback = false;
  bool multicast = false;
  bool hasV4 = false;
  bool hasV6 = false;
};

// Keyed by the kernel's interface index, the same key the links use. A failure to list interfaces
// gives the same empty map as having none up.
std::map<unsigned, InterfaceInfo> upInterfaces() {
  std::map<unsigned, InterfaceInfo> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // The list has an entry per address, so one interface can come up several times; the entries
  // merge into one InfterfaceInfo whose family flags add up.
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const unsigned index = ::if_nametoindex(i->ifa_name);
    // Zero means the name no longer resolves, for instance because the interface went away after
    // the list was taken.
    if (index == 0) continue;
    auto& info = out[index];
    info.name = i->ifa_name;
    info.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    info.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
    (family == AF_INET ? info.hasV4 : info.hasV6) = true;
  }
  ::freeifaddrs(list);
  return out;
}

// IPv4 multicast on loopback works on Linux although the interface does not
// say so; IPv6 multicast there has no route, so only real links are used.
bool suits(const InterfaceInfo& info, bool v6, const std::vector<std::string>& only) {
  // An empty list allows every interface.
  if (!only.empty() && std::find(only.begin(), only.end(), info.name) == only.end()) return false;
  if (v6) return info.hasV6 && info.multicast && !info.loopback;
  return info.hasV4 && (info.multicast || info.loopback);
}

// On failure errno is left for the caller; refreshLinks reads it to recognise an existing
// membership.
bool setMembership(int fd, bool v6, unsigned ifindex, bool join) {
  if (v6) {
    ipv6_mreq mreq{};
    const auto group = kGroupV6.to_bytes();
    std::memcpy(&mreq.ipv6mr_multiaddr, group.data(), group.size());
    mreq.ipv6mr_interface = ifindex;
    return ::setsockopt(fd, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &mreq, sizeof mreq) == 0;
  }
  // This form of the request selects the interface by index, not by one of its addresses.
  ip_mreqn mreq{};
  const auto group = kGroupV4.to_bytes();
  std::memcpy(&mreq.imr_multiaddr, group.data(), group.size());
  mreq.imr_ifindex = static_cast<int>(ifindex);
  return ::setsockopt(fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &mreq, sizeof mreq) == 0;
}

// The setting belongs to the socket, which all links of a family share, so it has to be made again
// before each multicast send.
bool setOutgoingInterface(int fd, bool v6, unsigned ifindex) {
  if (v6) return ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex) == 0;
  ip_mreqn mreq{};
  mreq.imr_ifindex = static_cast<int>(ifindex);
  return ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) == 0;
}

Result<std::unique_ptr<udp::socket>> openSocket(const asio::any_io_executor& executor, bool v6) {
  auto socket = std::make_unique<udp::socket>(executor);
  boost::system::error_code ec;
  const char* step = "open";
  // Captures ec by reference and reads it when called, so a step that fails through errno must
  // copy that into ec first.
  auto fail = [&](const char* what) { return Fail(fmt::format("mdns: {} ({}): {}", what, v6 ? "IPv6" : "IPv4", ec.message())); };
  socket->open(v6 ? udp::v6() : udp::v4(), ec);
  if (ec) return fail(step);
  // Both reuse options must be set before bind; they let this socket share the port with another
  // responder on the same machine that sets them too.
  socket->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("SO_REUSEADDR");
  const int one = 1;
  const int fd = socket->native_handle();
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    ec.assign(errno, boost::system::system_category());
    return fail("SO_REUSEPORT");
  }
  if (v6) {
    // Keeps IPv4 traffic out of the IPv6 socket, as the IPv4 socket binds the same port.
    socket->set_option(asio::ip::v6_only(true), ec);
    if (ec) return fail("IPV6_V6ONLY");
  }
  const auto any = v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any());
  socket->bind(udp::endpoint(any, kMdnsPort), ec);
  if (ec) return fail("bind");
  // Asks the kernel to attach the arrival interface to each datagram. Without it receiveOne would
  // find no index and skip everything.
  const bool pktinfo = v6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) == 0
                          : ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0;
  if (!pktinfo) {
    ec.assign(errno, boost::system::system_category());
    return fail("PKTINFO");
  }
  // Lets other processes on this machine hear us. The service hears itself as well, and
  // handleResponse leaves out its own instance name and peer ID.
  socket->set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (ec) return fail("multicast loop");
  socket->set_option(asio::ip::multicast::hops(255), ec);
  if (ec) return fail("multicast hops");
  socket->non_blocking(true, ec);
  if (ec) return fail("non-blocking");
  return socket;
}

// Skipped means that this attempt gave nothing usable but the next may; Empty sends the receive
// loop back to waiting.
enum class Received { Datagram, Skipped, Empty };

struct Datagram {
  std::size_t size = 0;
  unsigned ifindex = 0;
  udp::endpoint from;
};

// Reads one waiting datagram with the interface it arrived on. Oversized
// (truncated) datagrams and ones without an interface are skipped.
Received receiveOne(int fd, bool v6, std::span<std::uint8_t> buffer, Datagram& out) {
  sockaddr_storage from{};
  iovec iov{buffer.data(), buffer.size()};
  // Aligned because the control headers are read in place, and large enough for the interface
  // information of either family.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  // ECONNREFUSED reports the fate of an earlier send, not an empty queue, so reading goes on.
  // Other errors count as nothing waiting.
  if (n < 0) return (errno == EINTR || errno == ECONNREFUSED) ? Received::Skipped : Received::Empty;
  if ((msg.msg_flags & MSG_TRUNC) != 0) return Received::Skipped;
  out.ifindex = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (!v6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out because the control data need not be aligned for this struct.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      out.ifindex = static_cast<unsigned>(info.ipi_ifindex);
    } else if (v6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      out.ifindex = info.ipi6_ifindex;
    }
  }
  // Without an interface the datagram cannot be matched to a link.
  if (out.ifindex == 0) return Received::Skipped;
  if (from.ss_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, &from, sizeof sin);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &sin.sin_addr, b.size());
    out.from = udp::endpoint(asio::ip::address_v4(b), ntohs(sin.sin_port));
  } else if (from.ss_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, &from, sizeof sin6);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &sin6.sin6_addr, b.size());
    // The scope is kept so that a direct reply to a link-local address leaves through the right
    // interface.
    out.from = udp::endpoint(asio::ip::address_v6(b, sin6.sin6_scope_id), ntohs(sin6.sin6_port));
  } else {
    return Received::Skipped;
  }
  out.size = static_cast<std::size_t>(n);
  return Received::Datagram;
}

// How long a multicast answer on a link waits: a random moment, and no
// sooner than a second after the link's previous answer.
std::chrono::milliseconds answerDelay(Clock::time_point lastAnswer) {
  // One generator per thread, since the strand may run on different threads and the generator is
  // not made for sharing.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(static_cast<int>(kAnswerDelayMin.count()),
                                          static_cast<int>(kAnswerDelayMax.count()));
  auto delay = std::chrono::milliseconds(pick(rng));
  // Negative once the last answer is more than a second old, and then the random delay wins. If it
  // went out 300 ms ago, the gap is about 700 ms and exceeds any random pick.
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(lastAnswer + kMinAnswerGap - Clock::now());
  return std::max(delay, gap);
}

}  // namespace

Result<std::shared_ptr<MdnsService>> MdnsService::Start(std::shared_ptr<Host> host, MdnsConfig config,
                                                        std::function<void(const PeerAddrs&)> onFound) {
  if (!host) return Fail("mdns: no host");
  // The added 1 is for the underscore put in front of the name, which shares the 63 bytes of a
  // label.
  if (config.serviceName.empty() || config.serviceName.size() + 1 > dns::Name::kMaxLabelBytes)
    return Fail("mdns: the service name must be 1 to 62 bytes");
  if (!config.ipv4 && !config.ipv6) return Fail("mdns: neither IPv4 nor IPv6 is enabled");
  // queryLoop uses this as its upper limit; with zero it would send queries without pause.
  if (config.queryInterval < 1s) config.queryInterval = 1s;
  std::shared_ptr<MdnsService> self(new MdnsService(std::move(host), std::move(config), std::move(onFound)));

  // One family failing is tolerated. The collected messages are returned only if no socket could
  // be opened at all.
  std::vector<std::string> problems;
  for (bool v6 : {false, true}) {
    if (!(v6 ? self->config_.ipv6 : self->config_.ipv4)) continue;
    auto socket = openSocket(self->strand_, v6);
    if (!socket) {
      problems.push_back(socket.error().message);
      continue;
    }
    auto family = std::make_unique<Family>();
    family->v6 = v6;
    family->socket = std::move(*socket);
    self->families_.push_back(std::move(family));
  }
  if (self->families_.empty()) {
    std::string all;
    for (const auto& p : problems) all += (all.empty() ? "" : "; ") + p;
    return Fail(all);
  }
  // Runs on the caller's thread, which is sound here because no coroutine has been spawned yet.
  self->refreshLinks();
  // The lambdas hold the service for as long as each loop runs.
  for (const auto& family : self->families_) {
    // The pointer stays valid because families_ owns each Family through a unique_ptr and is not
    // changed after this point.
    Family* f = family.get();
    asio::co_spawn(self->strand_, [self, f] { return self->receiveLoop(f); }, asio::detached);
  }
  asio::co_spawn(self->strand_, [self] { return self->queryLoop(); }, asio::detached);
  return self;
}

// The strand is built from host_, not from the parameter, which has been moved from by then; host_
// therefore has to be initialised first.
MdnsService::MdnsService(std::shared_ptr<Host> host, MdnsConfig config, std::function<void(const PeerAddrs&)> onFound)
    : host_(std::move(host)),
      config_(std::move(config)),
      onFound_(std::move(onFound)),
      strand_(asio::make_strand(host_->Context())) {
  // The label checks were made by Start; these cannot fail.
  const std::string peerName = randomPeerName();
  // A service name "x" gives the type "_x._udp.local", the instance "<random>._x._udp.local" and
  // the host "<random>.p2p.local".
  serviceType_ = *dns::Name::FromLabels({"_" + config_.serviceName, "_udp", "local"});
  instanceName_ = *serviceType_.Prepend(peerName);
  hostName_ = *dns::Name::FromLabels({peerName, "p2p", "local"});
  metaQueryName_ = *dns::Name::Parse("_services._dns-sd._udp.local");
  queryTimer_ = std::make_unique<asio::steady_timer>(strand_);
}

MdnsService::~MdnsService() = default;

void MdnsService::Close() {
  // The exchange lets one call through and turns repeated ones into no-ops.
  if (closed_.exchange(true)) return;
  // Sockets and links belong to the strand, so the rest happens there; the captured pointer keeps
  // the service alive until it has run.
  asio::dispatch(strand_, [self = shared_from_this()] {
    // Has to precede closing, as the goodbyes go out through these sockets.
    self->sendGoodbyes();
    boost::system::error_code ec;
    // Closing completes the pending wait with an error, which ends the receive loop. The timer's
    // cancel wakes the query loop, which then sees closed_.
    for (auto& family : self->families_) family->socket->close(ec);
    self->queryTimer_->cancel();
  });
}

asio::awaitable<void> MdnsService::receiveLoop(Family* family) {
  Bytes buffer(dns::kMaxMessageBytes);
  Datagram datagram;
  while (!closed_) {
    boost::system::error_code ec;
    co_await family->socket->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) break;
    // Skipped datagrams count too, so a flood of unusable ones cannot hold the strand. Whatever is
    // left is picked up after the next wait.
    for (int i = 0; i < kMaxDatagramsPerWake && !closed_; ++i) {
      const auto got = receiveOne(family->socket->native_handle(), family->v6, buffer, datagram);
      if (got == Received::Empty) break;
      if (got == Received::Skipped) continue;
      // The buffer is reused for the next datagram, which works because handling finishes before
      // this call returns.
      handleDatagram(*family, datagram.ifindex, datagram.from, ByteView(buffer.data(), datagram.size));
    }
  }
}

asio::awaitable<void> MdnsService::queryLoop() {
  std::chrono::seconds wait = std::chrono::duration_cast<std::chrono::seconds>(kFirstRequery);
  while (!closed_) {
    // Repeated each round so that interfaces which came up or went down since the last one are
    // noticed before the queries go out.
    refreshLinks();
    sendQueries();
    pruneExpired(Clock::now());
    queryTimer_->expires_after(wait);
    boost::system::error_code ec;
    // The error is not examined: a cancelled wait matters only when the service is closing, and
    // closed_ tells that.
    co_await queryTimer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) break;
    wait = std::min(wait * 2, config_.queryInterval);
  }
}

asio::awaitable<void> MdnsService::respondLater(Family* family, unsigned ifindex, std::chrono::milliseconds delay) {
  asio::steady_timer timer(strand_, delay);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Close does not cancel this timer, so a waiting answer wakes by itself, at most about a second
  // later, and stops here.
  if (closed_) co_return;
  // Looked up again because refreshLinks may have removed the link during the wait. That is why
  // the index is passed along and not a reference.
  auto it = family->links.find(ifindex);
  if (it == family->links.end()) co_return;
  Link& link = it->second;
  // Taken and cleared before anything can fail, so that a build that yields nothing still lets the
  // next query schedule an answer.
  const unsigned wants = link.wants;
  link.wants = 0;
  link.answerScheduled = false;
  auto response = buildResponse(wants, link.loopback, kRecordTtlSeconds);
  if (!response) co_return;
  auto datagram = dns::Encode(*response);
  if (!datagram) co_return;
  // Set only when something is about to be sent; an answer that came to nothing does not hold back
  // the next one.
  link.lastAnswer = Clock::now();
  sendOnLink(*family, ifindex, *datagram);
}

void MdnsService::handleDatagram(Family& family, unsigned ifindex, const udp::endpoint& from, ByteView bytes) {
  auto it = family.links.find(ifindex);
  if (it == family.links.end()) return;  // an interface we did not join
  auto message = dns::Decode(bytes);
  // Malformed datagrams are dropped without a reply.
  if (!message) return;
  if (message->IsResponse()) {
    handleResponse(it->second, *message);
  } else {
    handleQuery(family, ifindex, it->second, from, *message);
  }
}

void MdnsService::handleQuery(Family& family, unsigned ifindex, Link& link, const udp::endpoint& from,
                              const dns::Message& query) {
  // Gathers what all questions ask for; questions about other names add nothing.
  unsigned wants = 0;
  for (const auto& q : query.questions) {
    if (asks(q, serviceType_, dns::Type::Ptr)) wants |= kWantPtr;
    if (asks(q, metaQueryName_, dns::Type::Ptr)) wants |= kWantMeta;
    if (asks(q, instanceName_, dns::Type::Txt)) wants |= kWantTxt;
    if (asks(q, instanceName_, dns::Type::Srv)) wants |= kWantSrv;
    if (asks(q, hostName_, dns::Type::A) || asks(q, hostName_, dns::Type::Aaaa)) wants |= kWantAddrs;
  }
  // A querier that already holds our PTR with at least half its TTL left
  // does not need it again.
  for (const auto& known : query.answers) {
    // Null when the record holds something other than a name. Our TTL is 120, so a known PTR with
    // 60 seconds left clears the bit and one with 59 does not. Other wants are unaffected.
    const auto* target = std::get_if<dns::Name>(&known.data);
    if (known.type == static_cast<std::uint16_t>(dns::Type::Ptr) && known.name == serviceType_ && target &&
        *target == instanceName_ && known.ttl >= kRecordTtlSeconds / 2)
      wants &= ~static_cast<unsigned>(kWantPtr);
  }
  if (wants == 0) return;

  if (from.port() != kMdnsPort) {
    // A one-shot querier: answer it directly, echoing its question.
    const auto now = Clock::now();
    // A fixed window: the seventeenth direct reply within it is dropped, and the count starts over
    // with the first query at least a second after the window began.
    if (now - legacyWindowStart_ >= 1s) {
      legacyWindowStart_ = now;
      legacyReplies_ = 0;
    }
    if (++legacyReplies_ > kMaxLegacyRepliesPerSecond) return;
    auto response = buildResponse(wants, link.loopback, kLegacyTtlSeconds);
    if (!response) return;
    // Such a querier matches the reply to its request by id and question, which multicast answers
    // leave out.
    response->id = query.id;
    response->questions = query.questions;
    // A plain resolver knows nothing of the cache-flush bit and would take it as part of the
    // class.
    for (auto* section : {&response->answers, &response->additionals})
      for (auto& rec : *section) rec.cacheFlush = false;
    auto datagram = dns::Encode(*response);
    // The size is checked again because buildResponse measured the message before the questions
    // were added.
    if (!datagram || datagram->size() > kMaxSendBytes) return;
    boost::system::error_code ec;
    family.socket->send_to(asio::buffer(*datagram), from, 0, ec);
    return;
  }
  // Queries that arrive while an answer is pending only add their wants, so one datagram serves
  // them all.
  link.wants |= wants;
  if (link.answerScheduled) return;
  link.answerScheduled = true;
  auto delay = answerDelay(link.lastAnswer);
  Family* f = &family;
  asio::co_spawn(
      strand_, [self = shared_from_this(), f, ifindex, delay] { return self->respondLater(f, ifindex, delay); },
      asio::detached);
}

void MdnsService::handleResponse(const Link& link, const dns::Message& response) {
  const auto now = Clock::now();
  struct Heard {
    dns::Name instance;
    std::vector<Multiaddr> addrs;
    std::uint32_t ttl = 0;
  };
  // Grouped by peer, so that a message with several records for one peer leads to at most one
  // report for it.
  std::map<PeerId, Heard> heard;
  std::size_t strings = 0;
  for (const auto* section : {&response.answers, &response.additionals}) {
    for (const auto& rec : *section) {
      // True for names exactly one label below our service type, which is the shape of an instance
      // name.
      const bool ours = rec.name.Parent() == serviceType_ && !rec.name.IsRoot();
      if (rec.type == static_cast<std::uint16_t>(dns::Type::Ptr) && rec.name == serviceType_ && rec.ttl == 0) {
        // A PTR with TTL 0 is a goodbye, as sendGoodbyes sends it; the target names the instance
        // to drop.
        if (const auto* target = std::get_if<dns::Name>(&rec.data)) forgetInstance(*target);
        continue;
      }
      if (rec.type != static_cast<std::uint16_t>(dns::Type::Txt) || !ours || rec.name == instanceName_) continue;
      if (rec.ttl == 0) {
        forgetInstance(rec.name);
        continue;
      }
      const auto* txt = std::get_if<dns::TxtStrings>(&rec.data);
      if (txt == nullptr) continue;
      for (const auto& s : *txt) {
        // Leaves just this record, but the count stays above the cap, so each later record stops
        // at its first string.
        if (++strings > kMaxTxtPerResponse) break;
        if (!startsWithNoCase(s, kDnsaddrKey)) continue;
        auto addr = Multiaddr::Parse(std::string_view(s).substr(kDnsaddrKey.size()));
        if (!addr) continue;
        auto id = addr->PeerIdPart();
        // An address without a peer ID cannot be assigned to anyone, and our own ID means we heard
        // ourselves.
        if (!id || *id == host_->ID()) continue;
        auto bare = addr->Decapsulate(Multiaddr::Protocol::P2p);
        auto ip = ipOf(bare);
        // A loopback address heard on a real link would lead back to this machine, not to the
        // sender.
        if (!ip || ip->is_unspecified() || (ip->is_loopback() && !link.loopback)) continue;
        auto& h = heard[*id];
        h.instance = rec.name;
        h.ttl = std::min(rec.ttl, kMaxTrackedTtlSeconds);
        h.addrs.push_back(std::move(bare));
      }
    }
  }
  if (heard.empty()) return;
  // Done before the cap is tested, so that expired peers make room for new ones.
  pruneExpired(now);
  for (auto& [id, h] : heard) {
    auto it = peers_.find(id);
    if (it == peers_.end()) {
      // When the table is full new peers are ignored, while known ones are still refreshed.
      if (peers_.size() >= kMaxPeers) continue;
      it = peers_.emplace(id, Tracked{}).first;
    }
    Tracked& t = it->second;
    t.instance = h.instance;
    const auto expiry = now + std::chrono::seconds(h.ttl);
    for (auto& a : h.addrs) {
      auto found = t.addrs.find(a);
      if (found != t.addrs.end()) {
        // A later record with a shorter TTL does not bring the expiry forward.
        found->second = std::max(found->second, expiry);
      } else if (t.addrs.size() < kMaxAddrsPerPeer) {
        t.addrs.emplace(std::move(a), expiry);
      }
    }
    std::vector<Multiaddr> current;
    for (const auto& [a, until] : t.addrs) current.push_back(a);
    // A mere refresh of known addresses stays silent. When the list has changed, the callback gets
    // all current addresses, not just the new ones.
    if (current == t.reported) continue;
    t.reported = current;
    // Runs on the strand, so a slow callback holds up receiving and querying.
    if (onFound_) onFound_(PeerAddrs{id, std::move(current)});
  }
}

// Removes the peer's entry with its reported list, so a peer that returns is reported afresh. The
// callback is not told of the removal.
void MdnsService::forgetInstance(const dns::Name& instance) {
  std::erase_if(peers_, [&](const auto& entry) { return entry.second.instance == instance; });
}

void MdnsService::pruneExpired(Clock::time_point now) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    // An address whose expiry equals now is already gone, and a peer left without addresses is
    // erased with it.
    std::erase_if(it->second.addrs, [&](const auto& entry) { return entry.second <= now; });
    if (it->second.addrs.empty()) {
      it = peers_.erase(it);
    } else {
      // So that an address which comes back is reported again.
      auto& reported = it->second.reported;
      std::erase_if(reported, [&](const Multiaddr& a) { return !it->second.addrs.contains(a); });
      ++it;
    }
  }
}

std::optional<dns::Message> MdnsService::buildResponse(unsigned wants, bool loopbackLink, std::uint32_t ttl) const {
  const auto addrs = dialableOn(host_->Addrs(), loopbackLink);
  // With nothing to dial on this link the service stays silent, even for a plain PTR question.
  if (addrs.empty() || wants == 0) return std::nullopt;
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  if (wants & kWantMeta) m.answers.push_back(dns::MakePtr(metaQueryName_, serviceType_, ttl));
  if (wants & kWantPtr) m.answers.push_back(dns::MakePtr(serviceType_, instanceName_, ttl));
  // The details go with the PTR as additional records, or as answers when
  // asked for by name.
  auto* txtSection = (wants & kWantTxt) ? &m.answers : (wants & kWantPtr) ? &m.additionals : nullptr;
  auto* srvSection = (wants & kWantSrv) ? &m.answers : (wants & kWantPtr) ? &m.additionals : nullptr;
  auto* addrSection =
      (wants & kWantAddrs) ? &m.answers : (wants & (kWantPtr | kWantSrv)) ? &m.additionals : nullptr;

  if (srvSection) {
    // One SRV record is enough, with the port of the first address that has one; the full
    // addresses travel in the TXT records.
    for (const auto& a : addrs) {
      if (auto port = tcpPortOf(a)) {
        dns::SrvData srv;
        srv.port = *port;
        srv.target = hostName_;
        srvSection->push_back(dns::MakeSrv(instanceName_, std::move(srv), ttl));
        break;
      }
    }
  }
  // Adds a record if the datagram still fits; false once it does not.
  auto fits = [&](std::vector<dns::Record>* section, dns::Record rec) {
    // The record is added on trial and the whole message encoded, because name compression makes
    // its cost depend on what is already there.
    section->push_back(std::move(rec));
    auto size = dns::Encode(m);
    if (size && size->size() <= kMaxSendBytes) return true;
    section->pop_back();
    return false;
  };
  const std::string suffix = "/p2p/" + host_->ID().ToBase58();
  std::size_t txtCount = 0;
  if (txtSection) {
    for (const auto& a : addrs) {
      std::string entry = std::string(kDnsaddrKey) + a.ToString();
      // An address that already names a peer is not given a second ID.
      if (!a.PeerIdPart()) entry += suffix;
      // Passed over here, since fits would fail on it and end the loop, losing the shorter entries
      // behind it.
      if (entry.size() > kMaxTxtStringBytes) continue;
      dns::TxtStrings strings;
      strings.push_back(std::move(entry));
      // Each address has a TXT record of its own, so a full datagram loses only the remaining
      // addresses.
      if (!fits(txtSection, dns::MakeTxt(instanceName_, std::move(strings), ttl))) break;
      ++txtCount;
    }
    // Without one usable address string a querier would learn nothing it could dial, so no
    // response is built.
    if (txtCount == 0) return std::nullopt;
  }
  if (addrSection) {
    // The set removes repeats: one IP listening on several ports needs one record.
    std::set<asio::ip::address> ips;
    for (const auto& a : addrs)
      if (auto ip = ipOf(a)) ips.insert(*ip);
    for (const auto& ip : ips) {
      auto rec = ip.is_v4() ? dns::MakeA(hostName_, ip.to_v4(), ttl) : dns::MakeAaaa(hostName_, ip.to_v6(), ttl);
      if (!fits(addrSection, std::move(rec))) break;
    }
  }
  // Happens for an SRV question when no address has a TCP port: the host addresses are then merely
  // additional, and there is nothing for them to add to.
  if (m.answers.empty()) return std::nullopt;
  return m;
}

void MdnsService::refreshLinks() {
  const auto interfaces = upInterfaces();
  for (auto& family : families_) {
    const int fd = family->socket->native_handle();
    for (auto it = family->links.begin(); it != family->links.end();) {
      auto info = interfaces.find(it->first);
      if (info != interfaces.end() && suits(info->second, family->v6, config_.interfaces)) {
        ++it;
        continue;
      }
      // The result is ignored because the interface may no longer exist. Erasing the link also
      // drops its pending wants, and respondLater copes with the missing entry.
      setMembership(fd, family->v6, it->first, false);
      it = family->links.erase(it);
    }
    for (const auto& [index, info] : interfaces) {
      if (family->links.contains(index) || !suits(info, family->v6, config_.interfaces)) continue;
      // EADDRINUSE: already a member (we left it when it went down and it
      // came back, or the kernel kept it).
      if (!setMembership(fd, family->v6, index, true) && errno != EADDRINUSE) continue;
      // Reached only once the group is joined. A failed join adds no link, so the next round tries
      // again; links already present keep their pending wants and answer times.
      Link link;
      link.name = info.name;
      link.loopback = info.loopback;
      family->links.emplace(index, std::move(link));
    }
  }
}

void MdnsService::sendQueries() {
  dns::Message query;
  dns::Question q;
  q.name = serviceType_;
  q.type = static_cast<std::uint16_t>(dns::Type::Ptr);
  query.questions.push_back(std::move(q));
  // Encoded once, as the same bytes go out on every link.
  auto datagram = dns::Encode(query);
  if (!datagram) return;
  for (auto& family : families_)
    for (const auto& entry : family->links) sendOnLink(*family, entry.first, *datagram);
}

void MdnsService::sendOnLink(Family& family, unsigned index, const Bytes& datagram) {
  // If the interface cannot be selected nothing is sent, as the datagram would leave through
  // whichever one was set before.
  if (!setOutgoingInterface(family.socket->native_handle(), family.v6, index)) return;
  const auto group = family.v6 ? asio::ip::address(asio::ip::address_v6(kGroupV6.to_bytes(), index))
                               : asio::ip::address(kGroupV4);
  boost::system::error_code ec;  // a lost datagram is made good by the next query
  family.socket->send_to(asio::buffer(datagram), udp::endpoint(group, kMdnsPort), 0, ec);
}

// Announces our PTR with TTL 0, which makes receivers drop the instance at once and not wait for
// it to expire. It bypasses buildResponse, so it goes out even when the host has no addresses
// left.
void MdnsService::sendGoodbyes() {
  dns::Message bye;
  bye.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  bye.answers.push_back(dns::MakePtr(serviceType_, instanceName_, 0));
  auto datagram = dns::Encode(bye);
  if (!datagram) return;
  for (auto& family : families_)
    for (const auto& entry : family->links) sendOnLink(*family, entry.first, *datagram);
}

}  // namespace p2p::discovery
