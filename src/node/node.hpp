#pragma once
// The Node owns everything a running node has: configuration, identity,
// local API token, profile, event bus, background loops and (once started)
// the network. New builds it without touching the network.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node/config.hpp"
#include "node/events.hpp"
#include "node/settings.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "util/error.hpp"

namespace korvel::node {

inline constexpr const char* kIdentityFile = "identidad.key";
inline constexpr const char* kTokenFile = "api.token";
inline constexpr const char* kLockFile = "nodo.lock";

class Node {
 public:
  static Result<std::unique_ptr<Node>> New(Config cfg);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const Config& cfg() const { return cfg_; }
  const std::filesystem::path& DataDir() const { return dataDir_; }
  p2p::PeerId ID() const;
  const p2p::crypto::PrivateKey& PrivateKey() const { return priv_; }
  std::string Token() const;

  // Profile.
  std::string Alias() const;
  // Stores the first 40 bytes of a non-empty alias and saves; then sets the
  // panel password when one is given. A failed save is reported.
  Result<void> SetProfile(const std::string& alias, const std::string& password);
  bool HasPassword() const;
  bool CheckPassword(const std::string& password);
  std::string UITheme() const;
  Result<std::string> SetUITheme(const std::string& value);

  // Panel login, kept in the profile.
  bool LoginEnabled() const;
  std::string PanelUser() const;
  bool CheckLogin(const std::string& user, const std::string& password);
  Result<void> SetLogin(const std::string& user, const std::string& password);
  Result<void> DisableLogin();

  // Live events.
  std::shared_ptr<EventQueue> Subscribe() { return events_.Subscribe(); }
  void Unsubscribe(const std::shared_ptr<EventQueue>& q) { events_.Unsubscribe(q); }
  void emit(const std::string& type, const boost::json::value& data) { events_.Emit(type, data); }

  // Runs a counted background loop on the node's threads. Close cancels it
  // (its pending waits end with operation_aborted) and waits for it to return.
  void goLoop(std::function<boost::asio::awaitable<void>()> loop);
  // Runs blocking or CPU-heavy work off the I/O threads.
  boost::asio::thread_pool& BlockingPool() { return blocking_; }
  boost::asio::io_context& IO() { return ioc_; }
  bool Stopping() const;

  // Cancels every loop and waits for all of them; safe to call twice.
  // Never call it from one of the node's own threads.
  Result<void> Close();

  // The status map of the node (sorted keys, as the status reply shows them).
  boost::json::object Info() const;

 private:
  struct Loop;
  Node(Config cfg, std::filesystem::path dataDir, p2p::crypto::PrivateKey priv, int lockFd);

  Result<void> saveLocked();
  Result<void> rotateToken();
  void applyEnvPortalPassword();
  void loadProfile(const Config& cfg);
  void loopFinished(const std::shared_ptr<Loop>& loop);

  Config cfg_;
  std::filesystem::path dataDir_;
  p2p::crypto::PrivateKey priv_;
  p2p::PeerId id_;
  int lockFd_;
  std::chrono::steady_clock::time_point start_;

  mutable std::mutex settingsMu_;
  Settings settings_;

  mutable std::mutex tokenMu_;
  std::string token_;

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  EventBus events_;

  mutable std::mutex loopsMu_;
  std::condition_variable loopsDone_;
  std::vector<std::shared_ptr<Loop>> loops_;
  bool closing_ = false;
  bool closed_ = false;
};

// Offline access to the panel login stored in a data directory (for the
// "acceso" command): whether a login is set and its user; with remove, the
// login is cleared and the profile rewritten.
struct PanelAccess {
  bool enabled = false;
  std::string user;
};
Result<PanelAccess> PanelAccessFile(const std::filesystem::path& dataDir, bool remove);

}  // namespace korvel::node
