// Two nodes on a link of their own, in two network namespaces joined by a
// veth pair: with no seed, mDNS alone must bring them together.
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "support/process.hpp"

namespace {

using korvel::testing::Process;
using korvel::testing::ProcessResult;
using korvel::testing::RunProcess;
using namespace std::chrono_literals;

// Tries fixed places in order. An empty result is turned into a reason to skip by AddNamespaces.
std::string ipProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (std::filesystem::exists(path)) return path;
  return "";
}

// Two namespaces with a veth pair between them (10.77.0.1/24 and
// 10.77.0.2/24), names unique to this run, removed however the test ends.
class LinkedNamespaces {
 public:
  LinkedNamespaces() {
    std::random_device rd;
    // Six hex digits keep the device names at nine characters, within the 15 that Linux allows for
    // an interface.
    const std::string token = fmt::format("{:06x}", rd() & 0xffffff);
    names_ = {"kvmdns-" + token + "-a", "kvmdns-" + token + "-b"};
    devices_ = {"kv" + token + "a", "kv" + token + "b"};
  }
  // Deleting a namespace also destroys the veth end inside it, and with it the other end, so the
  // devices need no step of their own.
  ~LinkedNamespaces() {
    for (const auto& ns : created_) RunProcess(ip_, {"netns", "del", ns});
  }
  LinkedNamespaces(const LinkedNamespaces&) = delete;
  LinkedNamespaces& operator=(const LinkedNamespaces&) = delete;

  // Empty when `ip netns` works here, else why not.
  std::string AddNamespaces() {
    if (ip_.empty()) return "the ip program is not installed";
    for (const auto& ns : names_) {
      if (auto err = run({"netns", "add", ns}); !err.empty()) return err;
      // Noted only after the add succeeded: if the second one fails, the destructor still removes
      // the first and does not touch a name it did not create.
      created_.push_back(ns);
    }
    return "";
  }

  // Empty on success, else what failed.
  std::string Link() {
    // The order matters: the pair must exist before it can get addresses. Each end is created
    // directly in its namespace, so neither appears in the host's own.
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", devices_[0], "netns", names_[0], "type", "veth", "peer", "name", devices_[1], "netns",
         names_[1]},
        {"-n", names_[0], "addr", "add", "10.77.0.1/24", "dev", devices_[0]},
        {"-n", names_[1], "addr", "add", "10.77.0.2/24", "dev", devices_[1]},
        {"-n", names_[0], "link", "set", "lo", "up"},
        {"-n", names_[1], "link", "set", "lo", "up"},
        {"-n", names_[0], "link", "set", devices_[0], "up"},
        {"-n", names_[1], "link", "set", devices_[1], "up"},
    };
    for (const auto& step : steps)
      if (auto err = run(step); !err.empty()) return err;
    return "";
  }

  // Arguments that run program inside namespace i.
  std::vector<std::string> ExecIn(int i, const std::string& program, std::vector<std::string> args) const {
    // The result is meant for the ip program, so callers start Ip() with it and not the program
    // itself.
    std::vector<std::string> out = {"netns", "exec", names_[i], program};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  const std::string& Ip() const { return ip_; }

 private:
  // Returns an empty string on exit code 0, otherwise the full command with its error output,
  // ready for a skip or failure message.
  std::string run(const std::vector<std::string>& args) {
    auto r = RunProcess(ip_, args);
    if (r.exitCode == 0) return "";
    std::string cmd = "ip";
    for (const auto& a : args) cmd += " " + a;
    return cmd + ": " + r.err;
  }

  std::string ip_ = ipProgram();
  std::vector<std::string> names_;
  std::vector<std::string> devices_;
  std::vector<std::string> created_;
};

// What one mdns_peer printed.
struct PeerLog {
  std::string self;
  std::map<std::string, std::vector<std::string>> found;  // peer -> addresses last reported
  std::set<std::string> connected;
  std::string raw;
};

// Skips lines that are not JSON objects and keeps the whole text in raw for failure messages.
PeerLog parseLog(const std::string& out) {
  PeerLog log;
  log.raw = out;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    if (auto* s = o.if_contains("self")) log.self = s->as_string().c_str();
    if (auto* f = o.if_contains("found")) {
      auto& addrs = log.found[f->as_string().c_str()];
      // A later report for the same peer replaces the earlier addresses instead of adding to them.
      addrs.clear();
      for (const auto& a : o.at("addrs").as_array()) addrs.emplace_back(a.as_string().c_str());
    }
    if (auto* c = o.if_contains("connected")) log.connected.insert(c->as_string().c_str());
  }
  return log;
}

TEST(MdnsNetns, NodesOnAVethLinkFindEachOtherAndConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating network namespaces needs root";
  LinkedNamespaces netns;
  if (auto err = netns.AddNamespaces(); !err.empty()) GTEST_SKIP() << "network namespaces unavailable: " << err;
  // A machine without usable namespaces skips the test, but once they exist a failure to link them
  // counts as a real one.
  const std::string linkError = netns.Link();
  ASSERT_EQ(linkError, "");

  std::random_device rd;
  // Both peers get the same name, drawn anew for each run.
  const std::string service = "korvel-netns-" + std::to_string(rd());
  const std::vector<std::string> args = {"--service", service, "--timeout", "20", "--linger", "3"};
  // Both must be running before either is waited for, as each needs the other to be found.
  Process a(netns.Ip(), netns.ExecIn(0, MDNS_PEER_EXE, args));
  Process b(netns.Ip(), netns.ExecIn(1, MDNS_PEER_EXE, args));
  // Longer than the 20 and 3 seconds passed as timeout and linger together.
  const ProcessResult ra = a.Wait(40s);
  const ProcessResult rb = b.Wait(40s);
  const PeerLog la = parseLog(ra.out), lb = parseLog(rb.out);
  // The ids serve as lookup keys below, so an empty one ends the test here with the peer's error
  // output.
  ASSERT_FALSE(la.self.empty()) << ra.err;
  ASSERT_FALSE(lb.self.empty()) << rb.err;

  EXPECT_EQ(ra.exitCode, 0) << la.raw << ra.err;
  EXPECT_EQ(rb.exitCode, 0) << lb.raw << rb.err;
  // These two stop the test on failure, because the at() calls in the address checks would throw
  // for a peer that was not found.
  ASSERT_TRUE(la.found.contains(lb.self)) << la.raw;
  ASSERT_TRUE(lb.found.contains(la.self)) << lb.raw;
  EXPECT_TRUE(la.connected.contains(lb.self)) << la.raw;
  EXPECT_TRUE(lb.connected.contains(la.self)) << lb.raw;
  // Only what the link can reach crosses it: no loopback addresses.
  for (const auto& addr : la.found.at(lb.self)) EXPECT_TRUE(addr.starts_with("/ip4/10.77.0.2/")) << addr;
  for (const auto& addr : lb.found.at(la.self)) EXPECT_TRUE(addr.starts_with("/ip4/10.77.0.1/")) << addr;
}

}  // namespace
