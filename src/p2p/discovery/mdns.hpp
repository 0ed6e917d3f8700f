#pragma once
// Peer discovery on the local link over multicast DNS, with no seed: we ask
// for the service's PTR records on 224.0.0.251 and ff02::fb, port 5353, and
// answer such questions (our own included, so listeners learn of us too) with
// a PTR to a random instance name and one TXT record
// "dnsaddr=<multiaddr>/p2p/<id>" per address, plus SRV and A/AAAA records.
//
// Sockets share the port with any other responder on the machine
// (SO_REUSEADDR + SO_REUSEPORT) and loop their own multicast back, so two
// nodes on one machine find each other. IPv4 joins every up interface that
// can multicast, loopback included; IPv6 joins every up multicast interface
// with an IPv6 address. Interfaces that appear later are joined at the next
// query. A family whose socket cannot be opened is left out.
//
// What we send on an interface is what can be dialled from its link:
// loopback addresses go out on the loopback interface only, and addresses
// read from a datagram that arrived on any other interface are dropped when
// they are loopback. An interface where we have nothing dialable gets no
// answer.
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "p2p/discovery/dns_message.hpp"
#include "p2p/host.hpp"

namespace p2p::discovery {

struct MdnsConfig {
  // The service type is "_" + serviceName + "._udp.local". Its first label is
  // "_" followed by the bytes of serviceName exactly as they are, slashes
  // included (a DNS label may hold any bytes), so serviceName may be at most
  // 62 bytes. "p2p" gives "_p2p._udp.local", the type other libp2p peers use.
  std::string serviceName = "korvel/v1";
  // Queries go out at start, then after 1 s, 2 s, 4 s ... up to this period.
  std::chrono::seconds queryInterval{60};
  bool ipv4 = true;
  bool ipv6 = true;
  // Interface names to use; empty means every suitable one.
  std::vector<std::string> interfaces;
};

class MdnsService : public std::enable_shared_from_this<MdnsService> {
 public:
  // onFound runs on the service's strand with a peer's live addresses when
  // it appears and whenever it gains one (addresses whose TTL ran out, or a
  // peer's goodbye, drop out silently); repeated answers with the same set
  // are not reported, nor is our own peer. Fails when the service name does
  // not fit a label or no socket family could be opened.
  static Result<std::shared_ptr<MdnsService>> Start(std::shared_ptr<Host> host, MdnsConfig config,
                                                    std::function<void(const PeerAddrs&)> onFound);
  ~MdnsService();
  MdnsService(const MdnsService&) = delete;
  MdnsService& operator=(const MdnsService&) = delete;

  // Withdraws our records (a zero TTL), closes the sockets and ends the
  // loops, which otherwise keep the service alive.
  void Close();

  // "<random peer name>.<service type>", the name our records live under.
  const dns::Name& InstanceName() const { return instanceName_; }
  const dns::Name& ServiceType() const { return serviceType_; }

 private:
  // One interface joined to the group of a family.
  struct Link {
    std::string name;
    bool loopback = false;
    unsigned wants = 0;  // what the pending multicast answer must carry
    bool answerScheduled = false;
    std::chrono::steady_clock::time_point lastAnswer{};
  };
  struct Family {
    bool v6 = false;
    std::unique_ptr<asio::ip::udp::socket> socket;
    std::map<unsigned, Link> links;  // by interface index
  };
  // A peer heard of: each address lives until its record's TTL runs out.
  struct Tracked {
    dns::Name instance;
    std::map<Multiaddr, std::chrono::steady_clock::time_point> addrs;
    std::vector<Multiaddr> reported;
  };

  MdnsService(std::shared_ptr<Host> host, MdnsConfig config, std::function<void(const PeerAddrs&)> onFound);

  asio::awaitable<void> receiveLoop(Family* family);
  asio::awaitable<void> queryLoop();
  asio::awaitable<void> respondLater(Family* family, unsigned ifindex, std::chrono::milliseconds delay);

  void handleDatagram(Family& family, unsigned ifindex, const asio::ip::udp::endpoint& from, ByteView bytes);
  void handleQuery(Family& family, unsigned ifindex, Link& link, const asio::ip::udp::endpoint& from,
                   const dns::Message& query);
  void handleResponse(const Link& link, const dns::Message& response);
  void forgetInstance(const dns::Name& instance);
  void pruneExpired(std::chrono::steady_clock::time_point now);
  std::optional<dns::Message> buildResponse(unsigned wants, bool loopbackLink, std::uint32_t ttl) const;
  void refreshLinks();
  void sendQueries();
  void sendOnLink(Family& family, unsigned ifindex, const Bytes& datagram);
  void sendGoodbyes();

  std::shared_ptr<Host> host_;
  MdnsConfig config_;
  std::function<void(const PeerAddrs&)> onFound_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::atomic<bool> closed_{false};

  dns::Name serviceType_;   // _<serviceName>._udp.local
  dns::Name instanceName_;  // <peer name>.<service type>
  dns::Name hostName_;      // <peer name>.p2p.local
  dns::Name metaQueryName_;

  // Touched only on the strand (or in Start, before any coroutine runs).
  std::vector<std::unique_ptr<Family>> families_;
  std::map<PeerId, Tracked> peers_;
  std::unique_ptr<asio::steady_timer> queryTimer_;
  std::chrono::steady_clock::time_point legacyWindowStart_{};
  int legacyReplies_ = 0;
};

}  // namespace p2p::discovery
