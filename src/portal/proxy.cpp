// The browser proxy: the auto-config script, absolute-form requests and
// CONNECT tunnels.
#include "portal/proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "names/policy.hpp"
#include "names/service.hpp"
#include "portal/server.hpp"
#include "sites/http_relay.hpp"
#include "sites/pages.hpp"
#include "util/strings.hpp"

namespace korvel::portal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Given to the name lookup and used again for a tunnel's connect, so the two waits can add up.
constexpr auto kDialLimit = 10s;
// A page or a download through the direct path; long, but not endless.
constexpr auto kDirectLimit = std::chrono::minutes(30);
// Each direction of a tunnel allocates its own buffer of this size, so an open tunnel holds two.
constexpr std::size_t kPipeChunk = 64 * 1024;

// "|a|b|c|", or "|" for none.
std::string barList(const std::vector<std::string>& items) {
  // The bars on both sides let the script look for "|co|" without hitting "|com|".
  std::string out = "|";
  for (const auto& i : items) {
    out += i;
    out += '|';
  }
  return out;
}

// Only what the script's own name pattern could ever match goes in: the
// list is a string literal, and a learned name is text from elsewhere.
bool plainName(std::string_view s) {
  // Quotes, backslashes, line breaks and bars are refused, as they could end the script's string
  // or split a list entry. Upper case is refused too, because the script lower-cases the host
  // before it searches.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

// Gives the lower-case host without brackets: "[::1]:80" becomes "::1" and "Example.com:80"
// becomes "example.com". A bare "::1" comes back whole, and so does a bracketed text that is never
// closed.
std::string hostWithoutPort(std::string_view host) {
  std::string h = util::ToLowerASCII(util::TrimSpace(host));
  if (h.starts_with('[')) {
    auto close = h.find(']');
    return close == std::string::npos ? h : h.substr(1, close - 1);
  }
  // One colon: a port. More: a bare IPv6 address.
  if (std::count(h.begin(), h.end(), ':') == 1) h = h.substr(0, h.find(':'));
  return h;
}

// Accepts address literals only; no name is looked up here.
std::optional<asio::ip::address> ipOf(std::string_view host) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

bool loopsBack(const asio::ip::address& a) {
  if (isLoopbackAddress(a)) return true;
  if (a.is_unspecified()) return true;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    auto v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return v4.is_loopback() || v4.is_unspecified();
  }
  return false;
}

// One such address is enough to refuse the whole result, since a connect may try the endpoints one
// after the other.
bool anyLoopsBack(const tcp::resolver::results_type& r) {
  return std::any_of(r.begin(), r.end(), [](const auto& e) { return loopsBack(e.endpoint().address()); });
}

Response proxyFail(unsigned status, std::string_view text) { return plainText(status, text); }

// One direction of a tunnel: everything from `from` to `to`, then the
// write side of `to` is closed so the other end sees the end of data.
asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to, std::string first) {
  // These bytes were received before the tunnel began, so they must go out ahead of anything read
  // now.
  if (!first.empty()) {
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
  std::vector<char> buf(kPipeChunk);
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Data is forwarded before the read's error is examined, so bytes that arrive together with an
    // error are not dropped.
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      (void)w;
      if (wec) break;
    }
    if (rec) break;
  }
  boost::system::error_code ec;
  // Only the sending side is closed: the opposite direction may still be carrying an answer, for
  // example after a client has finished its request.
  to.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

std::string PACScript(std::string_view proxy, const std::vector<std::string>& known) {
  // The fixed lists are the same for every script: built once.
  static const std::string iana = [] {
    std::vector<std::string> tlds;
    // Lower case is needed because the script compares these entries with a lower-cased host.
    for (const auto& t : names::IANATLDs()) tlds.push_back(util::ToLowerASCII(t));
    return barList(tlds);
  }();
  static const std::string reserved = barList(names::ReservedTLDs());
  std::vector<std::string> learned;
  for (const auto& n : known) {
    if (plainName(n)) learned.push_back(n);
  }
  std::string s;
  // Only an estimate to spare reallocations; a longer script still fits.
  s.reserve(iana.size() + reserved.size() + 2048 + 32 * learned.size());
  s += "// Korvel · proxy automático (PAC). Lista IANA: " + std::string(names::IANAVersion()) + "\n";
  s += "// Sólo los dominios de la malla pasan por Korvel; todo lo demás va DIRECT.\n";
  // The browser tries the entries in order, so it goes direct when the proxy does not answer. The
  // address is placed in the string unescaped and must hold no quote or backslash.
  s += "var KORVEL_PROXY = \"PROXY " + std::string(proxy) + "; DIRECT\";\n";
  s += "var KORVEL_IANA = \"" + iana + "\";\n";
  s += "var KORVEL_RESERVED = \"" + reserved + "\";\n";
  s += "var KORVEL_KNOWN = \"" + barList(learned) + "\";\n";
  // FindProxyForURL drops a trailing dot and sends single labels, IPv6 and numeric hosts direct.
  // Under ".localhost" the rest must itself be a dotted mesh name: "a.b.localhost" is judged as
  // "a.b", while "shop.localhost" goes direct. korvelName checks the known list before the
  // top-level domain, so a learned name reaches the proxy even under a domain on the IANA list.
  s += R"JS(
function korvelTLD(t) {
  if (t === "korvel") return true;
  if (t.length < 2 || t.length > 63) return false;
  if (KORVEL_IANA.indexOf("|" + t + "|") >= 0) return false;
  if (KORVEL_RESERVED.indexOf("|" + t + "|") >= 0) return false;
  return true;
}

function korvelName(h) {
  if (!/^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$/.test(h)) return false;
  if (KORVEL_KNOWN.indexOf("|" + h + "|") >= 0) return true;
  return korvelTLD(h.substring(h.lastIndexOf(".") + 1));
}

function FindProxyForURL(url, host) {
  var h = (host || "").toLowerCase();
  if (h.charAt(h.length - 1) === ".") h = h.substring(0, h.length - 1);
  if (h.indexOf(".") < 0 || h.indexOf(":") >= 0 || /^[0-9.]+$/.test(h)) return "DIRECT";
  if (h.length > 11 && h.substring(h.length - 10) === ".localhost") {
    var base = h.substring(0, h.length - 10);
    if (base.indexOf(".", 1) > 0 && korvelName(base)) return KORVEL_PROXY;
    return "DIRECT";
  }
  return korvelName(h) ? KORVEL_PROXY : "DIRECT";
}
)JS";
  return s;
}

// Address literals and "localhost" are ruled out first. Names under ".korvel" and ".localhost"
// must then yield a site, and the remaining ones are left to the custom-name policy.
bool isMeshHost(std::string_view host) {
  std::string h = util::ToLowerASCII(util::TrimSpace(host));
  if (h.ends_with('.')) h.pop_back();
  h = hostWithoutPort(h);
  // The final dot may stand before a port, as in "shop.korvel.:80", and shows up only once the
  // port is gone.
  if (h.ends_with('.')) h.pop_back();
  if (h.empty() || h == "localhost") return false;
  if (ipOf(h)) return false;
  if (h.ends_with(".korvel") || h.ends_with(".localhost")) return sites::SiteFromHost(h).has_value();
  return names::IsCustomMeshName(h);
}

// Judges the text alone, without resolving it. A name whose DNS record points at this computer
// passes here, which is why the proxy paths also look at the resolved addresses.
bool isSelfHost(std::string_view host) {
  std::string h = hostWithoutPort(host);
  if (h.ends_with('.')) h.pop_back();
  if (h == "localhost") return true;
  auto a = ipOf(h);
  return a && loopsBack(*a);
}

bool loopbackClient(const Request& req) {
  // With one of these headers the loopback address may belong to a local relay and not to the real
  // client. Presence alone counts, even with an empty value.
  for (std::string_view h : {"X-Forwarded-For", "Forwarded", "X-Real-IP"}) {
    if (req.HasHeader(h)) return false;
  }
  return isLoopback(req);
}

std::vector<std::string> Server::pacKnownNames() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const names::Entry& e) {
    // Entries without a record have no name to offer.
    if (!e.record) return;
    const std::string& name = e.record->Name;
    if (name.find('.') == std::string::npos) return;  // under "korvel": the TLD rule covers it
    std::string shown = names::DisplayFQDN(name);
    // Duplicates are detected on the displayed form, so a name found in both Mine and All is
    // listed once.
    if (seen.contains(shown) || !names::IsCustomMeshName(shown)) return;
    seen.insert(shown);
    out.push_back(std::move(shown));
  };
  auto& store = n_.Names().store();
  // Own names go in first, so when the cap is reached it is names from All that are left out.
  for (const auto& e : store.Mine()) add(e);
  for (const auto& e : store.All()) {
    if (out.size() >= kMaxPACNames) break;
    add(e);
  }
  // Sorting makes the script's text independent of the order in which the store returns its
  // entries.
  std::sort(out.begin(), out.end());
  return out;
}

std::string Server::proxyAddress() const {
  // Until port_ is set, 7777 stands in for it.
  std::string port = std::to_string(port_ != 0 ? port_ : 7777);
  std::string listen = n_.cfg().HTTPAddr;
  // The last colon separates the port even with IPv6: "[::1]:7777" leaves "[::1]", from which the
  // brackets are then removed. ":7777" leaves an empty host, which is no address and so ends as
  // 127.0.0.1.
  auto colon = listen.rfind(':');
  std::string host = hostWithoutPort(colon == std::string::npos ? listen : listen.substr(0, colon));
  auto a = ipOf(host);
  // The browser runs on this computer: a loopback or wildcard listener is
  // reached on loopback, in its own family.
  if (!a || a->is_unspecified() || (a->is_v4() && a->to_v4().is_loopback())) return "127.0.0.1:" + port;
  // An IPv6 address needs brackets here, or its own colons would run into the port.
  if (a->is_v6()) return "[" + a->to_string() + "]:" + port;
  return a->to_string() + ":" + port;
}

Response Server::servePACScript(const Request&) {
  Response res = plainText(200, "");
  // Replaces the body that plainText made, including its line feed; the payload is prepared last
  // because the length depends on this text.
  res.msg.body() = PACScript(proxyAddress(), pacKnownNames());
  res.msg.set(http::field::content_type, "application/x-ns-proxy-autoconfig");
  // The list of known names changes over time, so a stored copy would miss newer ones.
  res.msg.set(http::field::cache_control, "no-store");
  res.msg.prepare_payload();
  return res;
}

// An empty result means the request goes on to normal routing, perhaps rewritten by handBack; a
// Response is the final answer. Mesh names and the portal itself are recognised before the client
// is checked, so other computers can reach those through here but no outside destination.
asio::awaitable<std::optional<Response>> Server::handleProxyRequest(Request& req) {
  const bool connect = req.msg.method() == http::verb::connect;
  std::string_view target(req.msg.target().data(), req.msg.target().size());
  if (!connect && target.starts_with('/')) co_return std::nullopt;

  if (connect) {
    std::string host(target);
    // Tested before the client check, so that any client asking for a mesh name learns that only
    // http works.
    if (isMeshHost(host)) co_return proxyFail(502, kMeshHTTPOnly);
    if (!loopbackClient(req) || isSelfHost(host)) co_return proxyFail(502, kNotOpenProxy);
    co_return co_await tunnel(req, std::move(host));
  }

  auto url = boost::urls::parse_absolute_uri(target);
  if (!url) co_return std::nullopt;  // no scheme: not ours to take
  // A URL with an empty authority falls back on the Host header.
  std::string host = url->encoded_host_and_port().empty() ? std::string(req.Header("Host"))
                                                          : std::string(url->encoded_host_and_port());
  const bool http = url->scheme_id() == boost::urls::scheme::http;
  const bool https = url->scheme_id() == boost::urls::scheme::https;
  std::string port = url->has_port() ? std::string(url->port()) : (https ? "443" : "80");
  const bool ownPort = port == std::to_string(port_);

  // Mesh names and this portal are served by the front door, with the
  // URL's authority as the Host, as HTTP has it.
  auto handBack = [&]() -> std::optional<Response> {
    req.msg.set(http::field::host, host);
    // The URL is a view into the request's target, so its path and query are copied before
    // target() replaces that text.
    std::string originForm = url->encoded_target().empty() ? "/" : std::string(url->encoded_target());
    if (!originForm.starts_with('/')) originForm = "/" + originForm;
    req.msg.target(originForm);
    // Path and query must be derived again, or routing would go on using the values from the old
    // target.
    SplitTarget(req);
    return std::nullopt;
  };
  if (isMeshHost(host) || (isSelfHost(host) && ownPort)) co_return handBack();
  if (!loopbackClient(req) || !(http || https)) co_return proxyFail(502, kNotOpenProxy);

  // Resolved once: what was checked is what is dialled.
  std::string name = hostWithoutPort(host);
  if (name.ends_with('.')) name.pop_back();
  auto resolved = co_await sites::ResolveHost(name, port, kDialLimit);
  if (!resolved) co_return proxyFail(502, std::string(kDirectFailed) + resolved.error().message);
  // A name that merely resolves to this computer, on the portal's own port, is served internally;
  // forwarding it would make the portal connect to itself.
  if (ownPort && anyLoopsBack(*resolved)) co_return handBack();

  // Works on a copy, which leaves the original target in place for the URL view used below.
  sites::HTTPRequest out = req.msg;
  std::string originForm = url->encoded_target().empty() ? "/" : std::string(url->encoded_target());
  if (!originForm.starts_with('/')) originForm = "/" + originForm;
  out.target(originForm);
  // The URL's authority replaces whatever Host the client sent.
  out.set(http::field::host, std::string(url->encoded_host_and_port()));
  boost::urls::url app;
  app.set_scheme_id(url->scheme_id());
  app.set_encoded_host(url->encoded_host());
  if (url->has_port()) app.set_port(url->port());
  // The base URL carries only scheme, host and port, while path and query travel in the request.
  // The checked endpoints are moved in, so they cannot be used after this call.
  auto answer = co_await sites::ForwardToApp(app, std::move(out), kDirectLimit, std::move(*resolved));
  if (!answer) co_return proxyFail(502, std::string(kDirectFailed) + answer.error().message);
  co_return std::move(*answer);
}

// Up to the point where the socket is taken, a failure is an ordinary error reply. From then on
// the function returns a hijacked response even on failure, because the server no longer has a
// connection to write to.
asio::awaitable<Response> Server::tunnel(Request& req, std::string host) {
  // "host:port", "[v6]:port", or a bare host (port 443).
  std::string name;
  std::string port = "443";
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string::npos) co_return proxyFail(502, kNotOpenProxy);
    name = host.substr(1, close - 1);
    // "[::1]:8443" gives port 8443; "[::1]" keeps 443.
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    name = host.substr(0, host.find(':'));
    port = host.substr(host.find(':') + 1);
  } else {
    // No colon, or several: a plain name or a bare IPv6 address, both with the default port.
    name = host;
  }
  if (name.ends_with('.')) name.pop_back();
  auto resolved = co_await sites::ResolveHost(name, port, kDialLimit);
  if (!resolved) co_return proxyFail(502, std::string(kDirectFailed) + resolved.error().message);
  // Never into this computer, whatever the name says.
  if (anyLoopsBack(*resolved)) co_return proxyFail(502, kNotOpenProxy);

  auto ex = co_await asio::this_coro::executor;
  auto upstream = std::make_shared<tcp::socket>(ex);
  {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(ex, kDialLimit);
    // The first to finish cancels the other. Errors arrive as tuples and not as exceptions, so a
    // refused connection also ends the race at once, without waiting for the timer.
    auto dialled = co_await (asio::async_connect(*upstream, *resolved, asio::as_tuple(asio::use_awaitable)) ||
                             limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (dialled.index() == 1) co_return proxyFail(502, std::string(kDirectFailed) + "tiempo de espera agotado");
    auto [ec, ep] = std::get<0>(dialled);
    (void)ep;
    if (ec) co_return proxyFail(502, std::string(kDirectFailed) + ec.message());
  }
  // Checked while nothing has been taken over yet, so a normal 500 can still be returned.
  if (req.stream == nullptr) {
    boost::system::error_code ec;
    upstream->close(ec);
    co_return proxyFail(500, kNoTunnel);
  }
  // Must be set before the move below, so that the owner of the stream can tell the socket is no
  // longer its own.
  if (req.takenOver) *req.takenOver = true;
  // Clears the stream's deadline, which was meant for a single exchange and not for a long-lived
  // tunnel.
  req.stream->expires_never();
  auto client = std::make_shared<tcp::socket>(std::move(req.stream->socket()));
  std::string early;
  if (req.buffered != nullptr && req.buffered->size() > 0) {
    // A client may send its first tunnel bytes together with CONNECT. They already sit in this
    // buffer and would be lost if only the socket were read; the buffer is contiguous, so one copy
    // takes them all.
    early.assign(static_cast<const char*>(req.buffered->data().data()), req.buffered->size());
    req.buffered->consume(req.buffered->size());
  }
  boost::system::error_code opt;
  // Relaying has no time limit, so keep-alive probes are what uncovers a peer that vanished
  // silently. Failure to set the option is ignored.
  upstream->set_option(asio::socket_base::keep_alive(true), opt);
  client->set_option(asio::socket_base::keep_alive(true), opt);

  Response taken;
  taken.hijacked = true;
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
  // Written by hand because nothing is sent for a hijacked response, and before the pipes start so
  // that no upstream byte can precede it.
  auto [wec, wn] = co_await asio::async_write(*client, asio::buffer(kEstablished), asio::as_tuple(asio::use_awaitable));
  (void)wn;
  auto closeBoth = [client, upstream] {
    boost::system::error_code ec;
    client->close(ec);
    upstream->close(ec);
  };
  if (wec) {
    closeBoth();
    co_return taken;
  }
  if (req.onStop) {
    // Weak pointers keep the stop callback from holding the sockets open after the tunnel has
    // ended.
    std::weak_ptr<tcp::socket> weakClient = client;
    std::weak_ptr<tcp::socket> weakUp = upstream;
    req.onStop([ex, weakClient, weakUp] {
      // The stop call may come from another thread, so the close is posted to the connection's
      // executor. Closing makes the pending reads fail, which ends both pipes.
      asio::post(ex, [weakClient, weakUp] {
        boost::system::error_code ec;
        if (auto c = weakClient.lock()) c->close(ec);
        if (auto u = weakUp.lock()) u->close(ec);
      });
    });
  }
  using namespace asio::experimental::awaitable_operators;
  // Waits for both directions: one may finish early while the other still delivers data. The pipes
  // handle socket errors themselves, so an error in one does not cancel the other.
  co_await (pipe(*client, *upstream, std::move(early)) && pipe(*upstream, *client, ""));
  closeBoth();
  co_return taken;
}

}  // namespace korvel::portal
