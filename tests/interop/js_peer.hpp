#pragma once
// A js-libp2p peer in a child process (tests/interop/peer.mjs), driven by
// JSON lines over its standard input and output, and the fixture every js
// test starts from: our host on loopback beside such peers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "p2p/protocols/kad/dht.hpp"
#include "support/eventually.hpp"
#include "support/io_fixture.hpp"
#include "support/test_protocols.hpp"

extern char** environ;

namespace p2p::testing {

class JsPeer {
 public:
  explicit JsPeer(std::vector<std::string> extraArgs = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = std::string(KORVEL_SOURCE_DIR) + "/tests/interop/peer.mjs";
    std::vector<std::string> args = {"node", script, "--listen", "/ip4/127.0.0.1/tcp/0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (pid_ < 0) throw std::runtime_error("cannot start node");
    auto started =
        WaitForEvent([](const boost::json::object& o) { return o.at("event") == "ready"; }, std::chrono::seconds(30));
    if (!started) throw std::runtime_error("js peer not ready in time");
    const auto& ready = *started;
    peerId = std::string(ready.at("peerId").as_string());
    for (const auto& a : ready.at("addrs").as_array()) addrs.emplace_back(a.as_string());
  }

  ~JsPeer() {
    if (stdin_ >= 0) ::close(stdin_);  // the peer exits when its input ends
    if (pid_ > 0) {
      for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        ::usleep(100000);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  // Sends a command and waits for its answer.
  boost::json::object Call(boost::json::object command, std::chrono::seconds limit = std::chrono::seconds(60)) {
    int id = nextId_++;
    command["id"] = id;
    std::string line = boost::json::serialize(command) + "\n";
    if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("write to js peer failed");
    return waitFor([id](const boost::json::object& o) { return o.contains("id") && o.at("id") == id; }, limit);
  }

  // The first event (seen before or arriving within limit) that pred accepts.
  template <class Pred>
  std::optional<boost::json::object> WaitForEvent(Pred pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t seen = 0;;) {
      for (; seen < events.size(); ++seen)
        if (pred(events[seen])) return events[seen];
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      readOnce(left);
    }
  }

  // Reads what the peer writes during d, so `events` holds everything sent by then.
  void Drain(std::chrono::milliseconds d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      readOnce(left);
    }
  }

  // Lines seen so far that were not answers (events).
  std::vector<boost::json::object> events;
  std::string peerId;
  std::vector<std::string> addrs;

 private:
  template <class Pred>
  boost::json::object waitFor(Pred pred, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (pred(*it)) {
          auto o = *it;
          pending_.erase(it);
          return o;
        }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("js peer did not answer in time");
      readOnce(left);
    }
  }

  // Waits up to limit for output and takes in the whole lines that came.
  void readOnce(std::chrono::milliseconds limit) {
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return;
    char buf[65536];
    ssize_t n = ::read(stdout_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("js peer ended");
    buffer_.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buffer_.find('\n')) != std::string::npos) {
      auto value = boost::json::parse(buffer_.substr(0, nl));
      buffer_.erase(0, nl + 1);
      if (!value.is_object()) continue;
      // Events are kept apart so answers are not searched past them.
      if (value.as_object().contains("event"))
        events.push_back(value.as_object());
      else
        pending_.push_back(value.as_object());
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int nextId_ = 1;
  std::string buffer_;
  std::deque<boost::json::object> pending_;
};

// Our host listening on loopback (TCP unless told otherwise), with the js
// peers a test starts. A fixture with more to close closes it first, then
// calls JsHostTest::TearDown.
class JsHostTest : public ::testing::Test {
 public:
  static constexpr const char* kOurAgent = "korvel/0.1.0";

 protected:
  // serveTestProtocols: echo, sink, source and abort, as the js peer has them.
  explicit JsHostTest(bool serveTestProtocols = true, std::string listenAddr = "/ip4/127.0.0.1/tcp/0")
      : serveTestProtocols_(serveTestProtocols), listenAddr_(std::move(listenAddr)) {}

  void SetUp() override {
    HostOptions o;
    o.listenAddrs = {*Multiaddr::Parse(listenAddr_)};
    o.agentVersion = kOurAgent;
    auto h = Host::Create(io.ioc(), std::move(o));
    ASSERT_TRUE(h) << h.error().message;
    host = *h;
    if (serveTestProtocols_) ServeTestProtocols(*host);
  }
  void TearDown() override {
    jsPeers_.clear();
    if (host) host->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io.Stop();
  }

  // A js peer started with these peer.mjs flags; it lives until TearDown.
  JsPeer& startJs(std::vector<std::string> flags = {}) {
    jsPeers_.push_back(std::make_unique<JsPeer>(std::move(flags)));
    return *jsPeers_.back();
  }
  static PeerId idOf(const JsPeer& js) { return *PeerId::Parse(js.peerId); }
  // The js peer's first address, without its /p2p part.
  static Multiaddr addrOf(const JsPeer& js) {
    return Multiaddr::Parse(js.addrs[0])->Decapsulate(Multiaddr::Protocol::P2p);
  }
  std::string ourId() const { return host->ID().ToBase58(); }
  // Our first address as a js peer dials it.
  std::string ourAddr() const { return host->Addrs()[0].ToString() + "/p2p/" + ourId(); }

  void connect(const JsPeer& js) {
    auto r = io.Run(host->Connect(PeerAddrs{idOf(js), {addrOf(js)}}, std::chrono::seconds(15)));
    ASSERT_TRUE(r) << r.error().message;
  }
  // A command the js peer must carry out.
  boost::json::object jsCall(JsPeer& js, boost::json::object cmd,
                             std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto reply = js.Call(std::move(cmd), limit);
    EXPECT_EQ(reply.at("ok"), true) << boost::json::serialize(reply);
    return reply;
  }
  // Waits until identify has told us the js peer's agent.
  void awaitIdentified(const JsPeer& js) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (host->Peerstore().AgentVersion(idOf(js)).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The js peer sends bytes to our sink and fetches as many from our source,
  // checking what arrived.
  void jsTransfersBothWays(JsPeer& js, std::size_t bytes) {
    for (const char* cmd : {"send", "fetch"}) {
      auto r = jsCall(js, {{"cmd", cmd}, {"peer", ourId()}, {"bytes", bytes}}, std::chrono::seconds(180));
      EXPECT_EQ(r.at("match"), true) << cmd << " " << boost::json::serialize(r);
    }
  }
  // Both routing tables hold the other side.
  void awaitDhtTables(const kad::Dht& dht, JsPeer& js, std::chrono::milliseconds limit) {
    ASSERT_TRUE(Eventually([&] { return dht.RoutingTableContains(idOf(js)); }, limit))
        << "the js peer never entered our routing table";
    ASSERT_TRUE(Eventually(
        [&] {
          return js.Call({{"cmd", "dht-routing-table"}}).at("size").as_int64() >= 1;
        },
        limit))
        << "we never entered the js routing table";
  }

  IoThreads io{2};
  std::shared_ptr<Host> host;

 private:
  bool serveTestProtocols_;
  std::string listenAddr_;
  std::vector<std::unique_ptr<JsPeer>> jsPeers_;
};

}  // namespace p2p::testing
