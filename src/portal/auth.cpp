/*
 * Keeps panel sessions and login failures in memory under one mutex, and answers questions about a
 * request from its address and headers. A password check starts with begin, which counts the
 * attempt as a failure at once; the caller then passes the returned Attempt to succeeded or refund
 * if the password was right, and does nothing if it was wrong. Failures are counted twice, per
 * client key and globally. The helpers named Locked expect the caller to hold the mutex.
 */
#include "portal/auth.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "node/password.hpp"
#include "util/random.hpp"
#include "util/strings.hpp"

namespace korvel::portal {
namespace {

constexpr std::size_t kSessionIDBytes = 32;
constexpr std::size_t kCSRFBytes = 24;

constexpr std::array<std::string_view, 9> kOwnerPrefixes = {
    "/api/ia/", "/v1/", "/api/editor/", "/api/mail/", "/api/acceso", "/api/proxy", "/api/sesion/token",
    "/api/perfil", "/api/apps"};

// Compared with the whole pattern, method included, unlike the prefixes above, which match the
// path under whatever method.
constexpr std::array<std::string_view, 7> kOwnerPatterns = {
    "POST /api/webs",           "POST /api/dominios",       "DELETE /api/webs/{name}",
    "POST /api/webs/replicar",  "POST /api/dominios/renovar", "DELETE /api/dominios/{name}",
    "POST /api/dominios/asistente"};

constexpr std::array<std::string_view, 3> kForwardingHeaders = {"X-Forwarded-For", "X-Real-IP", "Forwarded"};

bool equalFold(std::string_view a, std::string_view b) { return util::ToLowerASCII(a) == util::ToLowerASCII(b); }

// An IPv4 client reaching a dual-stack socket appears as a mapped IPv6 address; unmapping it gives
// the same text either way.
std::string ipText(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

}  // namespace

SessionStore::SessionStore(Clock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point SessionStore::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void SessionStore::pruneSessionsLocked(std::chrono::steady_clock::time_point t) {
  std::erase_if(m_, [t](const auto& kv) {
    return t - kv.second.seen > kSessionIdle || t - kv.second.created > kSessionLifetime;
  });
}

std::pair<std::string, PanelSession> SessionStore::create(bool local) {
  // The random source failing leaves no safe way to go on.
  auto id = util::RandHex(kSessionIDBytes);
  auto csrf = util::RandHex(kCSRFBytes);
  if (!id || !csrf) throw std::runtime_error("fuente aleatoria no disponible");
  std::lock_guard lock(mu_);
  auto t = now();
  // Expired sessions go first, so that a live one is evicted only when the store is really full.
  pruneSessionsLocked(t);
  if (m_.size() >= kMaxSessions) {
    auto oldest = std::min_element(m_.begin(), m_.end(),
                                   [](const auto& a, const auto& b) { return a.second.seen < b.second.seen; });
    m_.erase(oldest);
  }
  PanelSession s{*csrf, t, t, local};
  m_[*id] = s;
  return {*id, s};
}

std::optional<PanelSession> SessionStore::get(std::string_view id) {
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return std::nullopt;
  auto t = now();
  // Checked here too, because pruning runs only when a session is created. Use renews the idle
  // limit but not the lifetime, which counts from creation.
  if (t - it->second.seen > kSessionIdle || t - it->second.created > kSessionLifetime) {
    m_.erase(it);
    return std::nullopt;
  }
  it->second.seen = t;
  return it->second;
}

void SessionStore::drop(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = m_.find(id); it != m_.end()) m_.erase(it);
}

// An id that matches no session drops them all.
void SessionStore::dropAllExcept(std::string_view id) {
  std::lock_guard lock(mu_);
  std::erase_if(m_, [id](const auto& kv) { return kv.first != id; });
}

Attempt SessionStore::begin(const std::string& key) {
  std::lock_guard lock(mu_);
  auto t = now();
  // Returns before counting, so retries during a lock-out do not prolong it.
  if (auto it = fail_.find(key); it != fail_.end() && it->second.until > t)
    return Attempt{true, it->second.until - t, {}};
  std::erase_if(glob_, [t](auto at) { return t - at > kGlobalFailWindow; });
  // With 30 recent attempts the next is still admitted as the 31st; the one after is blocked. The
  // wait reported is the whole window, an upper bound.
  if (glob_.size() > kGlobalFailLimit) return Attempt{true, kGlobalFailWindow, {}};

  // Counted now; settled as a success later if the password was right.
  glob_.push_back(t);
  FailInfo& f = fail_[key];
  // The window is fixed: it runs from its first attempt and later ones do not extend it.
  if (f.count == 0 || t - f.first > kFailWindow) f = FailInfo{0, t, f.until};
  // Attempts one to four raise the count to 4; the fifth is admitted but sets the lock-out, so the
  // sixth is blocked. The count restarts at zero for the time after the lock.
  if (f.count == kFailuresBeforeLock - 1) {
    f.until = t + kLockout;
    f.count = 0;
    f.first = t;
  } else {
    ++f.count;
  }
  pruneFailuresLocked(t);
  return Attempt{false, {}, t};
}

void SessionStore::dropGlobalLocked(std::chrono::steady_clock::time_point at) {
  // The entry may already have aged out of the window; equal times are interchangeable, so
  // removing one is enough.
  if (auto it = std::find(glob_.begin(), glob_.end(), at); it != glob_.end()) glob_.erase(it);
}

void SessionStore::succeeded(const std::string& key, const Attempt& attempt) {
  std::lock_guard lock(mu_);
  dropGlobalLocked(attempt.at);
  // This also lifts a lock-out that the attempt itself set, as when the fifth try is the right
  // one.
  if (auto it = fail_.find(key); it != fail_.end()) fail_.erase(it);
}

void SessionStore::refund(const std::string& key, const Attempt& attempt) {
  std::lock_guard lock(mu_);
  dropGlobalLocked(attempt.at);
  auto it = fail_.find(key);
  if (it == fail_.end()) return;
  FailInfo& f = it->second;
  if (f.count > 0) {
    // A count of zero means a lock-out was set since. If its end matches this attempt's time, the
    // count returns to 4; a lock set at another time stays.
    --f.count;
  } else if (f.until == attempt.at + kLockout) {
    // This very attempt set the lock-out: take it back.
    f.until = {};
    f.count = kFailuresBeforeLock - 1;
  }
}

void SessionStore::pruneFailuresLocked(std::chrono::steady_clock::time_point t) {
  if (fail_.size() <= kMaxFailClients) return;
  // A record must outlast both its window and its lock-out, or pruning would free a locked client
  // early.
  std::erase_if(fail_, [t](const auto& kv) { return t - kv.second.first > kFailWindow && kv.second.until <= t; });
  // Still too many clients inside their window: forget the oldest windows,
  // so that guessing from many addresses cannot exhaust memory. The global
  // limit still holds for all of them.
  while (fail_.size() > kMaxFailClients) {
    auto oldest = std::min_element(fail_.begin(), fail_.end(),
                                   [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
    fail_.erase(oldest);
  }
}

std::size_t SessionStore::failRecords() {
  std::lock_guard lock(mu_);
  return fail_.size();
}

bool ownerPattern(std::string_view pattern) {
  auto blank = pattern.find(' ');
  std::string_view path = blank == std::string_view::npos ? pattern : pattern.substr(blank + 1);
  for (std::string_view prefix : kOwnerPrefixes)
    if (path.starts_with(prefix)) return true;
  return std::find(kOwnerPatterns.begin(), kOwnerPatterns.end(), pattern) != kOwnerPatterns.end();
}

std::string bearerToken(const Request& req) {
  std::string_view auth = req.Header("Authorization");
  if (auth.starts_with("Bearer ")) return std::string(auth.substr(7));
  return std::string(req.Header("X-Korvel-Token"));
}

bool validBearer(const Request& req, const std::string& token) {
  std::string given = bearerToken(req);
  // The empty case is refused first, so a request without a token fails even if the expected token
  // is empty.
  return !given.empty() && node::ConstantTimeEqual(given, token);
}

bool proxied(const Request& req) {
  for (std::string_view h : kForwardingHeaders)
    if (req.HasHeader(h)) return true;
  return false;
}

bool isPanelLocal(const Request& req) {
  // A proxy on this machine also connects from loopback, and a foreign name can resolve to
  // loopback, so the address alone proves nothing.
  return isLoopback(req) && isLoopbackName(hostOnly(req.Header("Host"))) && !proxied(req);
}

bool foreignOrigin(const Request& req) {
  if (req.HasHeader("Sec-Fetch-Site")) {
    std::string_view site = req.Header("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return true;
  }
  // A request with neither header, as non-browser clients send, does not count as foreign.
  if (!req.HasHeader("Origin")) return false;
  auto url = boost::urls::parse_uri(req.Header("Origin"));
  // An opaque origin, sent as "null", has no scheme, fails to parse and so counts as foreign.
  if (!url) return true;
  std::string scheme = util::ToLowerASCII(url->scheme());
  if (scheme != "http" && scheme != "https") return true;
  return !equalFold(url->encoded_host_and_port(), req.Header("Host"));
}

std::string clientKey(const Request& req) {
  std::string ip = ipText(req.remote.address());
  // Forwarding headers count only from a loopback peer; otherwise a remote client could choose its
  // own throttling key.
  if (!isLoopback(req)) return ip;
  if (req.HasHeader("X-Forwarded-For")) {
    std::string_view xff = req.Header("X-Forwarded-For");
    // Proxies append the address they saw, so the last entry comes from the nearest one: "a, b"
    // yields "b".
    auto comma = xff.rfind(',');
    return std::string(util::TrimSpace(comma == std::string_view::npos ? xff : xff.substr(comma + 1)));
  }
  if (req.HasHeader("X-Real-IP")) return std::string(util::TrimSpace(req.Header("X-Real-IP")));
  return ip;
}

std::string sessionID(const Request& req) {
  auto [from, to] = req.msg.equal_range(http::field::cookie);
  for (auto field = from; field != to; ++field) {
    std::string_view cookies(field->value().data(), field->value().size());
    while (!cookies.empty()) {
      auto semi = cookies.find(';');
      std::string_view part = util::TrimSpace(cookies.substr(0, semi));
      cookies = semi == std::string_view::npos ? std::string_view() : cookies.substr(semi + 1);
      auto eq = part.find('=');
      // The first cookie with the right name wins, even if its value is empty.
      if (eq == std::string_view::npos || part.substr(0, eq) != kSessionCookie) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

void setSessionCookie(Response& res, const Request& req, std::string_view value, int maxAgeSeconds) {
  // Behind a proxy that ends TLS, the connection here is plain and only the header tells.
  bool secure = req.tls || equalFold(req.Header("X-Forwarded-Proto"), "https");
  // A zero or negative age becomes Max-Age=0, which makes the browser delete the cookie.
  std::string cookie = fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict{}", kSessionCookie, value,
                                   std::max(maxAgeSeconds, 0), secure ? "; Secure" : "");
  // Inserting, unlike setting, keeps other Set-Cookie fields already in the reply.
  res.msg.insert(http::field::set_cookie, cookie);
}

}  // namespace korvel::portal
