// Real korvel executables on loopback forming a mesh, driven over their
// portal API the way the panel does: seeds and discovery, presence, a node
// dying and coming back, hostile peers, a busy port, mDNS between network
// namespaces and a js-libp2p peer on the presence topic.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "interop/js_peer.hpp"
#include "mesh/korvel_node.hpp"
#include "mesh/raw_peer.hpp"
#include "p2p/host.hpp"
#include "p2p/protocols/gossipsub/router.hpp"
#include "support/io_fixture.hpp"
#include "support/process.hpp"

namespace korvel {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvel::testing::describeRow;
using korvel::testing::Korvel;
using korvel::testing::RawPeer;
using korvel::testing::readToEnd;
using korvel::testing::sendAndRead;
using korvel::testing::RunProcess;
using korvel::testing::until;

constexpr const char* kPresenceTopic = "korvel/presencia/1";
constexpr const char* kAIProtocol = "/korvel/ia/1.0.0";
constexpr std::size_t kAIRequestLimit = 4194304;
constexpr const char* kAIRefusal =
    R"({"code":403,"body":{"error":{"message":"este nodo no comparte modelos de IA con la red","code":403}}})";

// ---------------------------------------------------------------------------
// A seed and three nodes that know only the seed.

class MeshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(seed.Start({"-semilla"})) << seed.Log();
    // Two members keep the DHT in client mode: no routing table lists them,
    // so the others can only find them through rendezvous records.
    // Ana knows the seed by its QUIC address, the others by TCP.
    ASSERT_FALSE(seed.QuicDialAddr().empty()) << seed.Log();
    ASSERT_TRUE(ana.Start({"-semillas", seed.QuicDialAddr()})) << ana.Log();
    for (auto* n : {&bea, &carla}) ASSERT_TRUE(n->Start({"-semillas", seed.DialAddr(), "-cliente-dht"})) << n->Log();
  }

  std::vector<Korvel*> members() { return {&ana, &bea, &carla}; }
  std::vector<Korvel*> all() { return {&seed, &ana, &bea, &carla}; }
  template <class Pred>
  bool Until(Pred pred, std::chrono::seconds limit) {
    return until(pred, limit, all());
  }

  Korvel seed{"semilla"}, ana{"ana"}, bea{"bea"}, carla{"carla"};
};

TEST_F(MeshTest, NodesFindEachOtherThroughTheSeedAndShareTheirPresence) {
  for (auto* n : members()) {
    ASSERT_TRUE(Until([&] { return seed.Sees(*n) && n->Sees(seed); }, 30s))
        << n->alias << " and the seed: " << describeRow(seed.Row(n->id)) << " / " << describeRow(n->Row(seed.id))
        << "\n"
        << n->Log();
  }

  // Direct connections between the members come from rendezvous discovery.
  const auto started = Clock::now();
  auto missing = [&] {
    std::string pairs;
    for (auto* x : members())
      for (auto* y : members())
        if (x != y && !x->Sees(*y)) pairs += x->alias + " -> " + y->alias + ": " + describeRow(x->Row(y->id)) + "\n";
    return pairs;
  };
  EXPECT_TRUE(Until([&] { return missing().empty(); }, 100s)) << "not connected with presence:\n" << missing();
  RecordProperty("discovery_seconds",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()));

  for (auto* x : all())
    for (auto* y : all()) {
      if (x == y) continue;
      auto row = x->Row(y->id);
      ASSERT_TRUE(row) << x->alias << " lost " << y->alias;
      EXPECT_EQ(row->at("seed"), y == &seed) << x->alias << " on " << y->alias << ": " << describeRow(row);
      EXPECT_EQ(row->at("relayed"), false) << describeRow(row);
      EXPECT_EQ(row->at("version"), "0.1.0") << describeRow(row);
      ASSERT_TRUE(row->at("addrs").is_array()) << describeRow(row);
      ASSERT_FALSE(row->at("addrs").as_array().empty()) << describeRow(row);
      const std::string first(row->at("addrs").as_array()[0].as_string());
      EXPECT_TRUE(first.starts_with("/ip4/127.0.0.1/tcp/") ||
                  (first.starts_with("/ip4/127.0.0.1/udp/") && first.ends_with("/quic-v1")))
          << describeRow(row);
    }
  // Met over QUIC, as the only address Ana had.
  auto seedAtAna = ana.Row(seed.id);
  ASSERT_TRUE(seedAtAna);
  EXPECT_TRUE(std::string(seedAtAna->at("addrs").as_array()[0].as_string()).ends_with("/quic-v1"))
      << describeRow(seedAtAna);

  for (auto* n : all()) {
    EXPECT_TRUE(Until([&] { return n->Status()["peers"] == 3; }, 20s))
        << n->alias << ": " << json::serialize(n->Status());
    auto status = n->Status();
    EXPECT_EQ(status["peer_id"], n->id.c_str());
    EXPECT_EQ(n->Get("/api/pares").body.at("self"), n->id.c_str());
  }
  EXPECT_EQ(seed.Status()["reachability"], "pública (semilla)");
  EXPECT_NE(ana.Status()["reachability"], "pública (semilla)");
}

TEST_F(MeshTest, AKilledNodeFadesAwayAndComesBackWithItsIdentity) {
  const std::vector<Korvel*> watchers = {&seed, &ana, &bea};
  for (auto* w : watchers)
    ASSERT_TRUE(Until([&] { return w->Row(carla.id) && w->Row(carla.id)->at("alias") == "carla"; }, 30s))
        << w->alias << ": " << describeRow(w->Row(carla.id));
  ASSERT_TRUE(Until([&] { return seed.Sees(carla); }, 10s));
  const std::string carlaID = carla.id;

  carla.proc->Signal(SIGKILL);
  carla.proc->Wait(10s);

  // First still listed, no longer connected. A killed process says nothing
  // over QUIC (no FIN, no reset): its connections end at the idle timeout.
  for (auto* w : watchers) {
    EXPECT_TRUE(Until(
        [&] {
          auto row = w->Row(carlaID);
          return row && row->at("connected") == false;
        },
        45s))
        << w->alias << ": " << describeRow(w->Row(carlaID));
  }
  // ...then gone once the record expires, everywhere within one bound.
  auto listed = [&] {
    std::string who;
    for (auto* w : watchers)
      if (auto row = w->Row(carlaID)) who += w->alias + ": " + describeRow(row) + "\n";
    return who;
  };
  EXPECT_TRUE(Until([&] { return listed().empty(); }, 130s)) << "still listing the dead node:\n" << listed();

  // Same data directory, same identity; the others see it again.
  ASSERT_TRUE(carla.Start({"-semillas", seed.DialAddr(), "-cliente-dht"})) << carla.Log();
  EXPECT_EQ(carla.id, carlaID);
  EXPECT_TRUE(Until([&] { return seed.Sees(carla); }, 30s)) << describeRow(seed.Row(carla.id));
  for (auto* w : {&ana, &bea})
    EXPECT_TRUE(Until([&] { return w->Row(carla.id) && w->Row(carla.id)->at("alias") == "carla"; }, 30s))
        << w->alias << ": " << describeRow(w->Row(carla.id));
}

// ---------------------------------------------------------------------------
// Hostile peers.

// A frame {"body":"xxx…"} of exactly size bytes, line end excluded.
std::string frameOfSize(std::size_t size) {
  const std::string shell = R"({"body":""})";
  return R"({"body":")" + std::string(size - shell.size(), 'x') + "\"}";
}

TEST_F(MeshTest, HostileInputIsRefusedAndTheNodeStaysHealthy) {
  RawPeer raw;
  ASSERT_TRUE(raw.Connect(ana));

  // A stream that starts a line and never ends it, left running meanwhile.
  auto silent = raw.Open(ana, kAIProtocol);
  ASSERT_TRUE(silent);
  std::string partial = R"({"body":")";
  ASSERT_FALSE(raw.io.Run(silent->Write(asio::buffer(partial))));
  auto silentEnd = asio::co_spawn(asio::make_strand(raw.io.ioc()), readToEnd(*silent), asio::use_future);

  // Exactly the request limit is read and answered.
  {
    auto stream = raw.Open(ana, kAIProtocol);
    ASSERT_TRUE(stream);
    auto end = raw.io.Run(sendAndRead(*stream, frameOfSize(kAIRequestLimit) + "\n"));
    EXPECT_EQ(end.received, std::string(kAIRefusal) + "\n");
    EXPECT_EQ(end.error, asio::error::eof) << end.error.message();
  }
  // One byte more is refused with a reset and no answer.
  {
    auto stream = raw.Open(ana, kAIProtocol);
    ASSERT_TRUE(stream);
    auto end = raw.io.Run(sendAndRead(*stream, frameOfSize(kAIRequestLimit + 1) + "\n"));
    EXPECT_EQ(end.received, "");
    EXPECT_TRUE(end.error && end.error != asio::error::eof) << end.error.message();
  }
  // The node still answers on the same connection and on its portal.
  {
    auto stream = raw.Open(ana, kAIProtocol);
    ASSERT_TRUE(stream);
    auto end = raw.io.Run(sendAndRead(*stream, "{}\n"));
    EXPECT_EQ(end.received, std::string(kAIRefusal) + "\n");
  }
  EXPECT_EQ(ana.Get("/api/estado").status, 200u);

  // An honest record first: the node refuses everything from a peer once it
  // has sent garbage, so nothing honest could follow it.
  ASSERT_TRUE(raw.JoinTopic(kPresenceTopic));
  const std::string rawID = raw.ID();
  raw.Publish(R"({"peer":")" + rawID + R"(","alias":"honesta"})");
  for (auto* n : all())
    EXPECT_TRUE(Until([&] { return n->Row(rawID) && n->Row(rawID)->at("alias") == "honesta"; }, 20s))
        << n->alias << ": " << describeRow(n->Row(rawID));

  // Garbage and lies, each of which would show in some peer list if taken.
  raw.Publish("{esto no es json");
  raw.Publish("[]");
  raw.Publish(R"({"peer":")" + bea.id + R"(","alias":"impostor"})");
  raw.Publish(R"({"peer":")" + rawID + R"(","alias":")" + std::string(4096, 'z') + "\"}");
  raw.Publish(R"({"peer":")" + rawID + R"(","alias":"negativa","files":-1})");
  raw.Publish(R"({"peer":")" + rawID + R"(","alias":"mentirosa","seed":"si"})");

  // A second peer speaks afterwards through the same node: once its record
  // is everywhere, the garbage before it has been judged.
  RawPeer witness;
  ASSERT_TRUE(witness.Connect(ana));
  ASSERT_TRUE(witness.JoinTopic(kPresenceTopic));
  const std::string witnessID = witness.ID();
  witness.Publish(R"({"peer":")" + witnessID + R"(","alias":"testigo"})");
  for (auto* n : all())
    EXPECT_TRUE(Until([&] { return n->Row(witnessID) && n->Row(witnessID)->at("alias") == "testigo"; }, 20s))
        << n->alias << ": " << describeRow(n->Row(witnessID));
  for (auto* n : all()) {
    auto rows = n->Get("/api/pares").body;
    ASSERT_TRUE(rows.is_object()) << n->alias;
    for (const auto& row : rows.at("peers").as_array()) {
      const auto& alias = row.at("alias");
      EXPECT_TRUE(alias != "impostor" && alias != "negativa" && alias != "mentirosa" &&
                  !alias.as_string().starts_with("zzz"))
          << n->alias << ": " << json::serialize(row);
    }
    if (n != &bea) {
      auto beaRow = n->Row(bea.id);
      EXPECT_TRUE(beaRow && beaRow->at("alias") == "bea") << n->alias << ": " << describeRow(beaRow);
    }
    auto rawRow = n->Row(rawID);
    EXPECT_TRUE(rawRow && rawRow->at("alias") == "honesta") << n->alias << ": " << describeRow(rawRow);
  }
  EXPECT_TRUE(Until([&] { return ana.Sees(seed); }, 10s));

  // The silent stream is ended by the node, within its exchange deadline.
  const bool ended = Until([&] { return silentEnd.wait_for(0s) == std::future_status::ready; }, 80s);
  ASSERT_TRUE(ended) << "the node kept a stream that never sent a line open";
  auto end = silentEnd.get();
  EXPECT_EQ(end.received, "");
  EXPECT_TRUE(end.error && end.error != asio::error::eof) << end.error.message();
  EXPECT_EQ(ana.Get("/api/estado").status, 200u);
}

// ---------------------------------------------------------------------------
// The P2P port.

TEST(MeshPort, ABusyPortFallsBackToARandomOneAndOtherFailuresAreNotRetried) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor holder(ioc);
  holder.open(asio::ip::tcp::v4());
  holder.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  holder.listen();
  const unsigned short busy = holder.local_endpoint().port();

  Korvel node("puerto");
  auto args = node.Args({});
  auto at = std::find(args.begin(), args.end(), "-puerto");
  *(at + 1) = std::to_string(busy);
  ASSERT_TRUE(node.Launch(args)) << node.Log();
  EXPECT_NE(node.Log().find(fmt::format("el puerto {} está ocupado; probando uno aleatorio", busy)), std::string::npos)
      << node.Log();
  EXPECT_TRUE(node.addr.starts_with("/ip4/127.0.0.1/tcp/")) << node.addr;
  EXPECT_FALSE(node.addr.starts_with(fmt::format("/ip4/127.0.0.1/tcp/{}/", busy))) << node.addr;
  EXPECT_EQ(node.Get("/api/estado").status, 200u);
  node.proc->Signal(SIGTERM);
  EXPECT_EQ(node.proc->Wait(15s).exitCode, 0);

  // A port the system picks: nothing to fall back from.
  Korvel plain("aleatorio");
  ASSERT_TRUE(plain.Start()) << plain.Log();
  EXPECT_EQ(plain.Log().find("ocupado"), std::string::npos) << plain.Log();

  // An address this machine does not have is not a busy port: no retry.
  Korvel stray("ajeno");
  auto strayArgs = stray.Args({});
  auto ip = std::find(strayArgs.begin(), strayArgs.end(), "-ip");
  *(ip + 1) = "192.0.2.1";
  auto failed = RunProcess(KORVEL_EXE, strayArgs);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_NE(failed.err.find("no se pudo arrancar la red"), std::string::npos) << failed.err;
  EXPECT_EQ(failed.err.find("ocupado"), std::string::npos) << failed.err;
}

// ---------------------------------------------------------------------------
// mDNS between two network namespaces joined by a veth pair, no seed.

std::string ipProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (std::filesystem::exists(path)) return path;
  return "";
}

// Two namespaces (10.78.0.1/24 and 10.78.0.2/24) with names unique to this
// run, removed however the test ends.
class NamespacePair {
 public:
  NamespacePair() {
    std::random_device rd;
    const std::string token = fmt::format("{:06x}", rd() & 0xffffff);
    names = {"kvmesh-" + token + "-a", "kvmesh-" + token + "-b"};
    devices_ = {"km" + token + "a", "km" + token + "b"};
  }
  ~NamespacePair() {
    for (const auto& ns : created_) RunProcess(ip, {"netns", "del", ns});
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // Empty on success, else what failed.
  std::string Create() {
    if (ip.empty()) return "the ip program is not installed";
    for (const auto& ns : names) {
      if (auto err = run({"netns", "add", ns}); !err.empty()) return err;
      created_.push_back(ns);
    }
    return "";
  }
  std::string Link() {
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", devices_[0], "netns", names[0], "type", "veth", "peer", "name", devices_[1], "netns", names[1]},
        {"-n", names[0], "addr", "add", "10.78.0.1/24", "dev", devices_[0]},
        {"-n", names[1], "addr", "add", "10.78.0.2/24", "dev", devices_[1]},
        {"-n", names[0], "link", "set", "lo", "up"},
        {"-n", names[1], "link", "set", "lo", "up"},
        {"-n", names[0], "link", "set", devices_[0], "up"},
        {"-n", names[1], "link", "set", devices_[1], "up"},
    };
    for (const auto& step : steps)
      if (auto err = run(step); !err.empty()) return err;
    return "";
  }

  // Runs f on a thread that has entered namespace i, so the sockets it opens
  // live there.
  template <class F>
  auto In(std::size_t i, F f) {
    using R = decltype(f());
    std::optional<R> out;
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + names[i]).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) out = f();
    });
    t.join();
    return out;
  }

  std::string ip = ipProgram();
  std::vector<std::string> names;

 private:
  std::string run(const std::vector<std::string>& args) {
    auto r = RunProcess(ip, args);
    if (r.exitCode == 0) return "";
    std::string cmd = "ip";
    for (const auto& a : args) cmd += " " + a;
    return cmd + ": " + r.err;
  }
  std::vector<std::string> devices_;
  std::vector<std::string> created_;
};

TEST(MeshMdns, TwoNodesOnALanFindEachOtherWithoutASeed) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating network namespaces needs root";
  NamespacePair netns;
  if (auto err = netns.Create(); !err.empty()) GTEST_SKIP() << "network namespaces unavailable: " << err;
  ASSERT_EQ(netns.Link(), "");

  Korvel a("casa-a"), b("casa-b");
  std::vector<Korvel*> nodes = {&a, &b};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    Korvel& k = *nodes[i];
    std::vector<std::string> args = {"netns", "exec", netns.names[i], KORVEL_EXE};
    for (auto& arg : k.LanArgs()) args.push_back(arg);
    ASSERT_TRUE(k.Launch(args, netns.ip)) << k.Log();
  }

  auto sees = [&](std::size_t i, const Korvel& other) {
    auto row = netns.In(i, [&] { return nodes[i]->Row(other.id); });
    if (!row || !*row) return false;
    const json::object& r = **row;
    return r.at("connected") == true && r.at("alias") == other.alias.c_str() && r.at("addrs").is_array() &&
           !r.at("addrs").as_array().empty() &&
           std::string(r.at("addrs").as_array()[0].as_string()).starts_with("/ip4/10.78.0.");
  };
  EXPECT_TRUE(until([&] { return sees(0, b) && sees(1, a); }, 40s, nodes)) << a.Log() << "\n----\n" << b.Log();
  const std::string line = "[mDNS] par encontrado en la LAN: ";
  EXPECT_TRUE(until(
      [&] { return a.Log().find(line + b.id) != std::string::npos || b.Log().find(line + a.id) != std::string::npos; },
      10s, nodes))
      << a.Log() << "\n----\n"
      << b.Log();
}

// ---------------------------------------------------------------------------
// A js-libp2p peer on the presence topic.

json::object command(const std::string& name, const std::string& key = "", const std::string& value = "",
                     const std::string& key2 = "", const std::string& value2 = "") {
  json::object o;
  o["cmd"] = name;
  if (!key.empty()) o[key] = value;
  if (!key2.empty()) o[key2] = value2;
  return o;
}

TEST(MeshJs, PresenceCrossesToAndFromAJsPeer) {
  Korvel node("casa");
  ASSERT_TRUE(node.Start()) << node.Log();
  p2p::testing::JsPeer js({"--pubsub"});
  ASSERT_EQ(js.Call(command("sub", "topic", kPresenceTopic)).at("ok"), true);
  auto dialed = js.Call(command("dial", "addr", node.addr));
  ASSERT_EQ(dialed.at("ok"), true) << json::serialize(dialed);

  // The js side checks every signature strictly: receipt proves ours valid.
  auto heard = js.WaitForEvent(
      [&](const json::object& e) {
        return e.at("event") == "message" && e.at("topic") == kPresenceTopic && e.contains("from") &&
               e.at("from") == node.id.c_str();
      },
      45s);
  ASSERT_TRUE(heard) << node.Log();
  boost::system::error_code ec;
  auto presence = json::parse(heard->at("data").as_string(), ec);
  ASSERT_FALSE(ec) << json::serialize(*heard);
  ASSERT_TRUE(presence.is_object());
  EXPECT_EQ(presence.at("peer"), node.id.c_str());
  EXPECT_EQ(presence.at("alias"), "casa");
  EXPECT_EQ(presence.at("seed"), false);
  EXPECT_EQ(presence.at("mobile"), false);
  EXPECT_EQ(presence.at("version"), "0.1.0");
  EXPECT_TRUE(presence.at("ts").is_int64());
  EXPECT_FALSE(presence.at("os").as_string().empty());

  // Its own record, published until our node has it.
  const std::string record = R"({"peer":")" + js.peerId + R"(","alias":"nodo-js"})";
  const std::vector<Korvel*> nodes = {&node};
  bool shown = false;
  for (int round = 0; round < 15 && !shown; ++round) {
    auto published = js.Call(command("pub", "topic", kPresenceTopic, "data", record));
    EXPECT_EQ(published.at("ok"), true) << json::serialize(published);
    shown = until([&] { return node.Row(js.peerId) && node.Row(js.peerId)->at("alias") == "nodo-js"; }, 2s, nodes);
  }
  ASSERT_TRUE(shown) << describeRow(node.Row(js.peerId));
  EXPECT_EQ(node.Row(js.peerId)->at("connected"), true);
}

}  // namespace
}  // namespace korvel
