// The front door: listening, one coroutine per connection, the dispatch of
// every request and the panel files.
#include "portal/server.hpp"

#include "names/policy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <filesystem>

#include "names/policy.hpp"
#include "portal/connection.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

namespace korvel::portal {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Inline scripts are blocked, as script-src falls back to default-src, while inline styles are
// allowed. WebSocket connections may go to any host, and no page may frame the panel.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; connect-src 'self' ws: "
    "wss:; frame-ancestors 'none'";
constexpr std::string_view kHtmlTag = "<html lang=\"es\">";
constexpr auto kForceCloseWait = std::chrono::seconds(5);
// Handlers that outlived their connection (a download the node has not yet
// cancelled) get this long to let go of the portal's loops.
constexpr auto kLoopEndWait = std::chrono::seconds(2);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

struct ListenAddress {
  std::string host;
  std::string port;
};

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:8080" gives host
// "::1" and port "8080". Without a colon the whole text is the host and the port is "0", which
// lets the system choose; ":8080" gives an empty host.
ListenAddress splitListenAddress(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {std::string(addr), "0"};
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, std::string(addr.substr(colon + 1))};
}

Result<tcp::endpoint> resolveListen(asio::io_context& ioc, std::string_view addr) {
  ListenAddress a = splitListenAddress(addr);
  // An empty host means every interface; ListenAndServe turns v6_only off so that "::" takes IPv4
  // clients too.
  if (a.host.empty()) a.host = "::";
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(a.host, a.port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return Fail(fmt::format("listen tcp {}: {}", addr, ec ? ec.message() : "sin dirección"));
  // Prefer IPv4 for names such as localhost, as a browser typing 127.0.0.1 expects.
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) return r.endpoint();
  return results.begin()->endpoint();
}

// Cleans a panel path lexically ("a/../b" is "b"); the result never leaves the tree.
std::string cleanPanelPath(std::string_view path) {
  // The leading slash makes the path absolute, and normalising an absolute path drops any ".."
  // that would climb above its root.
  std::string cleaned = std::filesystem::path("/" + std::string(path)).lexically_normal().generic_string();
  while (cleaned.starts_with("/..")) cleaned.erase(0, 3);
  // Panel files are looked up without the leading slash: "/assets/app.js" becomes "assets/app.js",
  // and "/" becomes empty, which serveUI reads as index.html.
  if (cleaned.starts_with('/')) cleaned.erase(0, 1);
  return cleaned;
}

}  // namespace

std::string displayAddr(std::string_view addr) {
  if (addr.starts_with("0.0.0.0:")) return "127.0.0.1:" + std::string(addr.substr(8));
  return std::string(addr);
}

Server::Server(node::Node& n, std::optional<UIFiles> ui, ServerOptions opts, SiteHooks hooks)
    : n_(n),
      ui_(std::move(ui)),
      opts_(std::move(opts)),
      hooks_(std::move(hooks)),
      acceptStrand_(asio::make_strand(n.IO())),
      loops_(opts_.loops != 0 ? opts_.loops : DefaultLoopCount()) {
  // The defaults come in pairs, filled in only when both hooks of a pair are empty. A caller who
  // gives just one leaves the other empty.
  if (!hooks_.SiteFromHost && !hooks_.ServeSite) {
    auto gateway = gatewayHooks();
    hooks_.SiteFromHost = std::move(gateway.SiteFromHost);
    hooks_.ServeSite = std::move(gateway.ServeSite);
  }
  if (!hooks_.handleProxyRequest && !hooks_.servePAC) {
    hooks_.handleProxyRequest = [this](Request& req) { return handleProxyRequest(req); };
    hooks_.servePAC = [this](const Request& req) { return servePACScript(req); };
  }
  routes();
}

// With no grace, connections still open are soon told to stop by force. The loops stop only
// afterwards, because the connections need them to finish.
Server::~Server() {
  Shutdown(std::chrono::milliseconds(0));
  loops_.Stop(kLoopEndWait);
}

std::unique_ptr<Server> NewServer(node::Node& n, std::optional<UIFiles> ui, ServerOptions opts, SiteHooks hooks) {
  return std::make_unique<Server>(n, std::move(ui), std::move(opts), std::move(hooks));
}

Result<void> Server::ListenAndServe() {
  const std::string& addr = n_.cfg().HTTPAddr;
  auto endpoint = resolveListen(n_.IO(), addr);
  if (!endpoint) return std::unexpected(endpoint.error());
  tcp::acceptor acceptor(acceptStrand_);
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && endpoint->address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: {}", addr, ec.message()));
  port_ = acceptor.local_endpoint().port();

  // With port 0 the system chose one: show that one.
  std::string shown = displayAddr(addr);
  if (portOf(addr) == "0") shown = shown.substr(0, shown.rfind(':') + 1) + std::to_string(port_);
  util::Log("Portal y API en http://{}/  ·  pasarela: http://NOMBRE.localhost:{}/ (p. ej. casa.korvel.localhost o "
            "midominio.quintra.localhost)",
            shown, port_);

  {
    // accepting_ is set before the loop is spawned, so a Shutdown that comes in between waits for
    // the loop to end. Shutdown reads both fields under this lock.
    std::lock_guard lock(connsMu_);
    acceptor_.emplace(std::move(acceptor));
    accepting_ = true;
  }
  asio::co_spawn(acceptStrand_, acceptLoop(), asio::detached);
  return {};
}

// Runs on acceptStrand_, as does the close posted by Shutdown, so the two never use the acceptor
// at the same time. The inner block destroys the timer before accepting_ is cleared: from then on
// Shutdown may return and the server be destroyed.
asio::awaitable<void> Server::acceptLoop() {
  {
    asio::steady_timer pause(acceptStrand_);
    while (!shuttingDown_) {
      auto [ec, socket] =
          co_await acceptor_->async_accept(loops_.Next(), asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor in Shutdown ends the pending accept with operation_aborted; the flag
      // covers an accept that finished just before.
      if (ec == asio::error::operation_aborted || shuttingDown_) break;
      if (ec) {
        // Out of descriptors or similar: wait a moment instead of spinning.
        util::Log("servidor HTTP: {}", ec.message());
        pause.expires_after(kAcceptRetryDelay);
        auto [waitEc] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)waitEc;
        continue;
      }
      auto conn = std::make_shared<Connection>(*this, std::move(socket));
      {
        std::lock_guard lock(connsMu_);
        // Checked under the lock that Shutdown holds while it goes through conns_: a connection is
        // either in the set and gets stopped, or is dropped here.
        if (shutDown_) break;
        conns_.insert(conn);
      }
      conn->Start();
    }
  }
  // Nothing of this frame may touch the server after this point.
  std::lock_guard lock(connsMu_);
  accepting_ = false;
  connsDone_.notify_all();
}

void Server::connectionEnded(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(connsMu_);
  conns_.erase(c);
  if (conns_.empty()) connsDone_.notify_all();
}

// Works in two rounds: a soft stop with the grace period, then a forced one with kForceCloseWait,
// after which it returns even if connections remain. Both waits release connsMu_, which
// connectionEnded and the end of acceptLoop need to report back. A second call returns at once
// without waiting. The accept loop ends on the node's executor, so blocking a node thread here
// could hold up the very work being waited for.
void Server::Shutdown(std::chrono::milliseconds grace) {
  std::unique_lock lock(connsMu_);
  if (shutDown_) return;
  shutDown_ = true;
  shuttingDown_ = true;
  if (acceptor_) asio::post(acceptStrand_, [this] {
      boost::system::error_code ec;
      acceptor_->close(ec);
    });
  // Stop runs with connsMu_ held, so it must not call connectionEnded directly: the mutex is not
  // recursive.
  for (const auto& c : conns_) c->Stop(false);
  auto done = [this] { return conns_.empty() && !accepting_; };
  if (!connsDone_.wait_for(lock, grace, done)) {
    for (const auto& c : conns_) c->Stop(true);
    connsDone_.wait_for(lock, kForceCloseWait, done);
  }
}

std::string Server::portalPort() const {
  std::string port = portOf(n_.cfg().HTTPAddr);
  // With port 0 the system chose one: name that one.
  return port == "0" && port_ != 0 ? std::to_string(port_) : port;
}

bool Server::isCustomMeshName(std::string_view host) const {
  return names::IsCustomMeshName(host);
}

std::optional<std::string> Server::siteFromHost(std::string_view host) const {
  if (!hooks_.SiteFromHost) return std::nullopt;
  return hooks_.SiteFromHost(host);
}

// Checks the name the browser asked for, not where it connected from. A page whose own domain
// resolves to this machine still sends that domain as Host, and is refused unless the name passes
// one of these tests. PublicHTTP turns the check off.
bool Server::allowedHost(const Request& req) const {
  if (n_.cfg().PublicHTTP) return true;
  std::string h = hostOnly(req.Header("Host"));
  return h == "localhost" || h.ends_with(".localhost") || h.ends_with(".korvel") || isCustomMeshName(h) ||
         isLoopbackName(h);
}

// Narrower than allowedHost: past the loopback names, hosts under .localhost and site hosts are
// refused even with PublicHTTP, so a page served at casa.korvel.localhost cannot use the API on
// its own origin. Other hosts need PublicHTTP.
bool Server::apiHostOK(const Request& req) const {
  std::string h = hostOnly(req.Header("Host"));
  if (isLoopbackName(h)) return true;
  if (h.ends_with(".localhost") || siteFromHost(req.Header("Host"))) return false;
  return n_.cfg().PublicHTTP;
}

// Serves sites by path: "/korvel/casa/a/b.html" asks for name "casa" and path "a/b.html". These
// pages share the panel's origin, so the panel credentials are stripped before the hook sees the
// request and the answer passes through sandboxHeaders.
asio::awaitable<Response> Server::servePathGateway(Request& req) {
  stripPanelCreds(req);
  std::string rest = req.path.substr(std::string_view("/korvel/").size());
  auto slash = rest.find('/');
  Response res;
  if (slash == std::string::npos) {
    // "/korvel/casa" is sent to "/korvel/casa/"; without the slash the browser would resolve
    // relative links against "/korvel/" and lose the site name.
    res.msg.result(http::status::moved_permanently);
    res.msg.set(http::field::location, "/korvel/" + rest + "/");
  } else if (hooks_.ServeSite) {
    std::string name = rest.substr(0, slash);
    std::string path = rest.substr(slash + 1);
    res = co_await hooks_.ServeSite(req, std::move(name), std::move(path));
  } else {
    res = plainText(404, "Dominio no encontrado");
  }
  sandboxHeaders(res);
  co_return res;
}

void Server::handleStreaming(const std::string& pattern, Handler h, std::uint64_t maxBodyBytes, Guard guard) {
  mux_.AddStreaming(pattern, auth(pattern, std::move(h), guard), maxBodyBytes);
}

// Works from the header alone and has to repeat the routing of ServeHTTP: a change to the order or
// prefixes there belongs here too.
std::optional<std::uint64_t> Server::streamingLimit(const Request& req) const {
  // Only a request that ServeHTTP hands to the route table: proxy requests
  // (absolute targets, CONNECT) and sites get their bodies whole.
  std::string_view target(req.msg.target().data(), req.msg.target().size());
  if (!target.starts_with('/') || req.msg.method() == http::verb::connect) return std::nullopt;
  if (!req.path.starts_with("/api/") && !req.path.starts_with("/v1/")) return std::nullopt;
  if (siteFromHost(req.Header("Host"))) return std::nullopt;
  return mux_.StreamingLimit(req.Method(), req.path);
}

// The order of the checks matters. Proxy requests go first, as their Host names the destination
// and could fail allowedHost. Sites found by host come before the path prefixes, so such a site
// can have its own /api/ or /korvel/ pages. What no branch takes goes to the panel.
asio::awaitable<Response> Server::ServeHTTP(Request& req) {
  if (hooks_.handleProxyRequest) {
    std::optional<Response> taken = co_await hooks_.handleProxyRequest(req);
    if (taken) co_return std::move(*taken);
  }
  if (!allowedHost(req)) co_return plainText(403, "host no permitido");
  if (auto site = siteFromHost(req.Header("Host")); site && hooks_.ServeSite) {
    stripPanelCreds(req);
    std::string path = req.path;
    co_return co_await hooks_.ServeSite(req, *site, path);
  }
  if (req.path.starts_with("/korvel/")) co_return co_await servePathGateway(req);
  if (req.path == "/proxy.pac") {
    if (hooks_.servePAC) co_return hooks_.servePAC(req);
    co_return plainText(404, "404 page not found");
  }
  if (req.path.starts_with("/api/") || req.path.starts_with("/v1/")) {
    Response res;
    if (!apiHostOK(req)) {
      res = fail(403, "la API del nodo sólo responde en http://127.0.0.1:" + portalPort());
    } else if (foreignOrigin(req)) {
      res = fail(403, "origen no permitido");
    } else {
      // A streamed body past its route's limit fails the handler's reads;
      // the handler answers it like any bad body.
      res = co_await mux_.Serve(req);
    }
    // A hijacked response goes back as it is, without the headers added below.
    if (res.hijacked) co_return res;
    if (res.msg.find(http::field::cache_control) == res.msg.end()) res.msg.set(http::field::cache_control, "no-store");
    res.msg.set("X-Content-Type-Options", "nosniff");
    co_return res;
  }
  co_return serveUI(req);
}

Response Server::serveUI(const Request& req) const {
  if (!ui_) return plainText(404, "interfaz no incluida");
  std::string name = cleanPanelPath(req.path);
  // An unknown path gives index.html with status 200, not a 404; a missing script or image does
  // too.
  if (name.empty() || !ui_->Find(name)) name = "index.html";
  Response res;
  auto data = ui_->Find(name);
  if (name == "index.html" && data) {
    std::string page(*data);
    // The theme is written into the page on each request, so the page is sent with no-store and
    // without an ETag. If kHtmlTag does not match the page byte for byte, the page goes out
    // without a theme.
    if (auto at = page.find(kHtmlTag); at != std::string::npos)
      page.replace(at, kHtmlTag.size(), fmt::format("<html lang=\"es\" data-theme=\"{}\">", n_.UITheme()));
    res.msg.result(http::status::ok);
    res.msg.set(http::field::content_type, "text/html; charset=utf-8");
    res.msg.set(http::field::cache_control, "no-store");
    res.msg.body() = std::move(page);
  } else if (data) {
    res = serveFile(req, name, *data, ui_->ETag(name));
  } else {
    res = plainText(404, "404 page not found");
  }
  res.msg.set(http::field::x_frame_options, "DENY");
  res.msg.set("Content-Security-Policy", kContentSecurityPolicy);
  return res;
}

}  // namespace korvel::portal
