/*
 * Builds a small routed network out of five namespaces by running the ip and nft programs, and can
 * run miniupnpd in the first router. The constructor only picks names; Build creates the
 * namespaces and then the links, addresses, routes and masquerading, and must succeed before
 * StartMiniupnpd, which loads tables and starts the daemon inside router 1. Setup steps return an
 * empty string on success or the text of the first failure, which ends the sequence. Rule files,
 * config and log live in a temporary directory, and the destructor deletes the namespaces recorded
 * as created.
 */
#include "netns/nat_topology.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace p2p::testing {
namespace {

using korvel::testing::Process;
using korvel::testing::ProcessResult;
using korvel::testing::RunProcess;
using namespace std::chrono_literals;

constexpr const char* kMiniupnpd = "/usr/sbin/miniupnpd";
constexpr auto kMiniupnpdStart = 10s;
// Our own nftables tables, so nothing else in the router is touched.
constexpr const char* kNatTable = "kvnat";
// Used in three places that must agree: the table loaded by upnpTables, the names in miniupnpd's
// config and the chain UpnpRedirects lists.
constexpr const char* kUpnpTable = "kvupnp";

// The first existing path wins. An empty result means none exists, which Unavailable reports as
// not installed.
std::string findProgram(std::initializer_list<const char*> paths) {
  for (const char* path : paths)
    if (std::filesystem::exists(path)) return path;
  return "";
}

// A file that cannot be opened reads as empty, which lets StartMiniupnpd poll the log before the
// shell has created it.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Joins without quoting, so the result is for error messages and not for running.
std::string commandText(const std::string& program, const std::vector<std::string>& args) {
  std::string out = program;
  for (const auto& a : args) out += " " + a;
  return out;
}

// The chains miniupnpd fills: a filter chain jumped to from forward, and
// redirect chains jumped to from the NAT hooks.
std::string upnpTables() {
  // Doubled braces are literal braces to fmt. The three miniupnpd chains start empty, and the
  // jumps are what make packets pass through the rules added to them later.
  return fmt::format(R"(table inet {0} {{
  chain forward {{
    type filter hook forward priority 0; policy accept;
    jump miniupnpd
  }}
  chain miniupnpd {{
  }}
  chain prerouting {{
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }}
  chain postrouting {{
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }}
  chain prerouting_miniupnpd {{
  }}
  chain postrouting_miniupnpd {{
  }}
}}
)",
                     kUpnpTable);
}

std::string masquerade() {
  return fmt::format(R"(table ip {0} {{
  chain postrouting {{
    type nat hook postrouting priority 100; policy accept;
    oifname "wan" masquerade
  }}
}}
)",
                     kNatTable);
}

std::string miniupnpdConfig(bool upnp, bool natPmp) {
  return fmt::format(R"(ext_ifname=wan
listening_ip=lan
http_port=0
enable_upnp={}
enable_natpmp={}
secure_mode=yes
system_uptime=yes
ipv6_disable=yes
upnp_table_name={}
upnp_nat_table_name={}
uuid=6f1c2a9e-3c1d-4c2b-9a55-4b6f0e1d2c3a
allow 1024-65535 192.168.1.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
)",
                     upnp ? "yes" : "no", natPmp ? "yes" : "no", kUpnpTable, kUpnpTable);
}

}  // namespace

// Creates nothing in the system yet, so an object whose Build is never called leaves no namespaces
// behind.
NatTopology::NatTopology() {
  std::random_device rd;
  // 24 random bits as six hex digits keep the names of concurrent runs apart.
  const std::string token = fmt::format("{:06x}", rd() & 0xffffff);
  // The order must follow the Node enum, since Name uses the enum value as index: Router1 is 1 and
  // gets the name ending in "r1".
  for (const char* role : {"pub", "r1", "r2", "h1", "h2"}) names_.push_back("kvnat-" + token + "-" + role);
}

// Stops miniupnpd before deleting the namespace it runs in. Results of the deletions are ignored,
// so one failure does not keep the others from being tried.
NatTopology::~NatTopology() {
  if (miniupnpd_) {
    miniupnpd_->Signal(SIGTERM);
    miniupnpd_->Wait(3s);
  }
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) RunProcess(Ip(), {"netns", "del", *it});
}

// The search runs once, on the first call, and its result is kept for the whole process, even when
// nothing was found.
const std::string& NatTopology::Ip() {
  static const std::string path = findProgram({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
  return path;
}

std::string NatTopology::Unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (Ip().empty()) return "the ip program is not installed";
  return "";
}

std::string NatTopology::Address(Node node) {
  // Build puts these addresses on the interfaces, so the home ones must stay in the 192.168.1 and
  // 192.168.2 subnets of their routers' LAN legs.
  switch (node) {
    case Node::Public: return fmt::format("{}.1", kPublicPrefix);
    case Node::Router1: return fmt::format("{}.11", kPublicPrefix);
    case Node::Router2: return fmt::format("{}.12", kPublicPrefix);
    case Node::Home1: return "192.168.1.2";
    case Node::Home2: return "192.168.2.2";
  }
  return "";
}

std::string NatTopology::Build() {
  if (auto why = Unavailable(); !why.empty()) return why;
  for (const auto& ns : names_) {
    if (auto err = ip({"netns", "add", ns}); !err.empty()) return err;
    // Recorded only after the add succeeded, so a Build that fails halfway still has exactly its
    // own namespaces deleted.
    created_.push_back(ns);
  }
  const std::string& pub = Name(Node::Public);
  // Commands are collected as data and run in order further down. The bridge acts as the switch
  // between the routers and also carries the public node's own address.
  std::vector<std::vector<std::string>> steps = {
      {"-n", pub, "link", "set", "lo", "up"},
      {"-n", pub, "link", "add", "br0", "type", "bridge"},
      {"-n", pub, "addr", "add", Address(Node::Public) + "/24", "dev", "br0"},
      {"-n", pub, "link", "set", "br0", "up"},
  };
  for (int i = 1; i <= 2; ++i) {
    const std::string& router = Name(i == 1 ? Node::Router1 : Node::Router2);
    const std::string& home = Name(i == 1 ? Node::Home1 : Node::Home2);
    const std::string wanAddr = Address(i == 1 ? Node::Router1 : Node::Router2) + "/24";
    const std::string lanAddr = fmt::format("192.168.{}.1", i);
    const std::string homeAddr = Address(i == 1 ? Node::Home1 : Node::Home2) + "/24";
    const std::string port = fmt::format("r{}", i);
    // Order matters: a veth pair has to exist before its ends get addresses, and eth0 needs its
    // address and to be up before the default route, or the kernel rejects the gateway as
    // unreachable. Both routers can use the names wan and lan because interface names are per
    // namespace; the bridge ends share one namespace and so need numbers.
    const std::vector<std::vector<std::string>> legs = {
        {"link", "add", "wan", "netns", router, "type", "veth", "peer", "name", port, "netns", pub},
        {"-n", pub, "link", "set", port, "master", "br0", "up"},
        {"-n", router, "addr", "add", wanAddr, "dev", "wan"},
        {"-n", router, "link", "set", "wan", "up"},
        {"-n", router, "link", "set", "lo", "up"},
        {"link", "add", "lan", "netns", router, "type", "veth", "peer", "name", "eth0", "netns", home},
        {"-n", router, "addr", "add", lanAddr + "/24", "dev", "lan"},
        {"-n", router, "link", "set", "lan", "up"},
        {"-n", home, "addr", "add", homeAddr, "dev", "eth0"},
        {"-n", home, "link", "set", "eth0", "up"},
        {"-n", home, "link", "set", "lo", "up"},
        {"-n", home, "route", "add", "default", "via", lanAddr},
        {"netns", "exec", router, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
    };
    steps.insert(steps.end(), legs.begin(), legs.end());
  }
  for (const auto& step : steps)
    if (auto err = ip(step); !err.empty()) return err;
  for (Node router : {Node::Router1, Node::Router2})
    if (auto err = nft(router, masquerade()); !err.empty()) return err;
  return "";
}

std::string NatTopology::StartMiniupnpd(bool upnp, bool natPmp) {
  if (!std::filesystem::exists(kMiniupnpd)) return "miniupnpd is not installed";
  // The tables come first because the config names them and miniupnpd adds its rules to their
  // chains.
  if (auto err = nft(Node::Router1, upnpTables()); !err.empty()) return err;
  const auto config = dir_ / "miniupnpd.conf";
  const auto log = dir_ / "miniupnpd.log";
  // The temporary stream closes at the end of this statement, so the config is completely written
  // before miniupnpd reads it.
  std::ofstream(config) << miniupnpdConfig(upnp, natPmp);
  // In the foreground (-d) so that the child is miniupnpd itself; its chatty
  // output goes to a file rather than a pipe nobody drains.
  const std::string command = fmt::format("exec {} -f {} -P {} -d >{} 2>&1", kMiniupnpd, config.string(),
                                          (dir_ / "miniupnpd.pid").string(), log.string());
  // The shell is there for the output redirection; its exec then replaces it, so the destructor's
  // SIGTERM reaches miniupnpd and not a shell in between.
  miniupnpd_ = std::make_unique<Process>(Ip(), ExecIn(Node::Router1, "/bin/sh", {"-c", command}));
  // With both protocols on, the NAT-PMP line is the one waited for.
  const std::string ready = natPmp ? "Listening for NAT-PMP" : "HTTP listening on port";
  const auto deadline = std::chrono::steady_clock::now() + kMiniupnpdStart;
  while (readFile(log).find(ready) == std::string::npos) {
    // The process stays in miniupnpd_ after a timeout, so the destructor still stops it.
    if (std::chrono::steady_clock::now() > deadline) return "miniupnpd did not start: " + readFile(log);
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

std::string NatTopology::MiniupnpdLog() const { return readFile(dir_ / "miniupnpd.log"); }

// Errors from nft are appended to the listing, so a failed call shows up in the test's message.
std::string NatTopology::UpnpRedirects() const {
  auto r = RunIn(Node::Router1, "/usr/sbin/nft", {"list", "chain", "inet", kUpnpTable, "prerouting_miniupnpd"});
  return r.out + r.err;
}

// Leaves out the ip program itself, which callers pass separately: "/bin/cat" for Home1 gives
// netns, exec, the namespace name, /bin/cat and then its arguments.
std::vector<std::string> NatTopology::ExecIn(Node node, const std::string& program,
                                             const std::vector<std::string>& args) const {
  std::vector<std::string> out = {"netns", "exec", Name(node), program};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

ProcessResult NatTopology::RunIn(Node node, const std::string& program, const std::vector<std::string>& args) const {
  return RunProcess(Ip(), ExecIn(node, program, args));
}

// Success is judged by the exit code alone; on failure the full command precedes its error output,
// so the failing step of Build can be identified.
std::string NatTopology::ip(const std::vector<std::string>& args) {
  auto r = RunProcess(Ip(), args);
  if (r.exitCode == 0) return "";
  return commandText("ip", args) + ": " + r.err;
}

std::string NatTopology::nft(Node node, const std::string& script) {
  // Router 1 after a full Build gives rules-1-5.nft. A later script for the same router reuses the
  // name and overwrites the file, which nft has loaded by then.
  const auto file = dir_ / fmt::format("rules-{}-{}.nft", static_cast<int>(node), created_.size());
  std::ofstream(file) << script;
  auto r = RunIn(node, "/usr/sbin/nft", {"-f", file.string()});
  if (r.exitCode == 0) return "";
  return "nft -f " + file.string() + " in " + Name(node) + ": " + r.err;
}

}  // namespace p2p::testing
