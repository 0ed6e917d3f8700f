#pragma once
// Two homes behind NAT routers on a shared "internet", built from network
// namespaces for tests that need real address translation:
//
//   public ── bridge, <public>.1 ─┬─ wan <public>.11  router1  lan 192.168.1.1 ── home1 192.168.1.2
//                                 └─ wan <public>.12  router2  lan 192.168.2.1 ── home2 192.168.2.2
//
// Routers forward and masquerade what leaves their WAN leg; homes route
// everything through their router. miniupnpd can run in router 1. Names are
// unique per run, and everything is removed on destruction, whatever
// happened.
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace p2p::testing {

class NatTopology {
 public:
  enum class Node { Public, Router1, Router2, Home1, Home2 };

  // miniupnpd refuses documentation and other reserved ranges as its
  // external address, so the "internet" is an ordinary unicast block; it
  // exists only inside these namespaces.
  static constexpr const char* kPublicPrefix = "198.20.113";

  NatTopology();
  ~NatTopology();
  NatTopology(const NatTopology&) = delete;
  NatTopology& operator=(const NatTopology&) = delete;

  // Why namespaces cannot be used here (not root, no `ip`), or empty.
  static std::string Unavailable();

  // Creates the namespaces, links, routes and NAT; empty or what failed.
  std::string Build();

  // Runs miniupnpd in router 1 for the home LAN (secure mode, ports
  // 1024-65535), with UPnP and/or NAT-PMP; its own config, pid file and
  // nftables chains. Empty once it listens, else what failed.
  std::string StartMiniupnpd(bool upnp, bool natPmp);
  // What miniupnpd wrote so far.
  std::string MiniupnpdLog() const;
  // The port redirections miniupnpd has installed in router 1 (its nat
  // chain as nft lists it).
  std::string UpnpRedirects() const;

  const std::string& Name(Node node) const { return names_[static_cast<int>(node)]; }
  static std::string Address(Node node);  // the node's own IPv4 address

  // `ip` arguments that run program inside the node's namespace.
  std::vector<std::string> ExecIn(Node node, const std::string& program,
                                  const std::vector<std::string>& args) const;
  korvel::testing::ProcessResult RunIn(Node node, const std::string& program,
                                        const std::vector<std::string>& args) const;
  static const std::string& Ip();

 private:
  std::string ip(const std::vector<std::string>& args);
  std::string nft(Node node, const std::string& script);

  std::vector<std::string> names_;
  std::vector<std::string> created_;
  korvel::testing::TempDir dir_;
  std::unique_ptr<korvel::testing::Process> miniupnpd_;
};

}  // namespace p2p::testing
