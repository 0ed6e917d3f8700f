/*
 * Lists the machine's interfaces with getifaddrs and rewrites an unspecified listen address once
 * for each distinct address that fits, loopback included, which leaves the result empty when none
 * does.
 */
#include "p2p/net/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace p2p::net {

std::vector<Multiaddr> ExpandListenAddr(const Multiaddr& listen) {
  auto endpoint = listen.ToIpPort();
  if (!endpoint || !endpoint->address.is_unspecified()) return {listen};
  bool v6 = endpoint->address.is_v6();
  std::vector<Multiaddr> out;
  ifaddrs* list = nullptr;
  // Without a list the unspecified address itself is returned, so the caller still has one entry.
  if (::getifaddrs(&list) != 0) return {listen};
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may give an entry without an address, so the null check has to come before
    // sa_family is read.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    boost::asio::ip::address addr;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      boost::asio::ip::address_v4::bytes_type b;
      // sin_addr is already in network byte order, as bytes_type expects.
      std::memcpy(b.data(), &sin->sin_addr, 4);
      addr = boost::asio::ip::address_v4(b);
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      auto a6 = boost::asio::ip::address_v6(b);
      if (a6.is_link_local()) continue;  // needs a zone to be dialled
      addr = a6;
    } else {
      continue;
    }
    auto m = listen.WithIpPort(addr, endpoint->port);
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace p2p::net
