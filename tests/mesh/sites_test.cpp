// Web sites between real korvel executables on loopback: a folder published
// on one node and opened through another node's gateway, a replica that
// keeps the site up once its owner is gone, a local web application reached
// directly and through the mesh, the offline page, and publishing through
// the portal (ZIP uploads, web domains, refusals).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mesh/korvel_node.hpp"
#include "util/encoding.hpp"

#include <openssl/sha.h>

namespace korvel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvel::testing::describe;
using korvel::testing::Korvel;
using korvel::testing::randomBytes;
using korvel::testing::sha256Hex;
using korvel::testing::Reply;
using korvel::testing::TempDir;
using korvel::testing::until;
using tcp = asio::ip::tcp;

// Shared by the Content-Type header in uploadZip and the delimiters in zipForm. Both have to use
// the same text, or the node could not split the form into its parts.
constexpr const char* kBoundary = "----frontera-de-sitios";
constexpr auto kPublishLimit = 60s;
// A gateway request that may resolve a name and fetch from peers.
constexpr auto kBrowseLimit = 30s;
// The offline page is compared with these strings character by character, accents included, so a
// change of wording there has to be repeated here.
constexpr const char* kOfflineSpanish = "Máquina no conectada. Inténtelo más tarde.";
constexpr const char* kOfflineEnglish = "Machine not connected. Please try again later.";

// Missing parent folders are created first, so callers can name nested paths directly. The stream
// is a temporary that closes at the end of its statement, so the content is on disk when the
// function returns.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Gives an empty string when the reply is not a JSON object or has no "error" field, so a
// comparison with an expected message fails in the test instead of throwing.
std::string errorOf(const Reply& r) {
  if (!r.body.is_object() || !r.body.as_object().contains("error")) return "";
  return std::string(r.body.at("error").as_string());
}

// The host a browser sends for a gateway URL such as "http://x.korvel.localhost:1234/".
std::string hostOfURL(std::string_view url) {
  if (url.starts_with("http://")) url.remove_prefix(7);
  if (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// A request as a browser sends it to a gateway: its own Host, no token.
Reply browse(unsigned short port, const std::string& host, const std::string& target,
             const std::vector<std::pair<std::string, std::string>>& headers = {},
             http::verb method = http::verb::get) {
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, host);
  // set replaces a field of the same name, so a caller that passes its own Host here overrides the
  // one above.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.prepare_payload();
  // A private context makes the call synchronous: run returns once the coroutine has finished.
  // That is also why the coroutine may hold references to the locals stream, req, res and ok.
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  // Limits the stream's asynchronous operations, so a gateway that accepts the connection and then
  // says nothing cannot hang the test.
  stream.expires_after(kBrowseLimit);
  http::response<http::string_body> res;
  bool ok = false;
  tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), port);
  asio::co_spawn(ioc, korvel::testing::mesh_detail::exchange(stream, to, req, res, ok), asio::detached);
  ioc.run();
  Reply r;
  // A failed exchange gives a default Reply instead of an exception. The caller's own status check
  // then reports it with the node's log.
  if (!ok) return r;
  r.status = res.result_int();
  boost::system::error_code ec;
  // Sites mostly answer HTML or raw bytes, so a parse failure is normal: body becomes null and the
  // caller reads text instead. The parse has to come before the move of res.body() below.
  r.body = json::parse(res.body(), ec);
  if (ec) r.body = nullptr;
  r.headers = res.base();
  r.text = std::move(res.body());
  return r;
}

// A field that is absent reads as an empty string, so comparing with "" checks that a header was
// not sent.
std::string header(const Reply& r, std::string_view name) { return std::string(r.headers[name]); }

// The offline page in the language a browser asking with acceptLanguage
// must get.
void expectOffline(const Reply& r, const std::string& acceptLanguage, const std::string& host) {
  SCOPED_TRACE(acceptLanguage);
  // Both gateway errors are accepted, because an owner that is gone may show up as a failed
  // connection or as a wait that ran out.
  EXPECT_TRUE(r.status == 502u || r.status == 504u) << describe(r);
  EXPECT_EQ(header(r, "X-Korvel-Error"), "offline");
  EXPECT_EQ(header(r, "Retry-After"), "30");
  EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  // The page still names the owner's node, although that node can no longer answer.
  EXPECT_EQ(header(r, "X-Korvel-Host"), host);
  EXPECT_EQ(header(r, "ETag"), "");
  // Only the start of the header counts: "ca-ES,ca;q=0.9" expects the Spanish page, since Catalan
  // readers get that one, and "en-US,en;q=0.8" expects the English page.
  const bool spanish = acceptLanguage.starts_with("ca") || acceptLanguage.starts_with("es");
  const std::string heading = spanish ? kOfflineSpanish : kOfflineEnglish;
  EXPECT_NE(r.text.find(std::string("<html lang=\"") + (spanish ? "es" : "en") + "\""), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("<title>" + heading + " · Korvel</title>"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find(spanish ? "Detalles técnicos" : "Technical details"), std::string::npos);
}

// A ZIP archive with exactly these entry names (".." and absolute ones
// included), written by Python's zipfile; entries ending in "/" are folders.
class ZipMaker {
 public:
  // Returns the bytes of the archive, or an empty string when Python fails. An archive without
  // entries is not empty, because it still holds the ZIP end record, so callers can tell the two
  // apart.
  std::string Make(const std::vector<std::pair<std::string, std::string>>& entries) {
    const fs::path script = dir_ / "zip.py";
    // The counter gives each archive its own file, while zip.py is simply overwritten on every
    // call.
    const fs::path out = dir_ / ("archivo-" + std::to_string(made_++) + ".zip");
    std::string py =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w')\n";
    // Names and contents travel as hex, so quotes, backslashes, line breaks and binary bytes need
    // no escaping in the script. A name is decoded as UTF-8 and must be valid; a content stays raw
    // bytes.
    for (const auto& [name, content] : entries) {
      py += "z.writestr(zipfile.ZipInfo(bytes.fromhex('" + util::HexEncode(name) + "').decode()), bytes.fromhex('" +
            util::HexEncode(content) + "'), zipfile.ZIP_DEFLATED)\n";
    }
    py += "z.close()\n";
    writeFile(script, py);
    const std::string command = "python3 '" + script.string() + "' '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) return "";
    std::ifstream in(out, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  TempDir dir_;
  int made_ = 0;
};

// A multipart form as the portal's upload sends it: "name", then the file
// part "zip" when there is one.
std::string zipForm(const std::string& name, const std::optional<std::string>& zip) {
  // A part is a delimiter line, its headers, a blank line, the value and a CRLF that belongs to
  // the next delimiter. Each delimiter is the boundary with two extra hyphens in front.
  std::string body =
      std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" + name + "\r\n";
  if (zip) {
    body += std::string("--") + kBoundary +
            "\r\nContent-Disposition: form-data; name=\"zip\"; filename=\"web.zip\"\r\n"
            "Content-Type: application/zip\r\n\r\n" +
            *zip + "\r\n";
  }
  // The two hyphens after the boundary end the form. They are sent even when there is no file
  // part, so that case is still a well-formed form.
  return body + "--" + kBoundary + "--\r\n";
}

// Without a value in zip the form carries only the name, which is how the test reaches the refusal
// for a missing file.
Reply uploadZip(const Korvel& k, const std::string& name, const std::optional<std::string>& zip) {
  http::request<http::string_body> req(http::verb::post, "/api/webs", 11);
  req.set(http::field::content_type, std::string("multipart/form-data; boundary=") + kBoundary);
  req.body() = zipForm(name, zip);
  return k.Send(std::move(req), kPublishLimit);
}

// A local web application: answers every request with what it received
// (method, target, headers) as JSON, one connection at a time.
class EchoApp {
 public:
  // Port 0 lets the system choose a free port, read back on the next line. The acceptor is already
  // listening at this point, so a connection made before the thread runs waits in the queue.
  EchoApp() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    port = acceptor_.local_endpoint().port();
    // Nodes started later must not inherit the listening socket, or it
    // would outlive Stop in them.
    ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
    // Started in the constructor's body and not in the initialiser list, because run reads
    // stopping_, which is declared after thread_ and would not be initialised yet.
    thread_ = std::thread([this] { run(); });
  }
  ~EchoApp() { Stop(); }
  EchoApp(const EchoApp&) = delete;
  EchoApp& operator=(const EchoApp&) = delete;

  // May be called more than once: after the first join the thread is no longer joinable and the
  // call returns at once. The destructor relies on this when a test has already stopped the
  // application.
  void Stop() {
    if (!thread_.joinable()) return;
    // Set before the wake-up connection, so that run finds it true as soon as accept returns. In
    // the other order run could go back to a blocking accept and join would never return.
    stopping_ = true;
    // A connection of our own wakes the blocked accept.
    boost::system::error_code ec;
    tcp::socket wake(ioc_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    // Closed only after the join, so the acceptor is never closed while the other thread is using
    // it. From here on connections to the port are refused.
    acceptor_.close(ec);
  }

  unsigned short port = 0;
  std::atomic<int> served{0};

 private:
  void run() {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket sock(ioc_);
      acceptor_.accept(sock, ec);
      // The second check drops the connection made by Stop, which carries no request.
      if (ec || stopping_) return;
      answer(sock);
    }
  }
  void answer(tcp::socket& sock) {
    timeval limit{5, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(sock, buffer, req, ec);
    // A client that closes early or sends something unreadable gets no answer, and the loop goes
    // on with the next connection.
    if (ec) return;
    json::object headers;
    for (const auto& field : req) {
      std::string name(field.name_string());
      // Lower case lets the tests look up "x-korvel-peer" whatever spelling arrives. The cast to
      // unsigned char is needed because tolower is undefined for negative values.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers[name] = std::string(field.value());
    }
    json::object seen;
    seen["method"] = std::string(req.method_string());
    seen["target"] = std::string(req.target());
    seen["headers"] = std::move(headers);
    http::response<http::string_body> res(http::status::ok, 11);
    res.set(http::field::content_type, "application/json");
    // Marks a reply as coming from the application, so a test can tell it from a page that the
    // gateway made itself.
    res.set("X-App", "eco");
    // One request is answered per connection, so the client is told not to reuse it before the
    // socket is shut down.
    res.keep_alive(false);
    res.body() = json::serialize(seen);
    res.prepare_payload();
    http::write(sock, res, ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    ++served;
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

// Common ground of the tests: started_ holds the running nodes, StartNode and Stop keep it
// current, and Pump and the waiting in Connect work on it. A node started without StartNode would
// be left out of both.
class SitesTest : public ::testing::Test {
 protected:
  // A node is added only after a successful start, so the list never holds one that failed to come
  // up.
  bool StartNode(Korvel& k) {
    if (!k.Start()) return false;
    started_.push_back(&k);
    return true;
  }
  // from dials to, and both see each other.
  bool Connect(Korvel& from, Korvel& to) {
    json::object o;
    o["addr"] = to.DialAddr();
    // A 200 alone is not enough to go on, because requests through the mesh need both nodes to see
    // each other. The wait below checks both directions for up to 30 seconds.
    if (from.Post("/api/pares/conectar", o, 30s).status != 200) return false;
    return until([&] { return from.Sees(to) && to.Sees(from); }, 30s, started_);
  }
  // Sends SIGTERM and waits up to 20 seconds before the node leaves the list. Later calls to Pump
  // then skip it, while its id and port can still be read from the test's object.
  void Stop(Korvel& k) {
    k.proc->Signal(SIGTERM);
    k.proc->Wait(20s);
    std::erase(started_, &k);
  }
  void Pump() {
    for (auto* k : started_) k->Pump(std::chrono::milliseconds(1));
  }
  // The site goes in the Host, so it may be given short or in full: "huertas" becomes
  // "huertas.localhost:PORT" and "jardinera.korvel" becomes "jardinera.korvel.localhost:PORT". The
  // tests use both forms.
  Reply Browse(const Korvel& k, const std::string& site, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    Pump();
    auto r = browse(k.port, site + ".localhost:" + std::to_string(k.port), target, headers);
    Pump();
    return r;
  }
  Reply PublishJSON(const Korvel& k, const json::object& body) {
    Pump();
    auto r = k.Post("/api/webs", body, kPublishLimit);
    Pump();
    return r;
  }
  // Gives the site's entry in the list of that node, as a copy, since the reply it comes from ends
  // with the call. The result is empty when the name is not listed and also when the list could
  // not be read.
  std::optional<json::object> SiteEntry(const Korvel& k, const std::string& name) {
    auto r = k.Get("/api/webs");
    if (r.status != 200 || !r.body.is_object()) return std::nullopt;
    for (const auto& s : r.body.at("sites").as_array())
      if (s.at("name") == name.c_str()) return s.as_object();
    return std::nullopt;
  }

  // Plain pointers to objects that live in the test's body. Those are destroyed before the fixture
  // is, so a TearDown or destructor added here must not follow them.
  std::vector<Korvel*> started_;
};

// The field that accompanies the name tells the node what is published: "dir" for a folder here,
// "proxy" for an application in the next helper.
json::object folderSite(const std::string& name, const fs::path& dir) {
  json::object o;
  o["name"] = name;
  o["dir"] = dir.string();
  return o;
}

json::object proxySite(const std::string& name, const std::string& url) {
  json::object o;
  o["name"] = name;
  o["proxy"] = url;
  return o;
}

// A name and nothing else: enough to replicate a site or register a domain, but refused as a
// publication because it has no source.
json::object named(const std::string& name) {
  json::object o;
  o["name"] = name;
  return o;
}

// The order of the stages carries the meaning. Bea must look at both sites while Ana is up, must
// replicate only the first, and Carla must start after Ana has stopped. Otherwise a page could
// come from Ana when it should come from Bea.
TEST_F(SitesTest, AFolderPublishedOnOneNodeIsServedElsewhereAndOutlivesItsOwnerThroughAReplica) {
  Korvel ana{"ana"}, bea{"bea"}, carla{"carla"};
  ASSERT_TRUE(StartNode(ana)) << ana.Log();
  ASSERT_TRUE(StartNode(bea)) << bea.Log();
  ASSERT_TRUE(Connect(bea, ana)) << bea.LogTail(30);

  // The folder, with hidden things that must stay home.
  TempDir folder;
  // Here mime is the exact Content-Type expected from the gateway, charset included.
  struct File {
    std::string path, content, mime;
  };
  // datos.bin has to stay at index 4, because the ETag and Range checks below use files[4]. The
  // number of entries matters too: the log line checked below says 6.
  const std::vector<File> files = {
      {"index.html", "<h1>inicio</h1>", "text/html; charset=utf-8"},
      {"sub/index.html", "<h1>sub</h1>", "text/html; charset=utf-8"},
      {"about.html", "<h1>sobre</h1>", "text/html; charset=utf-8"},
      {"404.html", "<p>aquí no hay nada</p>", "text/html; charset=utf-8"},
      {"datos.bin", randomBytes(4096, 5), "application/octet-stream"},
      {"estilo.css", "body{color:red}", "text/css; charset=utf-8"},
  };
  // Adds up the visible files only. The hidden ones are written after the loop, so they count
  // neither here nor in files.size().
  std::int64_t total = 0;
  for (const auto& f : files) {
    writeFile(folder.path() / f.path, f.content);
    total += static_cast<std::int64_t>(f.content.size());
  }
  // Three kinds of hidden entry: a file with a plain name inside a hidden folder, a hidden file at
  // the root and one inside a visible folder. Each is requested further down and has to be
  // missing.
  writeFile(folder.path() / ".git" / "config", "secreto del repositorio");
  writeFile(folder.path() / ".oculto", "secreto");
  writeFile(folder.path() / "sub" / ".oculto.html", "secreto");

  auto made = PublishJSON(ana, folderSite("jardinera", folder.path()));
  ASSERT_EQ(made.status, 201u) << describe(made) << ana.LogTail(20);
  EXPECT_EQ(made.body.at("url"), ("http://jardinera.korvel.localhost:" + std::to_string(ana.port) + "/").c_str());
  EXPECT_EQ(made.body.at("record").at("kind"), "web");
  // A reference into made, which therefore has to stay alive and unchanged until the manifest is
  // compared with Bea's replica.
  const auto& site = made.body.at("site").as_object();
  // Nine files are in the folder and six are expected, since the three hidden ones are left out.
  EXPECT_EQ(site.at("files"), static_cast<std::int64_t>(files.size())) << made.text;
  EXPECT_EQ(site.at("size"), total);
  EXPECT_EQ(site.at("local"), true);
  EXPECT_EQ(site.at("pinned"), true);
  EXPECT_EQ(site.at("source"), fs::absolute(folder.path()).string().c_str());
  // The name record points at the manifest, and the replica check below compares that same value
  // on Bea.
  EXPECT_EQ(made.body.at("record").at("target"), site.at("manifest"));
  EXPECT_TRUE(ana.proc->WaitForErr("[webs] publicada jardinera.korvel (6 archivos, ", 5s)) << ana.LogTail(10);

  // Bea's gateway serves every file of it, fetched from Ana.
  const std::string host = "jardinera.korvel";
  for (const auto& f : files) {
    // Left out because it serves as the error page, which is checked with the missing paths below.
    if (f.path == "404.html") continue;
    // Index pages are asked for by their folder: "index.html" becomes "/", "sub/index.html"
    // becomes "/sub/", and "estilo.css" becomes "/estilo.css".
    const std::string target = f.path == "index.html" ? "/" : f.path == "sub/index.html" ? "/sub/" : "/" + f.path;
    auto r = Browse(bea, host, target);
    SCOPED_TRACE(target);
    ASSERT_EQ(r.status, 200u) << describe(r) << bea.LogTail(20);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 4096 binary bytes into the
    // test's output.
    EXPECT_TRUE(r.text == f.content);
    EXPECT_EQ(header(r, "Content-Type"), f.mime);
    // The tag is the quoted SHA-256 of the content, so it does not depend on which node serves the
    // file. Carla's copies are held to the same value at the end.
    EXPECT_EQ(header(r, "ETag"), "\"" + sha256Hex(f.content) + "\"");
    EXPECT_EQ(header(r, "Cache-Control"), "public, max-age=60");
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    // Names the node that owns the site, not the gateway that was asked.
    EXPECT_EQ(header(r, "X-Korvel-Host"), ana.id);
  }
  const std::string binTag = "\"" + sha256Hex(files[4].content) + "\"";
  auto unchanged = Browse(bea, host, "/datos.bin", {{"If-None-Match", binTag}});
  EXPECT_EQ(unchanged.status, 304u) << describe(unchanged);
  EXPECT_TRUE(unchanged.text.empty());
  // Both ends of a range are included, so bytes 100 to 199 are 100 bytes, the same as substr(100,
  // 100).
  auto part = Browse(bea, host, "/datos.bin", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206u) << describe(part);
  EXPECT_TRUE(part.text == files[4].content.substr(100, 100));

  // Folders, pages without extension, and what is not there.
  auto moved = Browse(bea, host, "/sub");
  // Without the final slash the browser would resolve relative links in sub/index.html against the
  // root, so the gateway redirects instead of serving the page there.
  EXPECT_EQ(moved.status, 301u) << describe(moved);
  EXPECT_EQ(header(moved, "Location"), "/sub/");
  EXPECT_EQ(Browse(bea, host, "/about").text, "<h1>sobre</h1>");
  // Besides an unknown path and the hidden files, two targets climb out of the site with encoded
  // dots and slashes. All of them must get the site's own 404.html, with status 404 and not 200.
  for (const std::string target : {"/no/existe", "/.git/config", "/.oculto", "/sub/.oculto.html",
                                   "/..%2f..%2fnodo.lock", "/%2e%2e/%2e%2e/webs.json"}) {
    auto missing = Browse(bea, host, target);
    SCOPED_TRACE(target);
    EXPECT_EQ(missing.status, 404u) << describe(missing);
    EXPECT_EQ(missing.text, "<p>aquí no hay nada</p>");
    EXPECT_EQ(header(missing, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(missing, "X-Korvel-Host"), ana.id);
  }
  // The same site under the portal's own address, by path.
  auto byPath = browse(bea.port, "127.0.0.1:" + std::to_string(bea.port), "/korvel/jardinera/about");
  EXPECT_EQ(byPath.status, 200u) << describe(byPath);
  EXPECT_EQ(byPath.text, "<h1>sobre</h1>");
  // Under this address the pages share the portal's origin, so a content policy has to be present.
  // Its exact text is left open.
  EXPECT_NE(header(byPath, "Content-Security-Policy"), "");
  auto bare = browse(bea.port, "127.0.0.1:" + std::to_string(bea.port), "/korvel/jardinera");
  EXPECT_EQ(bare.status, 301u);
  EXPECT_EQ(header(bare, "Location"), "/korvel/jardinera/");

  // A second site of Ana's that Bea only glances at: she keeps its front page
  // and nothing else.
  TempDir other;
  writeFile(other.path() / "index.html", "<h1>huerto</h1>");
  writeFile(other.path() / "otra.html", "<h1>otra</h1>");
  ASSERT_EQ(PublishJSON(ana, folderSite("huertas", other.path())).status, 201u);
  // Asks only for the front page. otra.html must not be requested before Ana stops, because the
  // offline check below depends on Bea not having it.
  EXPECT_EQ(Browse(bea, "huertas", "/").text, "<h1>huerto</h1>");
  // Looking at a site is enough to list it on Bea, but as neither hers nor pinned.
  auto cached = SiteEntry(bea, "huertas");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->at("local"), false);
  EXPECT_EQ(cached->at("pinned"), false);

  // Bea replicates the first site.
  auto pinned = bea.Post("/api/webs/replicar", named("jardinera"), kPublishLimit);
  ASSERT_EQ(pinned.status, 200u) << describe(pinned) << bea.LogTail(20);
  EXPECT_EQ(pinned.body.at("pinned"), true);
  EXPECT_EQ(pinned.body.at("local"), false);
  EXPECT_EQ(pinned.body.at("manifest"), site.at("manifest"));
  // All six files are counted, including 404.html, which Bea had not been asked for by name.
  EXPECT_EQ(pinned.body.at("files"), static_cast<std::int64_t>(files.size()));
  auto notFound = bea.Post("/api/webs/replicar", named("nadiesabe"), kPublishLimit);
  EXPECT_EQ(notFound.status, 502u) << describe(notFound);

  Stop(ana);

  // What Bea never fetched is gone with Ana: the offline page, fast.
  for (const std::string language : {"ca-ES,ca;q=0.9", "en-US,en;q=0.8"}) {
    const auto started = std::chrono::steady_clock::now();
    auto offline = Browse(bea, "huertas", "/otra.html", {{"Accept-Language", language}});
    expectOffline(offline, language, ana.id);
    EXPECT_NE(offline.text.find("huertas.korvel"), std::string::npos);
    // The bound is half of kBrowseLimit, so a gateway that only gives up when the client does
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  }
  EXPECT_EQ(Browse(bea, "huertas", "/").text, "<h1>huerto</h1>") << "what she saw is still here";

  // Carla never met Ana: she opens the replica through Bea.
  ASSERT_TRUE(StartNode(carla)) << carla.Log();
  ASSERT_TRUE(Connect(carla, bea)) << carla.LogTail(30);
  for (const auto& f : files) {
    // Every file is asked for by its literal path this time. So "/index.html" answers directly,
    // and "/404.html" comes with status 200 because it is requested as a page of its own.
    auto r = Browse(carla, host, "/" + f.path);
    SCOPED_TRACE(f.path);
    ASSERT_EQ(r.status, 200u) << describe(r) << carla.LogTail(20);
    EXPECT_TRUE(r.text == f.content);
    EXPECT_EQ(header(r, "ETag"), "\"" + sha256Hex(f.content) + "\"");
    // The bytes come from Bea's replica, yet the header still names Ana as the owner.
    EXPECT_EQ(header(r, "X-Korvel-Host"), ana.id);
  }
  // Shows that Ana played no part: Carla either has no row for her or has one that is not
  // connected.
  EXPECT_FALSE(carla.Row(ana.id) && carla.Row(ana.id)->at("connected") == true);
}

TEST_F(SitesTest, ALocalApplicationIsReachedDirectlyAndThroughTheMeshWithoutTheBrowsersCredentials) {
  Korvel ana{"ana"}, bea{"bea"};
  // Created before any node starts, so the flag that keeps its socket out of child processes is
  // already set when they are launched.
  EchoApp app;
  ASSERT_TRUE(StartNode(ana)) << ana.Log();
  ASSERT_TRUE(StartNode(bea)) << bea.Log();
  ASSERT_TRUE(Connect(bea, ana)) << bea.LogTail(30);

  // Another scheme, no scheme and no host. All three get the same message.
  for (const std::string target : {"ftp://127.0.0.1:8080/", "127.0.0.1:8080", "http://"}) {
    auto bad = PublishJSON(ana, proxySite("tallerapp", target));
    EXPECT_EQ(bad.status, 400u) << target << ": " << describe(bad);
    EXPECT_EQ(errorOf(bad), "destino inválido: usa http://127.0.0.1:PUERTO") << target;
  }
  // The base path is part of what is published: a request for "/x/y?q=1" has to reach the
  // application as "/base/x/y?q=1".
  const std::string appURL = "http://127.0.0.1:" + std::to_string(app.port) + "/base";
  auto made = PublishJSON(ana, proxySite("tallerapp", appURL));
  ASSERT_EQ(made.status, 201u) << describe(made) << ana.LogTail(20);
  EXPECT_EQ(made.body.at("site").at("kind"), "proxy");
  EXPECT_EQ(made.body.at("site").at("proxy"), appURL.c_str());
  EXPECT_EQ(made.body.at("record").at("kind"), "proxy");
  // The public record leaves its target empty, while the site entry that Ana returns to her own
  // portal shows the full address.
  EXPECT_EQ(made.body.at("record").at("target"), "");
  EXPECT_EQ(json::serialize(made.body.at("record")).find(std::to_string(app.port)), std::string::npos)
      << "the application's address never leaves the node: " << made.text;

  const std::string appHost = "127.0.0.1:" + std::to_string(app.port);
  // What a browser might send along: two credentials that must not reach the application, and a
  // peer header that claims an identity and has to be replaced by the real one.
  const std::vector<std::pair<std::string, std::string>> browser = {
      {"Cookie", "sesion=secreta"}, {"Authorization", "Basic YW5hOmNsYXZl"}, {"X-Korvel-Peer", "suplantado"}};
  // A reply that is not JSON gives an empty object. Reading "target" from it then yields null, so
  // the comparison fails with a message instead of throwing.
  auto seenBy = [](const Reply& r) { return r.body.is_object() ? r.body.as_object() : json::object(); };

  // Through Bea: the request travels to Ana, who hands it to the application
  // under its base path, as for a visitor on Ana's own gateway: a viewer
  // reaches nothing of that server outside the configured address.
  auto far = Browse(bea, "tallerapp", "/x/y?q=1", browser);
  ASSERT_EQ(far.status, 200u) << describe(far) << bea.LogTail(20) << ana.LogTail(20);
  EXPECT_EQ(header(far, "X-App"), "eco");
  EXPECT_EQ(header(far, "X-Korvel-Host"), ana.id);
  auto seen = seenBy(far);
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["target"], "/base/x/y?q=1") << far.text;
  // Refers into seen, so it is valid only until seen is assigned again for the request on Ana's
  // own gateway.
  const auto& farHeaders = seen["headers"].as_object();
  // The forged value sent by the browser is gone, and the application sees the node the request
  // really came through.
  EXPECT_EQ(farHeaders.at("x-korvel-peer"), bea.id.c_str());
  EXPECT_EQ(farHeaders.at("host"), appHost.c_str());
  EXPECT_FALSE(farHeaders.contains("cookie")) << far.text;
  EXPECT_FALSE(farHeaders.contains("authorization")) << far.text;
  EXPECT_FALSE(farHeaders.contains("x-korvel-token")) << far.text;
  // Dot segments, encoded or not, are resolved before the base is put in front, and the root
  // cannot be passed. In "/a/../../b/" the first ".." removes "a", the second has nothing left to
  // remove, and "/b/" becomes "/base/b/" with its slash kept.
  for (const auto& [target, arrives] : std::vector<std::pair<std::string, std::string>>{
           {"/%2e%2e/%2E%2e/secreto", "/base/secreto"}, {"/a/../../b/", "/base/b/"}, {"/a/%2e%2E/%2e/c", "/base/c"}}) {
    auto r = Browse(bea, "tallerapp", target);
    EXPECT_EQ(seenBy(r)["target"], arrives.c_str()) << target << ": " << describe(r);
  }

  // On Ana's own gateway the application is called directly, under its base.
  auto near = Browse(ana, "tallerapp", "/x/y?q=1", browser);
  ASSERT_EQ(near.status, 200u) << describe(near) << ana.LogTail(20);
  EXPECT_EQ(header(near, "X-Korvel-Host"), ana.id);
  seen = seenBy(near);
  EXPECT_EQ(seen["target"], "/base/x/y?q=1") << near.text;
  EXPECT_EQ(seen["headers"].at("host"), appHost.c_str());
  EXPECT_EQ(seen["headers"].at("x-forwarded-for"), "127.0.0.1") << near.text;
  // The same rule on the owner's gateway: "/a/%2E%2E/%2e%2e/b" comes down to "/b" and arrives as
  // "/base/b".
  for (const auto& [target, arrives] : std::vector<std::pair<std::string, std::string>>{
           {"/%2e%2e/fuera", "/base/fuera"}, {"/../../fuera", "/base/fuera"}, {"/a/%2E%2E/%2e%2e/b", "/base/b"}}) {
    auto r = Browse(ana, "tallerapp", target);
    EXPECT_EQ(seenBy(r)["target"], arrives.c_str()) << target << ": " << describe(r);
  }

  // Bea knows the name but cannot replicate it nor give it up.
  auto pin = bea.Post("/api/webs/replicar", named("tallerapp"), kPublishLimit);
  EXPECT_EQ(pin.status, 502u) << describe(pin);
  EXPECT_EQ(errorOf(pin), "sólo se pueden replicar webs estáticas");
  http::request<http::string_body> drop(http::verb::delete_, "/api/dominios/tallerapp", 11);
  auto dropped = bea.Send(std::move(drop));
  EXPECT_EQ(dropped.status, 403u) << describe(dropped);
  EXPECT_EQ(errorOf(dropped), "sólo puedes crear buzones de dominios que posea este nodo");

  // The application stops: its node says so.
  app.Stop();
  auto down = Browse(bea, "tallerapp", "/x");
  // The offline page may carry a 502 too, so the text is what tells a stopped application from a
  // stopped node.
  EXPECT_EQ(down.status, 502u) << describe(down);
  EXPECT_EQ(down.text, "la app local no responde\n");

  // The node stops: the offline page, in the browser's language.
  Stop(ana);
  for (const std::string language : {"ca-ES,ca;q=0.9", "en-US,en;q=0.8"}) {
    const auto started = std::chrono::steady_clock::now();
    auto offline = Browse(bea, "tallerapp", "/x", {{"Accept-Language", language}});
    expectOffline(offline, language, ana.id);
    EXPECT_NE(offline.text.find("tallerapp.korvel"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  }
}

TEST_F(SitesTest, PublishingThroughThePortalUploadsWebDomainsAndRefusals) {
  Korvel ana{"ana"};
  ASSERT_TRUE(StartNode(ana)) << ana.Log();
  ZipMaker zips;

  // An archive of one folder is published as that folder's content.
  const std::string zipped = zips.Make({{"mi-web/", ""},
                                        {"mi-web/index.html", "<h1>del zip</h1>"},
                                        {"mi-web/css/a.css", "p{}"},
                                        {"mi-web/.DS_Store", "basura"}});
  ASSERT_FALSE(zipped.empty());
  auto made = uploadZip(ana, "paquetes", zipped);
  ASSERT_EQ(made.status, 201u) << describe(made) << ana.LogTail(20);
  EXPECT_EQ(made.body.at("site").at("source"), "zip");
  EXPECT_EQ(made.body.at("site").at("files"), 2);
  EXPECT_EQ(Browse(ana, "paquetes", "/").text, "<h1>del zip</h1>");
  auto css = Browse(ana, "paquetes", "/css/a.css");
  EXPECT_EQ(css.text, "p{}");
  EXPECT_EQ(header(css, "Content-Type"), "text/css; charset=utf-8");

  // Names that try to leave the site land inside it or are skipped.
  const std::string hostile = zips.Make({{"index.html", "raíz"},
                                         {"../evil.html", "fuera"},
                                         {"/abs/x.html", "absoluto"},
                                         {"sub\\win.html", "ventanas"},
                                         {".git/config", "secreto"},
                                         {"a/../../../b.html", "escalera"}});
  auto trapped = uploadZip(ana, "trampas", hostile);
  ASSERT_EQ(trapped.status, 201u) << describe(trapped) << ana.LogTail(20);
  EXPECT_EQ(trapped.body.at("site").at("files"), 5) << trapped.text;
  for (const auto& [target, content] : std::vector<std::pair<std::string, std::string>>{{"/evil.html", "fuera"},
                                                                                        {"/abs/x.html", "absoluto"},
                                                                                        {"/sub/win.html", "ventanas"},
                                                                                        {"/b.html", "escalera"}}) {
    auto r = Browse(ana, "trampas", target);
    EXPECT_EQ(r.status, 200u) << target << ": " << describe(r);
    EXPECT_EQ(r.text, content) << target;
  }
  auto hidden = Browse(ana, "trampas", "/.git/config");
  EXPECT_EQ(hidden.status, 404u);
  // This site has no 404.html of its own, so the gateway's built-in page is shown, unlike in the
  // first test.
  EXPECT_NE(hidden.text.find("Página no encontrada"), std::string::npos) << hidden.text;
  // Looks where the names would have landed if they had been followed: in the node's folder, in
  // the one above it and under the absolute path.
  for (const fs::path& place : {ana.dir.path(), ana.dir.path().parent_path(), fs::path("/abs")}) {
    EXPECT_FALSE(fs::exists(place / "evil.html")) << place;
    EXPECT_FALSE(fs::exists(place / "b.html")) << place;
  }
  EXPECT_FALSE(fs::exists("/abs/x.html"));

  // Archives that cannot be a site; none registers the name.
  struct Refused {
    std::string what;
    std::optional<std::string> zip;
    std::string error;  // exact, or the start when it ends in ": "
  };
  // With two top folders none is removed, so "a/index.html" is not at the root. An archive with
  // only hidden files counts as empty, because those are skipped before the index is looked for.
  const std::vector<Refused> refused = {
      {"no index", zips.Make({{"otra.html", "x"}}), "el sitio necesita un index.html en la raíz"},
      {"two top folders", zips.Make({{"a/index.html", "x"}, {"b/x.html", "y"}}),
       "el sitio necesita un index.html en la raíz"},
      {"only hidden files", zips.Make({{".index.html", "x"}}), "el sitio está vacío"},
      {"empty", zips.Make({}), "el sitio está vacío"},
      {"not a zip", std::string("esto no es un zip, sólo texto"), "zip no válido: "},
      {"no file part", std::nullopt, "falta el archivo .zip"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    // Make returns an empty string when Python fails. Stopping here keeps that from passing as a
    // refused archive.
    ASSERT_TRUE(!c.zip || !c.zip->empty());
    auto r = uploadZip(ana, "fallida", c.zip);
    EXPECT_EQ(r.status, 400u) << describe(r);
    if (c.error.ends_with(": ")) {
      // The rest of the message is the detail of the failure. Its wording is left open, but there
      // has to be some.
      EXPECT_TRUE(errorOf(r).starts_with(c.error) && errorOf(r).size() > c.error.size()) << describe(r);
    } else {
      EXPECT_EQ(errorOf(r), c.error);
    }
  }
  // The same name was used for all the refusals, so a single check covers them.
  EXPECT_FALSE(SiteEntry(ana, "fallida"));
  // The archive is the good one from above, so only the empty name can be the cause of the
  // refusal.
  auto badName = uploadZip(ana, "", zipped);
  EXPECT_EQ(badName.status, 400u) << describe(badName);

  // Neither a source nor an unknown one.
  auto nothing = PublishJSON(ana, named("sinorigen"));
  EXPECT_EQ(nothing.status, 400u);
  EXPECT_EQ(errorOf(nothing), "indica una carpeta, un .zip o una app local (proxy)");

  // A folder of this computer cannot be published from elsewhere: a request
  // that came through a forwarding proxy is not this computer's. Publishing
  // is an owner-only route, so the access check refuses it first.
  TempDir folder;
  // With an index.html the folder could be published as it is, which leaves the forwarding header
  // as the reason for the 403.
  writeFile(folder.path() / "index.html", "hola");
  http::request<http::string_body> fromLan(http::verb::post, "/api/webs", 11);
  fromLan.set(http::field::content_type, "application/json");
  fromLan.set("X-Forwarded-For", "192.168.1.10");
  fromLan.body() = json::serialize(folderSite("carpetas", folder.path()));
  auto lan = ana.Send(std::move(fromLan), kPublishLimit);
  EXPECT_EQ(lan.status, 403u) << describe(lan);
  EXPECT_EQ(errorOf(lan), "esto sólo se puede hacer desde el propio ordenador del nodo (http://127.0.0.1:" +
                              std::to_string(ana.port) + ")");
  EXPECT_FALSE(SiteEntry(ana, "carpetas"));

  // A web domain starts with the demonstration page; registering it again
  // keeps the page, edited or not.
  auto domain = ana.Post("/api/dominios", named("demostracion"), kPublishLimit);
  ASSERT_EQ(domain.status, 201u) << describe(domain) << ana.LogTail(20);
  const std::string url = std::string(domain.body.at("url").as_string());
  EXPECT_EQ(url, "http://demostracion.korvel.localhost:" + std::to_string(ana.port) + "/");
  EXPECT_EQ(domain.body.at("seq"), 1);
  EXPECT_EQ(domain.body.at("kind"), "web");
  EXPECT_EQ(domain.body.at("site").at("local"), true);
  auto demo = browse(ana.port, hostOfURL(url), "/");
  ASSERT_EQ(demo.status, 200u) << describe(demo);
  EXPECT_NE(demo.text.find("demostracion.korvel"), std::string::npos);
  // The template's placeholder must have been replaced by the domain's name before the page is
  // served.
  EXPECT_EQ(demo.text.find("{{DOMINIO}}"), std::string::npos);

  const fs::path page = ana.dir.path() / "sitios" / "demostracion" / "index.html";
  ASSERT_TRUE(fs::exists(page));
  // Appending leaves the demonstration page in place and adds a mark to it. If the second
  // registration wrote the page afresh, the mark would be lost and the last check of this step
  // would fail.
  std::ofstream(page, std::ios::app) << "<!-- editada por su dueña -->";
  auto again = ana.Post("/api/dominios", named("demostracion"), kPublishLimit);
  ASSERT_EQ(again.status, 201u) << describe(again);
  // The record is issued again and its sequence goes from 1 to 2, although the page is kept.
  EXPECT_EQ(again.body.at("seq"), 2);
  EXPECT_NE(browse(ana.port, hostOfURL(url), "/").text.find("editada por su dueña"), std::string::npos);

  http::request<http::string_body> drop(http::verb::delete_, "/api/dominios/demostracion", 11);
  auto dropped = ana.Send(std::move(drop));
  EXPECT_EQ(dropped.status, 200u) << describe(dropped);
  EXPECT_EQ(dropped.body, json::parse(R"({"ok":true})"));
  // Giving up the domain removes its site as well, and leaves the node's other sites alone.
  EXPECT_FALSE(SiteEntry(ana, "demostracion"));
  EXPECT_TRUE(SiteEntry(ana, "paquetes"));

  // Removing a site stops serving it; an unknown name is no error.
  for (const std::string name : {"paquetes", "nadiesabe"}) {
    http::request<http::string_body> del(http::verb::delete_, "/api/webs/" + name, 11);
    auto r = ana.Send(std::move(del));
    EXPECT_EQ(r.status, 200u) << name;
    EXPECT_EQ(r.body, json::parse(R"({"ok":true})"));
  }
  EXPECT_FALSE(SiteEntry(ana, "paquetes"));
  auto listed = ana.Get("/api/webs");
  // The port is sent as a JSON string, so a comparison with a number would fail.
  EXPECT_EQ(listed.body.at("gateway_port"), std::to_string(ana.port).c_str());
}

}  // namespace
}  // namespace korvel
