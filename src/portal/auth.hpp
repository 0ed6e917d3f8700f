#pragma once
// Access control of the portal: panel sessions, login throttling, and the
// request tests the access check is made of.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "portal/request.hpp"

namespace korvel::portal {

inline constexpr auto kSessionIdle = std::chrono::hours(8);
inline constexpr auto kSessionLifetime = std::chrono::hours(24 * 7);
inline constexpr std::size_t kMaxSessions = 256;
inline constexpr auto kFailWindow = std::chrono::minutes(15);
inline constexpr int kFailuresBeforeLock = 5;
inline constexpr auto kLockout = std::chrono::minutes(15);
inline constexpr auto kGlobalFailWindow = std::chrono::seconds(60);
inline constexpr std::size_t kGlobalFailLimit = 30;  // more than this within the window blocks everyone
inline constexpr std::size_t kMaxFailClients = 4096;
inline constexpr int kSessionCookieMaxAgeSeconds = 604800;
inline constexpr std::string_view kSessionCookie = "korvel_sesion";

struct PanelSession {
  std::string csrf;
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point seen;
  bool local = false;
};

// The outcome of starting a password check for one client: either blocked
// (with the time left) or admitted, in which case the attempt already counts
// as a failure until it is settled as a success.
struct Attempt {
  bool blocked = false;
  std::chrono::steady_clock::duration retryAfter{};
  std::chrono::steady_clock::time_point at{};  // when the admitted attempt was counted
};

class SessionStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit SessionStore(Clock clock = nullptr);

  std::pair<std::string, PanelSession> create(bool local);
  std::optional<PanelSession> get(std::string_view id);
  void drop(std::string_view id);
  void dropAllExcept(std::string_view id);

  // The blocked test and the failure count happen under one lock, so
  // parallel guesses cannot slip past the limit.
  Attempt begin(const std::string& key);
  // A correct password at login: the client's failures are forgotten and
  // this attempt no longer counts globally.
  void succeeded(const std::string& key, const Attempt& attempt);
  // A correct password where earlier failures must stay: only this attempt
  // is taken back.
  void refund(const std::string& key, const Attempt& attempt);

  std::size_t failRecords();

 private:
  struct FailInfo {
    int count = 0;
    std::chrono::steady_clock::time_point first{};
    std::chrono::steady_clock::time_point until{};  // end of a lock-out
  };
  std::chrono::steady_clock::time_point now() const;
  void pruneSessionsLocked(std::chrono::steady_clock::time_point t);
  void pruneFailuresLocked(std::chrono::steady_clock::time_point t);
  void dropGlobalLocked(std::chrono::steady_clock::time_point at);

  Clock clock_;
  std::mutex mu_;
  std::map<std::string, PanelSession, std::less<>> m_;
  std::map<std::string, FailInfo, std::less<>> fail_;
  std::vector<std::chrono::steady_clock::time_point> glob_;
};

// The pattern (method, blank, path) is one of the owner-only routes.
bool ownerPattern(std::string_view pattern);
// "Authorization: Bearer X", else "X-Korvel-Token".
std::string bearerToken(const Request& req);
bool validBearer(const Request& req, const std::string& token);
// Any forwarding header is present.
bool proxied(const Request& req);
// Loopback address, loopback host name, no forwarding proxy.
bool isPanelLocal(const Request& req);
bool foreignOrigin(const Request& req);
std::string clientKey(const Request& req);
std::string sessionID(const Request& req);
void setSessionCookie(Response& res, const Request& req, std::string_view value, int maxAgeSeconds);

}  // namespace korvel::portal
