// The portal as the browser's proxy: the auto-config script under two
// JavaScript engines, which proxy-style requests are refused, served here or
// passed on, CONNECT tunnels, and curl and the executable going through it.
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>

#include "names/record.hpp"
#include "names/service.hpp"
#include "portal/proxy.hpp"
#include "portal_fixture.hpp"
#include "support/process.hpp"
#include "util/clock.hpp"

namespace korvel::portal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using korvel::testing::Process;
using korvel::testing::ProcessResult;
using korvel::testing::RunProcess;
using korvel::testing::TempDir;
using testing::Headers;
using testing::Portal;
using testing::RawClient;
using testing::Reply;
using namespace std::chrono_literals;

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kLan = testing::kLanSource;
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
const std::string kGatewayNotFound = "Dominio no encontrado";

std::string line(std::string_view text) { return std::string(text) + "\n"; }

// Every "PORT" in s becomes the portal's port, every "OTHER" `other`.
std::string fill(std::string s, const Portal& p, unsigned short other = 0) {
  for (auto [word, value] : {std::pair<std::string, unsigned short>{"PORT", p.server->Port()}, {"OTHER", other}}) {
    for (auto at = s.find(word); at != std::string::npos; at = s.find(word))
      s.replace(at, word.size(), std::to_string(value));
  }
  return s;
}

// A program on PATH, or empty.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (std::filesystem::path(dir.empty() ? "." : dir) / name).string();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A port nobody listens on (free a moment ago).
unsigned short closedPort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address(kLoopback), 0));
  return a.local_endpoint().port();
}

// A name other than "localhost" that /etc/hosts gives a loopback address,
// or empty: a target that only turns out to be this computer once looked up.
std::string loopbackAlias() {
  std::ifstream hosts("/etc/hosts");
  for (std::string row; std::getline(hosts, row);) {
    std::istringstream words(row.substr(0, row.find('#')));
    std::string address;
    if (!(words >> address) || !address.starts_with("127.")) continue;
    for (std::string name; words >> name;) {
      if (name != "localhost" && !isMeshHost(name)) return name;
    }
  }
  return {};
}

// A web server of the test's own on its own thread: every request is
// answered with the marker, then the target and Host it arrived with.
class MarkerServer {
 public:
  MarkerServer(const std::string& address, std::string marker)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address(address), 0)),
        port_(acceptor_.local_endpoint().port()),
        marker_(std::move(marker)) {
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~MarkerServer() {
    ioc_.stop();
    thread_.join();
  }
  unsigned short Port() const { return port_; }
  int Requests() const { return requests_; }
  // "METHOD target" of every request so far, one a line.
  std::string Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc_, answer(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> answer(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    {
      std::lock_guard lock(mu_);
      seen_ += std::string(req.method_string()) + " " + std::string(req.target()) + "\n";
    }
    ++requests_;
    http::response<http::string_body> res(http::status::ok, 11);
    res.set(http::field::content_type, "text/plain");
    res.body() = marker_ + " " + std::string(req.target()) + " " + std::string(req[http::field::host]);
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_;
  std::string marker_;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::string seen_;
  std::thread thread_;
};

// Far ends for tunnels, one connection each. On AnswerPort it reads until
// the client is done sending, then answers "recibido:" and what came. On
// FirstPort it says "primero", closes its sending side, and keeps what it
// still hears after that.
class TunnelTarget {
 public:
  explicit TunnelTarget(const std::string& address)
      : answer_(ioc_, tcp::endpoint(asio::ip::make_address(address), 0)),
        first_(ioc_, tcp::endpoint(asio::ip::make_address(address), 0)),
        answerPort_(answer_.local_endpoint().port()),
        firstPort_(first_.local_endpoint().port()) {
    asio::co_spawn(ioc_, answerAfterEnd(), asio::detached);
    asio::co_spawn(ioc_, speakFirst(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TunnelTarget() {
    ioc_.stop();
    thread_.join();
  }
  unsigned short AnswerPort() const { return answerPort_; }
  unsigned short FirstPort() const { return firstPort_; }
  std::future<std::string> HeardAfterClosing() { return heard_.get_future(); }

 private:
  static asio::awaitable<std::string> readToEnd(tcp::socket& socket) {
    std::string out;
    std::vector<char> buf(16 * 1024);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      out.append(buf.data(), n);
      if (ec) break;
    }
    co_return out;
  }
  asio::awaitable<void> answerAfterEnd() {
    auto [ec, socket] = co_await answer_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string got = co_await readToEnd(socket);
    std::string reply = "recibido:" + got;
    co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  asio::awaitable<void> speakFirst() {
    auto [ec, socket] = co_await first_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    static constexpr std::string_view kFirst = "primero";
    co_await asio::async_write(socket, asio::buffer(kFirst), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::string heard = co_await readToEnd(socket);
    heard_.set_value(std::move(heard));
  }

  asio::io_context ioc_;
  tcp::acceptor answer_;
  tcp::acceptor first_;
  unsigned short answerPort_;
  unsigned short firstPort_;
  std::promise<std::string> heard_;
  std::thread thread_;
};

// An address of this machine outside loopback, on a link of the test's own,
// for targets the proxy must treat as elsewhere on the network (it never
// tunnels into loopback). Needs root and `ip`. A link left by an earlier
// run that crashed is removed first; this one goes on destruction.
class SpareAddress {
 public:
  SpareAddress(std::string link, std::string address) : link_(std::move(link)), address_(std::move(address)) {
    remove();
    why_ = add();
    if (!why_.empty()) remove();
  }
  ~SpareAddress() { remove(); }
  SpareAddress(const SpareAddress&) = delete;
  SpareAddress& operator=(const SpareAddress&) = delete;

  // Why there is no address, or empty.
  const std::string& Unavailable() const { return why_; }
  const std::string& Address() const { return address_; }

 private:
  static const std::string& ipProgram() {
    static const std::string ip = [] {
      for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"})
        if (::access(p, X_OK) == 0) return std::string(p);
      return onPath("ip");
    }();
    return ip;
  }
  static ProcessResult run(const std::vector<std::string>& args) { return RunProcess(ipProgram(), args); }

  std::string add() {
    if (::geteuid() != 0) return "not root: cannot add an address";
    if (ipProgram().empty()) return "no `ip` program";
    // A dummy link where the kernel has them, else a veth pair.
    if (run({"link", "add", link_, "type", "dummy"}).exitCode != 0) {
      auto veth = run({"link", "add", link_, "type", "veth", "peer", "name", link_ + "p"});
      if (veth.exitCode != 0) return "ip link add: " + veth.err;
      run({"link", "set", link_ + "p", "up"});
    }
    if (auto r = run({"addr", "add", address_ + "/32", "dev", link_}); r.exitCode != 0) return "ip addr add: " + r.err;
    if (auto r = run({"link", "set", link_, "up"}); r.exitCode != 0) return "ip link set up: " + r.err;
    return {};
  }
  void remove() {
    if (!ipProgram().empty()) run({"link", "del", link_});
  }

  std::string link_;
  std::string address_;
  std::string why_;
};

// Exactly n bytes, or fewer when the peer closes or the time runs out.
std::string readExactly(RawClient& c, std::size_t n, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  c.socket.non_blocking(true);
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    char buf[4096];
    boost::system::error_code ec;
    std::size_t got = c.socket.read_some(asio::buffer(buf, std::min(sizeof buf, n - out.size())), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (ec) break;
    out.append(buf, got);
  }
  c.socket.non_blocking(false);
  return out;
}

// ---- Which proxy requests are refused ----

struct RefusalCase {
  std::string name;
  const char* method;
  std::string target;  // PORT: the portal's port; OTHER: a local web server's
  Headers headers;
  const char* from;
  std::string body;  // the whole 502 body; for kDirectFailed only its start
};

TEST(Proxy, RefusesTunnelsToMeshNamesAndAnythingNotFromThisComputer) {
  Portal p;
  MarkerServer dev(kLoopback, "servidor-local");
  const std::string nobodyListening = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
  const std::string mesh = line(kMeshHTTPOnly);
  const std::string notOpen = line(kNotOpenProxy);
  const Headers xff = {{"X-Forwarded-For", "203.0.113.9"}};
  std::vector<RefusalCase> cases = {
      // Mesh names are plain http://, whoever asks.
      {"CONNECT mesh name", "CONNECT", "casa.korvel:443", {}, kLoopback, mesh},
      {"CONNECT mesh name from the LAN", "CONNECT", "casa.korvel:443", {}, kLan, mesh},
      {"CONNECT custom name, mixed case, trailing dot", "CONNECT", "MiDominio.Quintra.:443", {}, kLan, mesh},
      {"CONNECT mesh name under localhost", "CONNECT", "midominio.quintra.localhost:443", {}, kLoopback, mesh},
      {"CONNECT mesh name without port", "CONNECT", "casa.korvel", {}, kLoopback, mesh},
      // Only this computer's own browsing passes through.
      {"CONNECT foreign host from the LAN", "CONNECT", "x.com:443", {}, kLan, notOpen},
      {"CONNECT relayed (X-Forwarded-For)", "CONNECT", "x.com:443", xff, kLoopback, notOpen},
      {"CONNECT relayed (Forwarded)", "CONNECT", "x.com:443", {{"Forwarded", "for=203.0.113.9"}}, kLoopback, notOpen},
      {"CONNECT relayed (X-Real-IP)", "CONNECT", "x.com:443", {{"X-Real-IP", "203.0.113.9"}}, kLoopback, notOpen},
      // And never into this computer, however it is spelt.
      {"CONNECT this portal", "CONNECT", "127.0.0.1:PORT", {}, kLoopback, notOpen},
      {"CONNECT loopback address", "CONNECT", "127.0.0.1:7777", {}, kLoopback, notOpen},
      {"CONNECT rest of the loopback block", "CONNECT", "127.0.0.2:22", {}, kLoopback, notOpen},
      {"CONNECT localhost", "CONNECT", "localhost:22", {}, kLoopback, notOpen},
      {"CONNECT LOCALHOST.", "CONNECT", "LOCALHOST.:22", {}, kLoopback, notOpen},
      {"CONNECT v6 loopback", "CONNECT", "[::1]:22", {}, kLoopback, notOpen},
      {"CONNECT v4-mapped loopback", "CONNECT", "[::ffff:127.0.0.1]:22", {}, kLoopback, notOpen},
      {"CONNECT unspecified v4", "CONNECT", "0.0.0.0:22", {}, kLoopback, notOpen},
      {"CONNECT unspecified v6", "CONNECT", "[::]:22", {}, kLoopback, notOpen},
      {"CONNECT short loopback form", "CONNECT", "127.1:22", {}, kLoopback, notOpen},
      {"CONNECT loopback as one number", "CONNECT", "2130706433:22", {}, kLoopback, notOpen},
      {"CONNECT local web server", "CONNECT", "127.0.0.1:OTHER", {}, kLoopback, notOpen},
      // Absolute URLs: only this computer's browsing goes on to other hosts.
      {"GET foreign host from the LAN", "GET", "http://x.com/", {}, kLan, notOpen},
      {"POST foreign host from the LAN", "POST", "http://x.com/formulario", {}, kLan, notOpen},
      {"GET foreign host, relayed", "GET", "http://x.com/", xff, kLoopback, notOpen},
      {"GET local web server from the LAN", "GET", "http://127.0.0.1:OTHER/", {}, kLan, notOpen},
      {"GET local web server by name from the LAN", "GET", "http://localhost:OTHER/", {}, kLan, notOpen},
      {"GET local web server, relayed", "GET", "http://127.0.0.1:OTHER/", xff, kLoopback, notOpen},
      {"GET another scheme", "GET", "ftp://x.com/fichero", {}, kLoopback, notOpen},
      {"GET nobody listening", "GET", nobodyListening, {}, kLoopback, std::string(kDirectFailed)},
  };
  if (std::string alias = loopbackAlias(); !alias.empty()) {
    cases.push_back({"CONNECT a name for loopback (" + alias + ")", "CONNECT", alias + ":22", {}, kLoopback, notOpen});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = p.Do(c.method, fill(c.target, p, dev.Port()), c.headers, "", c.from);
    EXPECT_EQ(r.status(), 502u) << r.body();
    if (c.body == kDirectFailed) {
      EXPECT_TRUE(r.body().starts_with(c.body)) << r.body();
      EXPECT_GT(r.body().size(), c.body.size() + 1) << "the error itself is missing";
    } else {
      EXPECT_EQ(r.body(), c.body);
    }
  }
  EXPECT_EQ(dev.Requests(), 0) << "refused requests reached the local web server:\n" << dev.Seen();
}

// ---- Absolute URLs that are served ----

TEST(Proxy, AbsoluteURLsReachThePortalTheGatewayOrALocalServer) {
  Portal p;
  MarkerServer dev(kLoopback, "servidor-local");
  // The URL names the host; the Host header a browser sends is not looked at.
  const Headers misleading = {{"Host", "evil.example"}};

  for (const char* self : {"http://127.0.0.1:PORT/api/sesion/info", "http://localhost:PORT/api/sesion/info"}) {
    SCOPED_TRACE(self);
    Reply r = p.Get(fill(self, p), misleading);
    ASSERT_EQ(r.status(), 200u) << r.body();
    EXPECT_EQ(r.text("peer_id"), p.n->ID().ToBase58());
    EXPECT_EQ(r.json().at("logged_in"), boost::json::value(false));
  }

  // Another port on this computer is a local development server, not the
  // portal: the request goes there, in origin form, with the URL's host.
  struct Forwarded {
    std::string url;
    std::string seen;
  };
  const std::vector<Forwarded> forwarded = {
      {"http://127.0.0.1:OTHER/ruta?x=1", "servidor-local /ruta?x=1 127.0.0.1:OTHER"},
      {"http://127.0.0.1:OTHER", "servidor-local / 127.0.0.1:OTHER"},
      {"http://localhost:OTHER/api/sesion/info", "servidor-local /api/sesion/info localhost:OTHER"},
  };
  for (const auto& f : forwarded) {
    SCOPED_TRACE(f.url);
    Reply r = p.Get(fill(f.url, p, dev.Port()), misleading);
    EXPECT_EQ(r.status(), 200u);
    EXPECT_EQ(r.body(), fill(f.seen, p, dev.Port()));
  }
  EXPECT_EQ(dev.Requests(), static_cast<int>(forwarded.size()));

  // Mesh names go to the gateway for anyone (here: a name nobody has).
  for (const char* from : {kLoopback, kLan}) {
    for (const char* url : {"http://casa.korvel/", "http://midominio.quintra/pagina", "http://casa.localhost/"}) {
      SCOPED_TRACE(std::string(url) + " from " + from);
      Reply r = p.Do("GET", url, {}, "", from);
      EXPECT_EQ(r.status(), 404u);
      EXPECT_NE(r.body().find(kGatewayNotFound), std::string::npos) << r.body();
    }
  }
}

// ---- CONNECT tunnels ----

TEST(ProxyTunnel, CarriesEarlyBytesBothWaysAndHalfCloses) {
  SpareAddress spare("kvpx0", "10.213.77.1");
  if (!spare.Unavailable().empty()) GTEST_SKIP() << spare.Unavailable();
  TunnelTarget target(spare.Address());
  Portal p;
  auto connectTo = [&](unsigned short port) {
    std::string authority = spare.Address() + ":" + std::to_string(port);
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  };

  // The client is done first: its end of data reaches the far end, whose
  // answer still comes back. What the client sent with the CONNECT header,
  // in the same write, goes first.
  {
    std::string payload;
    for (int i = 0; payload.size() < 300 * 1024; ++i) payload += "bloque " + std::to_string(i) + ";";
    RawClient c(p.server->Port());
    c.Send(connectTo(target.AnswerPort()) + "temprano|");
    ASSERT_EQ(readExactly(c, kEstablished.size(), 10s), kEstablished);
    c.Send(payload);
    c.socket.shutdown(tcp::socket::shutdown_send);
    bool closed = false;
    std::string back = c.ReadUntilClosed(20s, &closed);
    EXPECT_TRUE(closed);
    const std::string want = "recibido:temprano|" + payload;
    EXPECT_EQ(back.size(), want.size());
    EXPECT_TRUE(back == want) << "starts with: " << back.substr(0, 80);
  }

  // The far end is done first: the client sees the end of data and can
  // still send.
  {
    auto heard = target.HeardAfterClosing();
    RawClient c(p.server->Port());
    c.Send(connectTo(target.FirstPort()));
    ASSERT_EQ(readExactly(c, kEstablished.size(), 10s), kEstablished);
    bool closed = false;
    EXPECT_EQ(c.ReadUntilClosed(10s, &closed), "primero");
    EXPECT_TRUE(closed);
    c.socket.non_blocking(false);
    c.Send("después");
    c.socket.shutdown(tcp::socket::shutdown_send);
    ASSERT_EQ(heard.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(heard.get(), "después");
  }

  // The same target from the LAN is refused.
  Reply lan = p.Do("CONNECT", spare.Address() + ":" + std::to_string(target.FirstPort()), {}, "", kLan);
  EXPECT_EQ(lan.status(), 502u);
  EXPECT_EQ(lan.body(), line(kNotOpenProxy));
}

// ---- The auto-config script ----

// One table for every engine; P marks names sent to the proxy.
struct PACCase {
  std::string host;
  bool proxied;
};

const std::vector<PACCase>& pacTable() {
  static const std::vector<PACCase> cases = {
      {"casa.korvel", true},
      {"CASA.Korvel.", true},
      {"www.casa.korvel", true},
      {"midominio.quintra", true},
      {"tienda.quintra", true},  // the learned name
      {"xn--bcher-kva.quintra", true},
      {"a.zz", true},
      {"a." + std::string(63, 'q'), true},
      {"midominio.quintra.localhost", true},
      {"MiDominio.Quintra.Localhost.", true},
      {"a.quintra.localhost", true},
      {"casa.korvel.localhost", true},
      {"a.b", false},  // a one-letter TLD
      {"a." + std::string(64, 'q'), false},
      {"x.com", false},
      {"casa.MUSEUM", false},
      {"casa.xn--p1ai", false},  // official, in its ASCII form
      {"router.lan", false},
      {"nas.home", false},
      {"intranet.corp", false},
      {"algo.onion", false},
      {"foo.test", false},
      {"foo.example", false},
      {"foo.alt", false},
      {"casa.localhost", false},  // the gateway's own form, not a proxy name
      {"x.localhost", false},
      {".quintra.localhost", false},
      {"midominio.com.localhost", false},
      {"intranet", false},
      {"localhost", false},
      {"10.0.0.1", false},
      {"192.168.1.1.", false},
      {"::1", false},
      {"fe80::1", false},
      {"-malo.quintra", false},
      {"malo-.quintra", false},
      {"mal_o.quintra", false},
      {"casa..quintra", false},
  };
  return cases;
}

// What an engine answered for each host, as printed by the evaluator.
struct PACRun {
  std::vector<std::string> answers;
  ProcessResult raw;
};

PACRun evaluatePAC(const std::vector<std::string>& command, const std::string& script,
                   const std::vector<std::string>& hosts) {
  TempDir dir;
  std::ofstream(dir / "proxy.pac") << script;
  boost::json::array list;
  for (const auto& h : hosts) list.emplace_back(h);
  std::ofstream(dir / "hosts.json") << boost::json::serialize(list);
  std::vector<std::string> args(command.begin() + 1, command.end());
  args.push_back((dir / "proxy.pac").string());
  args.push_back((dir / "hosts.json").string());
  PACRun run;
  run.raw = RunProcess(command.front(), args);
  boost::system::error_code ec;
  auto parsed = boost::json::parse(run.raw.out, ec);
  if (!ec && parsed.is_array()) {
    for (const auto& a : parsed.as_array()) run.answers.push_back(a.is_string() ? std::string(a.as_string()) : "?");
  }
  return run;
}

void expectAnswers(const PACRun& run, const std::vector<PACCase>& cases, const std::string& proxied) {
  ASSERT_EQ(run.raw.exitCode, 0) << run.raw.err;
  ASSERT_EQ(run.answers.size(), cases.size()) << run.raw.out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(run.answers[i], cases[i].proxied ? proxied : "DIRECT") << "host \"" << cases[i].host << "\"";
  }
}

std::vector<std::string> hostsOf(const std::vector<PACCase>& cases) {
  std::vector<std::string> out;
  for (const auto& c : cases) out.push_back(c.host);
  return out;
}

std::vector<std::string> nodeCommand() {
  return {onPath("node"), std::string(KORVEL_SOURCE_DIR) + "/tests/portal/pac_eval.mjs"};
}

// A Python that has the pacparser module, or empty.
std::string pacparserPython() {
  for (const std::string& py : {std::string("/usr/bin/python3"), onPath("python3")}) {
    if (py.empty() || ::access(py.c_str(), X_OK) != 0) continue;
    if (RunProcess(py, {"-W", "ignore", "-c", "import pacparser"}).exitCode == 0) return py;
  }
  return {};
}

// A portal whose name store learned one custom name from the mesh, and the
// script it serves.
class ProxyPAC : public ::testing::Test {
 protected:
  void SetUp() override {
    static const auto key = p2p::crypto::PrivateKey::GenerateEd25519();
    auto record = names::NewSignedRecord(key, "tienda.quintra", "texto", "hola", 1, "otro-nodo",
                                         korvel::util::UnixNow(), std::nullopt);
    ASSERT_TRUE(record) << record.error().message;
    auto accepted = p.n->Names().store().Accept(*record, false);
    ASSERT_TRUE(accepted && *accepted) << (accepted ? "not stored" : accepted.error().message);

    Reply r = p.Get("/proxy.pac");
    ASSERT_EQ(r.status(), 200u);
    EXPECT_EQ(r.header("Content-Type"), "application/x-ns-proxy-autoconfig");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    script = r.body();
    proxied = "PROXY 127.0.0.1:" + std::to_string(p.server->Port()) + "; DIRECT";
  }

  Portal p;
  std::string script;
  std::string proxied;
};

TEST_F(ProxyPAC, TheServedScriptListsLearnedNamesAndAgreesWithTheTableInNode) {
  // Only names the script's own rules would not already send here could
  // change an answer; a learned name is listed all the same.
  EXPECT_NE(script.find("var KORVEL_KNOWN = \"|tienda.quintra|\";"), std::string::npos) << script.substr(0, 400);
  auto node = nodeCommand();
  ASSERT_FALSE(node.front().empty()) << "node is not on PATH";
  expectAnswers(evaluatePAC(node, script, hostsOf(pacTable())), pacTable(), proxied);
}

TEST_F(ProxyPAC, TheServedScriptAgreesWithTheTableInPacparser) {
  std::string python = pacparserPython();
  if (python.empty()) GTEST_SKIP() << "the pacparser module is missing (python3-pacparser)";
  std::vector<std::string> command = {python, std::string(KORVEL_SOURCE_DIR) + "/tests/portal/pac_eval.py"};
  expectAnswers(evaluatePAC(command, script, hostsOf(pacTable())), pacTable(), proxied);
}

TEST(ProxyPACScript, KnownNamesOverrideTheTLDRuleAndCannotBreakTheScript) {
  EXPECT_NE(PACScript("127.0.0.1:7777", {}).find("var KORVEL_KNOWN = \"|\";"), std::string::npos);

  // The list is text learned from elsewhere, written into a string literal:
  // whatever is not a plain name stays out.
  const std::vector<std::string> known = {
      "tienda.lan",
      "x\";KORVEL_KNOWN=\"|otra.lan|\";//.quintra",  // would end the literal
      "x\\\".quintra",                               // would escape its quote
      "MAYUS.lan",                                   // could never match a lower-cased host
      "con espacio.lan",
      "</script>.lan",
  };
  std::string script = PACScript("127.0.0.1:7777", known);
  EXPECT_NE(script.find("var KORVEL_KNOWN = \"|tienda.lan|\";"), std::string::npos) << script.substr(0, 400);

  const std::vector<PACCase> cases = {
      {"tienda.lan", true},   // learned: sent here although .lan is local
      {"TIENDA.lan.", true},  // as the browser may write it
      {"otra.lan", false},    // what the broken-out entry tried to add
      {"mayus.lan", false},   // left out, not folded
      {"casa.korvel", true},  // the TLD rule still holds
      {"x.com", false},
  };
  auto node = nodeCommand();
  ASSERT_FALSE(node.front().empty()) << "node is not on PATH";
  expectAnswers(evaluatePAC(node, script, hostsOf(cases)), cases, "PROXY 127.0.0.1:7777; DIRECT");
}

// ---- Real clients ----

// curl's answer through the portal as its proxy: status and body.
struct CurlReply {
  int exitCode = -1;
  std::string status;
  std::string body;
  std::string err;
};

CurlReply curlThrough(const std::string& curl, const Portal& p, const std::string& url) {
  // -q: no ~/.curlrc; an empty no_proxy so that nothing skips the proxy.
  auto r =
      RunProcess(curl, {"-q", "-sS", "--max-time", "20", "-x", "http://" + p.hostHeader(), "-w", "\n%{http_code}", url},
                 {{"no_proxy", ""}, {"NO_PROXY", ""}});
  CurlReply out;
  out.exitCode = r.exitCode;
  out.err = r.err;
  auto cut = r.out.rfind('\n');
  if (cut != std::string::npos) {
    out.body = r.out.substr(0, cut);
    out.status = r.out.substr(cut + 1);
  }
  return out;
}

TEST(ProxyCurl, CurlReachesTheGatewayThePortalAndOtherHosts) {
  std::string curl = onPath("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is not installed";
  Portal p;
  SpareAddress spare("kvpx1", "10.213.77.2");
  // Another host of the network when the test may make one; else a local
  // server, which the proxy forwards in the same way.
  MarkerServer other(spare.Unavailable().empty() ? spare.Address() : kLoopback, "sitio-ajeno");
  std::string otherHost =
      (spare.Unavailable().empty() ? spare.Address() : kLoopback) + std::string(":") + std::to_string(other.Port());

  CurlReply mesh = curlThrough(curl, p, "http://casa.korvel/");
  EXPECT_EQ(mesh.exitCode, 0) << mesh.err;
  EXPECT_EQ(mesh.status, "404");
  EXPECT_NE(mesh.body.find(kGatewayNotFound), std::string::npos) << mesh.body;

  CurlReply self = curlThrough(curl, p, "http://" + p.hostHeader() + "/api/sesion/info");
  EXPECT_EQ(self.exitCode, 0) << self.err;
  EXPECT_EQ(self.status, "200");
  EXPECT_NE(self.body.find(p.n->ID().ToBase58()), std::string::npos) << self.body;

  CurlReply foreign = curlThrough(curl, p, "http://" + otherHost + "/pagina");
  EXPECT_EQ(foreign.exitCode, 0) << foreign.err;
  EXPECT_EQ(foreign.status, "200");
  EXPECT_EQ(foreign.body, "sitio-ajeno /pagina " + otherHost);
  EXPECT_EQ(other.Requests(), 1);

  // https:// to a mesh name is a CONNECT, refused.
  CurlReply secure = curlThrough(curl, p, "https://casa.korvel/");
  EXPECT_NE(secure.exitCode, 0);
  EXPECT_NE(secure.err.find("502"), std::string::npos) << secure.err;
}

TEST(ProxyCommand, DirectForwardingIgnoresProxyVariables) {
  MarkerServer dev(kLoopback, "servidor-local");
  // Where a client that honours the proxy variables would send everything.
  MarkerServer trap(kLoopback, "proxy-del-entorno");
  const std::string trapURL = "http://127.0.0.1:" + std::to_string(trap.Port());
  std::map<std::string, std::string> env = {{"no_proxy", ""}, {"NO_PROXY", ""}};
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env[v] = trapURL;

  TempDir dir;
  Process node(KORVEL_EXE, {"-datos", dir.path().string(), "-puerto", "0", "-http", "127.0.0.1:0", "-abrir=false"},
               env);
  ASSERT_TRUE(node.WaitForErr("midominio.quintra.localhost)")) << node.ErrSoFar();
  std::smatch m;
  std::string err = node.ErrSoFar();
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(Portal y API en http://127\.0\.0\.1:(\d+)/)"))) << err;
  const auto port = static_cast<unsigned short>(std::stoi(m[1]));

  const std::string devHost = "127.0.0.1:" + std::to_string(dev.Port());
  RawClient c(port);
  c.Send("GET http://" + devHost + "/ruta HTTP/1.1\r\nHost: " + devHost + "\r\nConnection: close\r\n\r\n");
  std::string answer = c.ReadUntilClosed(20s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nservidor-local /ruta " + devHost)) << answer;
  // Other parts of the node may use the variables; the proxy's request never
  // goes that way.
  EXPECT_EQ(trap.Seen().find(devHost), std::string::npos) << trap.Seen();

  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(10s).exitCode, 0);
}

}  // namespace
}  // namespace korvel::portal
