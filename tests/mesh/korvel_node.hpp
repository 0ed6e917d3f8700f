#pragma once
// Real korvel executables driven from outside the way the panel drives them:
// a small HTTP client for the portal, one process per data directory, and
// the waits around them. Shared by the mesh tests, the scale test and the
// mesh benchmark.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/encoding.hpp"

namespace korvel::testing {

// Lower-case hex SHA-256, as the content store names blobs.
inline std::string sha256Hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return util::HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// n bytes that are the same for the same seed.
inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

namespace mesh_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

inline asio::awaitable<void> exchange(beast::tcp_stream& stream, asio::ip::tcp::endpoint to,
                                      http::request<http::string_body>& req, http::response<http::string_body>& res,
                                      bool& ok) {
  auto [cec] = co_await stream.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return;
  auto [wec, written] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) co_return;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)read;
  if (!rec) res = parser.release();
  ok = !rec;
}
}  // namespace mesh_detail

// ---------------------------------------------------------------------------
// A small HTTP client for the portal, every exchange bounded in time.

struct Reply {
  unsigned status = 0;      // 0: no answer
  boost::json::value body;  // the body parsed as JSON, null when it is not
  std::string text;         // the body as it came
  boost::beast::http::fields headers;
};

// For failure messages: the status and the start of the body.
inline std::string describe(const Reply& r) { return std::to_string(r.status) + " " + r.text.substr(0, 300); }

// Sends a prepared request (host and token are added) and reads the answer,
// of at most 64 MiB.
inline Reply httpSend(unsigned short port, const std::string& token,
                      boost::beast::http::request<boost::beast::http::string_body> req,
                      std::chrono::seconds limit = std::chrono::seconds(10)) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(limit);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set("X-Korvel-Token", token);
  req.prepare_payload();
  http::response<http::string_body> res;
  bool ok = false;
  asio::ip::tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), port);
  asio::co_spawn(ioc, mesh_detail::exchange(stream, to, req, res, ok), asio::detached);
  ioc.run();
  Reply r;
  if (!ok) return r;
  r.status = res.result_int();
  boost::system::error_code ec;
  r.body = boost::json::parse(res.body(), ec);
  if (ec) r.body = nullptr;
  r.headers = res.base();
  r.text = std::move(res.body());
  return r;
}

inline Reply httpCall(unsigned short port, const std::string& token, boost::beast::http::verb method,
                      const std::string& target, const std::string& body = "",
                      std::chrono::seconds limit = std::chrono::seconds(10)) {
  boost::beast::http::request<boost::beast::http::string_body> req(method, target, 11);
  if (!body.empty()) req.set(boost::beast::http::field::content_type, "application/json");
  req.body() = body;
  return httpSend(port, token, std::move(req), limit);
}

// ---------------------------------------------------------------------------
// What a process costs, as /proc reports it.

struct ProcessMemory {
  std::int64_t rssKiB = -1;  // resident now; -1 when unknown
  std::int64_t hwmKiB = -1;  // peak resident size since the process started
};

inline ProcessMemory MemoryOf(pid_t pid) {
  ProcessMemory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) m.rssKiB = std::atoll(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) m.hwmKiB = std::atoll(line.c_str() + 6);
  }
  return m;
}

// User plus system CPU time of a process, in seconds.
inline std::optional<double> CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are plain.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  // state is field 3 of the whole line, utime 14 and stime 15.
  if (fields.size() < 13) return std::nullopt;
  return static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------------------
// One korvel process with its own data directory, which outlives restarts.

inline std::string between(const std::string& text, const std::string& before, const std::string& after) {
  auto start = text.find(before);
  if (start == std::string::npos) return "";
  start += before.size();
  auto end = text.find_first_of(after, start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class Korvel {
 public:
  explicit Korvel(std::string alias) : alias(std::move(alias)) {}

  // Arguments for a node on every interface with mDNS on, as on a LAN.
  std::vector<std::string> LanArgs() const {
    std::vector<std::string> a = {"-datos", dir.path().string(), "-puerto", "0", "-http", "127.0.0.1:0"};
    a.push_back("-abrir=false");
    a.push_back("-alias");
    a.push_back(alias);
    return a;
  }
  // Arguments for a node on loopback alone, plus extra.
  std::vector<std::string> Args(const std::vector<std::string>& extra) const {
    std::vector<std::string> a = LanArgs();
    for (const char* more : {"-ip", "127.0.0.1", "-sin-mdns"}) a.push_back(more);
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Starts the process and learns its identity, P2P address and portal port
  // from its log; false when it does not come up (Log() tells why).
  bool Launch(const std::vector<std::string>& args, const std::string& program = KORVEL_EXE) {
    Spawn(args, program);
    const bool up = proc->WaitForErr("Portal y API en http://", std::chrono::seconds(40)) &&
                    proc->WaitForErr("pasarela:", std::chrono::seconds(5));
    return Learn() && up;
  }
  bool Start(const std::vector<std::string>& extra = {}) { return Launch(Args(extra)); }

  // Launch in two halves, so that many nodes can come up at once.
  void Spawn(const std::vector<std::string>& args, const std::string& program = KORVEL_EXE) {
    proc = std::make_unique<Process>(program, args, env);
  }
  // Whether the log so far shows the portal up.
  bool LoggedUp() const {
    const std::string& log = Log();
    const auto portal = log.find("Portal y API en http://");
    return portal != std::string::npos && log.find("pasarela:", portal) != std::string::npos;
  }
  // Reads the identity, address, portal port and token the node has logged
  // and written; false while any is missing.
  bool Learn() {
    const std::string& log = proc->ErrSoFar();
    id = between(log, "PeerID ", " \n");
    addr = between(log, "escuchando en ", "\n");
    quicAddr.clear();
    for (auto at = log.find("escuchando en "); at != std::string::npos; at = log.find("escuchando en ", at + 1)) {
      auto line = between(log.substr(at), "escuchando en ", "\n");
      if (line.starts_with("/ip4/") && line.find("/quic-v1/") != std::string::npos) quicAddr = line;
    }
    port = static_cast<unsigned short>(std::atoi(between(log, "Portal y API en http://127.0.0.1:", "/").c_str()));
    std::ifstream tokenFile(dir.path() / "api.token");
    std::getline(tokenFile, token);
    return !id.empty() && !addr.empty() && port != 0 && !token.empty();
  }

  // Reads what the process logged so far, so its pipe never fills.
  void Pump(std::chrono::milliseconds wait = std::chrono::milliseconds(20)) {
    // Process's reading loop rounds the time left down to whole milliseconds.
    if (proc) proc->WaitForErr("\x01", wait);
  }
  std::string Log() const { return proc ? proc->ErrSoFar() : ""; }
  // The last lines of the log.
  std::string LogTail(std::size_t lines) const {
    const std::string log = Log();
    std::size_t at = log.size();
    for (std::size_t n = 0; n <= lines; ++n) {
      if (at == 0) return log;
      at = log.rfind('\n', at - 1);
      if (at == std::string::npos) return log;
    }
    return log.substr(at + 1);
  }
  // The process is there and has not ended (it is not reaped here, so its
  // exit status stays for Process::Wait).
  bool Running() const {
    if (!proc || proc->pid() <= 0) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(proc->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

  Reply Get(const std::string& target) const { return httpCall(port, token, boost::beast::http::verb::get, target); }
  Reply Send(boost::beast::http::request<boost::beast::http::string_body> req,
             std::chrono::seconds limit = std::chrono::seconds(10)) const {
    return httpSend(port, token, std::move(req), limit);
  }
  // A JSON body; slow routes (registration) get a longer limit.
  Reply Post(const std::string& target, const boost::json::value& body,
             std::chrono::seconds limit = std::chrono::seconds(10)) const {
    return httpCall(port, token, boost::beast::http::verb::post, target, boost::json::serialize(body), limit);
  }

  boost::json::object Status() const {
    auto r = Get("/api/estado");
    return r.status == 200 && r.body.is_object() ? r.body.as_object() : boost::json::object();
  }
  // This node's row for peer in /api/pares, if there is one.
  std::optional<boost::json::object> Row(const std::string& peer) const {
    auto r = Get("/api/pares");
    if (r.status != 200 || !r.body.is_object()) return std::nullopt;
    const auto* rows = r.body.as_object().if_contains("peers");
    if (!rows || !rows->is_array()) return std::nullopt;
    for (const auto& row : rows->as_array())
      if (row.is_object() && row.as_object().contains("peer") && row.at("peer") == peer.c_str()) return row.as_object();
    return std::nullopt;
  }
  // Every row of /api/pares by peer ID, from one request; nullopt when the
  // portal gives no list.
  std::optional<std::map<std::string, boost::json::object>> Rows() const {
    auto r = Get("/api/pares");
    if (r.status != 200 || !r.body.is_object()) return std::nullopt;
    const auto* rows = r.body.as_object().if_contains("peers");
    if (!rows || !rows->is_array()) return std::nullopt;
    std::map<std::string, boost::json::object> out;
    for (const auto& row : rows->as_array())
      if (row.is_object() && row.as_object().contains("peer") && row.at("peer").is_string())
        out.emplace(std::string(row.at("peer").as_string()), row.as_object());
    return out;
  }
  // Connected to peer, with its presence (alias) received.
  bool Sees(const Korvel& other) const {
    auto row = Row(other.id);
    return row && row->at("connected") == true && row->at("alias") == other.alias.c_str();
  }
  // The same judgement on a row from Rows().
  static bool Shows(const boost::json::object& row, const Korvel& other) {
    const auto* connected = row.if_contains("connected");
    const auto* alias = row.if_contains("alias");
    return connected && *connected == true && alias && *alias == other.alias.c_str();
  }
  std::string DialAddr() const { return addr; }
  // The same node over QUIC.
  std::string QuicDialAddr() const { return quicAddr; }

  TempDir dir;
  std::string alias;
  // Set for the process on every start, on top of the test's own (whose
  // KORVEL_ variables it never inherits).
  std::map<std::string, std::string> env;
  std::unique_ptr<Process> proc;
  std::string id, addr, quicAddr, token;
  unsigned short port = 0;
};

inline std::string describeRow(const std::optional<boost::json::object>& row) {
  return row ? boost::json::serialize(*row) : std::string("<no row>");
}

// A multipart/form-data body: the plain fields, then each (filename, content)
// as an "archivo" part.
inline std::string multipartBody(const std::string& boundary,
                                 const std::vector<std::pair<std::string, std::string>>& files,
                                 const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  std::string body;
  for (const auto& [name, value] : fields)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  for (const auto& [name, content] : files)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"archivo\"; filename=\"" + name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  return body + "--" + boundary + "--\r\n";
}

// POSTs a multipart body to the file API as it is, under the boundary given
// in its content type (which need not match the body's).
inline Reply uploadFiles(const Korvel& k, const std::string& body, const std::string& boundary,
                         const std::string& query = "", std::chrono::seconds limit = std::chrono::seconds(60)) {
  boost::beast::http::request<boost::beast::http::string_body> req(boost::beast::http::verb::post,
                                                                   "/api/archivos" + query, 11);
  req.set(boost::beast::http::field::content_type, "multipart/form-data; boundary=" + boundary);
  req.body() = body;
  return k.Send(std::move(req), limit);
}

// Polls pred every quarter second until it holds or limit passes, reading
// the nodes' logs meanwhile.
template <class Pred>
bool until(Pred pred, std::chrono::seconds limit, const std::vector<Korvel*>& nodes) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    for (auto* n : nodes) n->Pump();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// ---------------------------------------------------------------------------
// Many nodes at once.

// Starts every node with Args(extra) at the same time and waits until each
// is up, reading all their logs and those of running ones meanwhile. Returns
// the first node that did not come up within limit (or ended), nullptr when
// all did.
inline Korvel* LaunchAll(const std::vector<Korvel*>& nodes, const std::vector<std::string>& extra,
                         std::chrono::seconds limit, const std::vector<Korvel*>& running = {}) {
  for (auto* n : nodes) n->Spawn(n->Args(extra));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<Korvel*> waiting = nodes;
  while (!waiting.empty()) {
    for (auto* n : running) n->Pump(std::chrono::milliseconds(2));
    std::vector<Korvel*> still;
    for (auto* n : waiting) {
      n->Pump(std::chrono::milliseconds(2));
      if (n->LoggedUp()) {
        if (!n->Learn()) return n;
      } else if (!n->Running() || std::chrono::steady_clock::now() > deadline) {
        return n;
      } else {
        still.push_back(n);
      }
    }
    waiting = std::move(still);
    if (!waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

// A seed ("semilla") and size - 1 nodes ("nodo-01", ...) that know only the
// seed, each in a fresh data directory; killed with the object.
class SeededMesh {
 public:
  explicit SeededMesh(std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
      owned_.push_back(std::make_unique<Korvel>(i == 0 ? std::string("semilla")
                                                       : std::string(i < 10 ? "nodo-0" : "nodo-") + std::to_string(i)));
    for (auto& n : owned_) nodes.push_back(n.get());
  }

  // Starts the seed, then all the others at once. Empty when every node came
  // up within limit, else why not.
  std::string Launch(std::chrono::seconds limit) {
    Korvel& seed = *nodes.front();
    if (!seed.Start({"-semilla"})) return "the seed did not come up:\n" + seed.LogTail(30);
    const std::vector<Korvel*> others(nodes.begin() + 1, nodes.end());
    if (auto* down = LaunchAll(others, {"-semillas", seed.DialAddr()}, limit, {&seed}))
      return down->alias + " did not come up:\n" + down->LogTail(30);
    return "";
  }

  std::vector<Korvel*> nodes;

 private:
  std::vector<std::unique_ptr<Korvel>> owned_;
};

// Who does not yet see whom across a set of nodes, from one /api/pares per
// node.
struct Missing {
  std::size_t pairs = 0;                        // (viewer, peer) pairs not seen connected with alias
  std::vector<std::string> first;               // the first few, described
  std::vector<const Korvel*> silent;            // nodes whose portal gave no list
  std::map<std::string, std::size_t> byViewer;  // alias -> peers it does not see
  std::map<std::string, std::size_t> byPeer;    // alias -> viewers that do not see it
  bool complete() const { return pairs == 0 && silent.empty(); }

  // Counts, the worst few nodes each way and the first pairs, in bounded text.
  std::string Summary(std::size_t nodes) const {
    auto worst = [](const std::map<std::string, std::size_t>& counts) {
      std::vector<std::pair<std::size_t, std::string>> order;
      for (const auto& [alias, count] : counts) order.emplace_back(count, alias);
      std::sort(order.rbegin(), order.rend());
      std::string text;
      for (std::size_t i = 0; i < order.size() && i < 5; ++i)
        text += (i ? ", " : "") + order[i].second + " (" + std::to_string(order[i].first) + ")";
      return text;
    };
    std::string text = "missing " + std::to_string(pairs) + " of " + std::to_string(nodes * (nodes - 1)) + " pairs; " +
                       std::to_string(nodes - byViewer.size() - silent.size()) + " of " + std::to_string(nodes) +
                       " nodes see everyone\n";
    if (!silent.empty()) {
      text += "portals giving no list:";
      for (const auto* n : silent) text += " " + n->alias;
      text += "\n";
    }
    if (!byPeer.empty()) text += "least seen: " + worst(byPeer) + "\nseeing least: " + worst(byViewer) + "\n";
    for (const auto& pair : first) text += "  " + pair + "\n";
    return text;
  }
};

inline Missing missingPairs(const std::vector<Korvel*>& nodes, std::size_t describe = 20) {
  Missing m;
  for (const auto* x : nodes) {
    auto rows = x->Rows();
    if (!rows) {
      m.silent.push_back(x);
      m.pairs += nodes.size() - 1;
      continue;
    }
    for (const auto* y : nodes) {
      if (x == y) continue;
      auto row = rows->find(y->id);
      if (row != rows->end() && Korvel::Shows(row->second, *y)) continue;
      ++m.pairs;
      ++m.byViewer[x->alias];
      ++m.byPeer[y->alias];
      if (m.first.size() < describe)
        m.first.push_back(x->alias + " -> " + y->alias + ": " +
                          (row == rows->end() ? std::string("<no row>") : boost::json::serialize(row->second)));
    }
  }
  return m;
}

}  // namespace korvel::testing
