#pragma once
// A real portal over a real node in a temporary data directory, listening on
// a loopback port, and a small blocking HTTP client to talk to it as a
// browser or a script would.
#include <argon2.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "node/node.hpp"
#include "portal/server.hpp"
#include "support/temp_dir.hpp"

namespace korvel::portal::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Connections from this source address are seen by the server as coming
// from a device on the LAN.
inline constexpr const char* kLanSource = "127.0.0.2";
inline constexpr const char* kLanAddress = "192.168.1.50";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  http::response<http::string_body> msg;
  unsigned status() const { return msg.result_int(); }
  std::string header(const std::string& name) const {
    auto it = msg.find(name);
    return it == msg.end() ? std::string() : std::string(it->value());
  }
  const std::string& body() const { return msg.body(); }
  boost::json::value json() const {
    boost::system::error_code ec;
    auto v = boost::json::parse(msg.body(), ec);
    return ec ? boost::json::value() : v;
  }
  // The "error" text of a JSON error reply.
  std::string error() const {
    auto v = json();
    if (!v.is_object() || !v.as_object().contains("error")) return "<no error: " + msg.body() + ">";
    return std::string(v.at("error").as_string());
  }
  std::string text(const char* key) const {
    auto v = json();
    if (!v.is_object() || !v.as_object().contains(key) || !v.at(key).is_string()) return {};
    return std::string(v.at(key).as_string());
  }
};

// A cheap Argon2id hash (8 KiB, one pass) in the stored encoding, so tests
// that make many login attempts stay fast.
inline std::string cheapArgonHash(const std::string& password) {
  const char salt[] = "sal-de-prueba-16";
  std::vector<char> out(256);
  int rc = argon2id_hash_encoded(1, 8, 1, password.data(), password.size(), salt, 16, 32, out.data(), out.size());
  EXPECT_EQ(rc, ARGON2_OK);
  return out.data();
}

struct PortalSetup {
  bool publicHTTP = false;
  bool seed = false;
  std::optional<UIFiles> ui;
  ServerOptions opts;
  SiteHooks hooks;
  std::string profileJSON;  // written as perfil.json before the node starts
  bool network = false;     // start the node's network on loopback
};

inline tcp::endpoint lanView(const tcp::endpoint& ep) {
  if (ep.address() == asio::ip::make_address(kLanSource)) return {asio::ip::make_address(kLanAddress), ep.port()};
  return ep;
}

class Portal {
 public:
  explicit Portal(PortalSetup setup = {}) {
    if (!setup.profileJSON.empty()) std::ofstream(dir.path() / "perfil.json") << setup.profileJSON;
    node::Config cfg;
    cfg.DataDir = dir.path().string();
    cfg.HTTPAddr = "127.0.0.1:0";
    cfg.PublicHTTP = setup.publicHTTP;
    cfg.Seed = setup.seed;
    cfg.Alias = "casa";
    cfg.Port = 0;
    cfg.ListenIP = "127.0.0.1";
    cfg.NoMDNS = true;
    auto built = node::Node::New(cfg);
    if (!built) throw std::runtime_error(built.error().message);
    n = std::move(*built);
    if (setup.network) {
      if (auto started = n->Start(); !started) throw std::runtime_error(started.error().message);
    }
    if (!setup.opts.remoteOf) setup.opts.remoteOf = lanView;
    server = NewServer(*n, std::move(setup.ui), setup.opts, std::move(setup.hooks));
    auto r = server->ListenAndServe();
    if (!r) throw std::runtime_error(r.error().message);
  }
  ~Portal() {
    server->Shutdown(std::chrono::milliseconds(500));
    server.reset();
    n.reset();
  }

  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(server->Port()); }
  std::string token() const { return n->Token(); }
  Headers tokenHeader() const { return {{"X-Korvel-Token", n->Token()}}; }

  // One request on a fresh connection. Host defaults to 127.0.0.1:port.
  Reply Do(const std::string& method, const std::string& target, const Headers& headers = {},
           const std::string& body = "", const char* from = "127.0.0.1") const {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    bool hostGiven = false;
    for (const auto& [k, v] : headers) {
      req.insert(k, v);
      if (boost::beast::iequals(k, "Host")) hostGiven = true;
    }
    if (!hostGiven) req.set(http::field::host, hostHeader());
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    Reply reply;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(method == "HEAD");
    http::read(socket, buffer, parser);
    reply.msg = parser.release();
    return reply;
  }
  Reply Get(const std::string& target, const Headers& headers = {}, const char* from = "127.0.0.1") const {
    return Do("GET", target, headers, "", from);
  }
  Reply Post(const std::string& target, const std::string& body, const Headers& headers = {},
             const char* from = "127.0.0.1") const {
    return Do("POST", target, headers, body, from);
  }

  // Logs in and returns the cookie header value and the CSRF token.
  std::pair<std::string, std::string> Login(const std::string& body = "{}", const char* from = "127.0.0.1",
                                            Headers headers = {}) const {
    Reply r = Post("/api/sesion", body, headers, from);
    EXPECT_EQ(r.status(), 200u) << r.body();
    std::string cookie = r.header("Set-Cookie");
    return {cookie.substr(0, cookie.find(';')), r.text("csrf")};
  }

  korvel::testing::TempDir dir;
  std::unique_ptr<node::Node> n;
  std::unique_ptr<Server> server;
};

// Raw sockets, for what a well-behaved client would never do.
struct RawClient {
  explicit RawClient(unsigned short port) : socket(ioc) {
    socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  void Send(std::string_view text) { boost::asio::write(socket, boost::asio::buffer(text.data(), text.size())); }
  // Everything until the server closes, or what arrived within the limit.
  std::string ReadUntilClosed(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    socket.non_blocking(true);
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      boost::system::error_code ec;
      std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
      if (ec == boost::asio::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (ec) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, n);
    }
    if (closed) *closed = false;
    return out;
  }
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket;
};

}  // namespace korvel::portal::testing
