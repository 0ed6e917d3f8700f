/*
 * Gives handlers access to the parsed request and builds the replies they return. SplitTarget has
 * to run before path and rawQuery are used, since Query reads the latter. JSON bodies pass through
 * decode, after which field and textField pick members out of the object. The host helpers reduce
 * a Host header or an address to a form that can be compared, and ClientGone watches the socket
 * without consuming data.
 */
#include "portal/request.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/parse_query.hpp>
#include <optional>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/json.hpp"
#include "util/strings.hpp"

namespace korvel::portal {
namespace {

// Leaving out allow-same-origin is what gives the page an opaque origin; adding it would let site
// content act as the portal's own origin.
constexpr std::string_view kSandboxPolicy =
    "sandbox allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox allow-modals allow-downloads";

// A new header that carries panel credentials must be added here, or stripPanelCreds will let it
// through to site content.
constexpr std::string_view kPanelCredentialHeaders[] = {"Cookie", "Authorization", "X-Korvel-Token",
                                                         "X-Korvel-CSRF"};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Both are views into the text that was split and must not outlive it.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// "host:port" or "[v6]:port"; anything else (no port, a bare IPv6 address) is
// not a host-and-port pair.
std::optional<HostPort> splitHostPort(std::string_view s) {
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    std::string_view port = s.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return std::nullopt;
    return HostPort{s.substr(1, close - 1), port};
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  // A second colon means a bare IPv6 address: "::1" would split into ":" and "1", and is refused.
  // The port is not checked for digits and may be empty.
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return HostPort{host, s.substr(colon + 1)};
}

std::optional<boost::asio::ip::address> parseIP(std::string_view s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

// The view points into msg and is void once that field is changed or removed. Absent and empty
// headers both give "", so HasHeader is the way to tell them apart.
std::string_view Request::Header(std::string_view name) const {
  auto it = msg.find(boost::beast::string_view(name.data(), name.size()));
  if (it == msg.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

bool Request::HasHeader(std::string_view name) const {
  return msg.find(boost::beast::string_view(name.data(), name.size())) != msg.end();
}

std::string Request::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string Request::Query(std::string_view name) const {
  // If the query as a whole cannot be parsed, every name reads as absent.
  auto parsed = boost::urls::parse_query(rawQuery);
  if (!parsed) return {};
  for (auto p : *parsed) {
    // Keys are compared as sent; only the value is decoded.
    if (p.key != name) continue;
    std::string out;
    for (char c : boost::urls::decode_view(p.value)) out += c;
    return out;
  }
  return {};
}

void SplitTarget(Request& req) {
  std::string_view target(req.msg.target().data(), req.msg.target().size());
  // An absolute-form target (a request sent to a proxy) names the host
  // itself; the front door then sees its path and that host.
  if (!target.starts_with('/')) {
    if (auto url = boost::urls::parse_absolute_uri(target); url && url->has_authority()) {
      std::string authority(url->encoded_authority());
      req.msg.set(http::field::host, authority);
      std::string path(url->encoded_path());
      req.path = path.empty() ? "/" : path;
      req.rawQuery = std::string(url->encoded_query());
      return;
    }
  }
  auto q = target.find('?');
  // Only the first "?" separates, so "/a?b?c" has the query "b?c". Without one, q is npos and
  // substr takes the whole target.
  req.path = std::string(target.substr(0, q));
  req.rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

Response writeJSON(unsigned status, const boost::json::value& value) {
  Response r;
  r.msg.result(status);
  r.msg.set(http::field::content_type, "application/json; charset=utf-8");
  r.msg.body() = util::WriteIndented(value);
  r.msg.body() += '\n';
  return r;
}

Response fail(unsigned status, std::string_view message) {
  boost::json::object o;
  o["error"] = message;
  return writeJSON(status, o);
}

Response plainText(unsigned status, std::string_view text) {
  Response r;
  r.msg.result(status);
  r.msg.set(http::field::content_type, "text/plain; charset=utf-8");
  // Keeps browsers from guessing another type, such as HTML, from text that may repeat input.
  r.msg.set("X-Content-Type-Options", "nosniff");
  r.msg.body() = std::string(text) + "\n";
  return r;
}

Result<boost::json::object> decode(const Request& req) {
  const std::string& body = req.msg.body();
  // Checked before any parsing, so an oversized body costs no parse; a body of exactly the limit
  // is accepted.
  if (body.size() > kMaxDecodeBytes) return Fail("cuerpo de la petición demasiado grande");
  if (util::TrimSpace(body).empty()) return Fail("cuerpo de la petición vacío");
  util::ParseLimits limits;
  limits.maxBytes = kMaxDecodeBytes;
  auto v = util::ParseJSON(body, limits);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("se esperaba un objeto JSON");
  // Moves the object out of the local result instead of copying the tree.
  return std::move(v->as_object());
}

// The pointer leads into body and lives no longer than it does. When several keys differ only in
// case, the first in the object's order wins.
const boost::json::value* field(const boost::json::object& body, std::string_view key) {
  if (const auto* exact = body.if_contains(key)) return exact;
  for (const auto& kv : body)
    if (equalFold(kv.key(), key)) return &kv.value();
  return nullptr;
}

// Callers cannot tell an absent member from an empty text; those that must should ask field.
Result<std::string> textField(const boost::json::object& body, std::string_view key) {
  const boost::json::value* found = field(body, key);
  if (found == nullptr || found->is_null()) return std::string();
  if (!found->is_string()) return Fail(fmt::format("el campo «{}» debe ser texto", key));
  return std::string(found->as_string());
}

void stripPanelCreds(Request& req) {
  // erase removes every field of that name in whatever letter case, so repeated headers go too.
  for (std::string_view name : kPanelCredentialHeaders)
    req.msg.erase(boost::beast::string_view(name.data(), name.size()));
}

void sandboxHeaders(Response& res) {
  // Inserted and not set, so a policy the site sent itself remains and the browser applies both.
  res.msg.insert("Content-Security-Policy", kSandboxPolicy);
  res.msg.erase(http::field::set_cookie);
}

std::string hostOnly(std::string_view hostHeader) {
  std::string h = util::ToLowerASCII(hostHeader);
  // The host is a view into h, so it is copied before h is overwritten.
  if (auto hp = splitHostPort(h)) h = std::string(hp->host);
  // Still needed for "[::1]" without a port, which the split does not accept. "Shop.Korvel.:80"
  // ends as "shop.korvel".
  if (h.starts_with('[')) h.erase(0, 1);
  if (h.ends_with(']')) h.pop_back();
  if (h.ends_with('.')) h.pop_back();
  return h;
}

bool isLoopbackAddress(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// Expects a lower-case host without port or brackets, as hostOnly returns it.
bool isLoopbackName(std::string_view host) {
  if (host == "localhost") return true;
  auto ip = parseIP(host);
  return ip && isLoopbackAddress(*ip);
}

bool isLoopback(const Request& req) { return isLoopbackAddress(req.remote.address()); }

boost::asio::awaitable<void> ClientGone(const Request& req) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (;;) {
    if (req.stream == nullptr) {
      // Nothing to watch: wait until cancelled.
      pause.expires_at(asio::steady_timer::time_point::max());
      // The timer's expiry is never reached, so only cancellation ends this wait.
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    auto& socket = req.stream->socket();
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    char byte = 0;
    // Peeking leaves the byte for whoever reads next, and the non-blocking flag keeps a spurious
    // wake-up from stalling the thread.
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Zero bytes mean the client closed its end. The excluded error codes only say that nothing
    // could be read just now, so the loop waits again.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
    if (n > 0) {
      // The client is already sending more; look again later rather than
      // spin on bytes that are not ours to read.
      pause.expires_after(std::chrono::milliseconds(200));
      auto [pec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (pec) co_return;
    }
  }
}

std::string portOf(std::string_view addr) {
  // The last colon is used, so "[::1]:80" gives "80".
  auto colon = addr.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(addr.substr(colon + 1));
}

}  // namespace korvel::portal
