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
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "node/config.hpp"
#include "node/events.hpp"
#include "node/presence.hpp"
#include "node/relay.hpp"
#include "node/settings.hpp"
#include "node/watchdog.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/host.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "service/context.hpp"
#include "service/frames.hpp"
#include "util/error.hpp"

namespace p2p::kad {
class Dht;
}
namespace p2p::gossipsub {
class GossipSub;
class Topic;
class Subscription;
struct ReceivedMessage;
}  // namespace p2p::gossipsub
namespace p2p::discovery {
class MdnsService;
}

namespace korvel::names {
class Service;
}  // namespace korvel::names
namespace korvel::cas {
class Store;
class Files;
}  // namespace korvel::cas
namespace korvel::sites {
class Service;
class Gateway;
}  // namespace korvel::sites
namespace korvel::ai {
class Manager;
}  // namespace korvel::ai
namespace korvel::mail {
class Service;
}  // namespace korvel::mail
namespace korvel::chat {
class Service;
}  // namespace korvel::chat

namespace korvel::node {

using service::FrameReader;
using service::kClientReadBytes;
using service::kFrameTooBig;
using service::kServerReadBytes;
using service::kStreamDeadline;
using service::writeMsg;
namespace protocol = service::protocol;

inline constexpr const char* kIdentityFile = "identidad.key";
inline constexpr const char* kAIDir = "ia";
inline constexpr const char* kTokenFile = "api.token";
inline constexpr const char* kLockFile = "nodo.lock";

class Node final : public service::Context {
 public:
  static Result<std::unique_ptr<Node>> New(Config cfg);
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const Config& cfg() const { return cfg_; }
  const std::filesystem::path& DataDir() const { return dataDir_; }
  p2p::PeerId ID() const override;
  const p2p::crypto::PrivateKey& PrivateKey() const override { return priv_; }
  std::string Token() const;

  // Profile.
  std::string Alias() const override;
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
  void emit(const std::string& type, const boost::json::value& data) override { events_.Emit(type, data); }

  // Runs a counted background loop on the node's threads. Close cancels it
  // (its pending waits end with operation_aborted) and waits for it to return.
  void goLoop(std::function<boost::asio::awaitable<void>()> loop) override;
  // Runs blocking or CPU-heavy work off the I/O threads.
  boost::asio::thread_pool& BlockingPool() override { return blocking_; }
  boost::asio::io_context& IO() override { return ioc_; }
  bool Stopping() const override;

  // Cancels every loop and waits for all of them; safe to call twice.
  // Never call it from one of the node's own threads.
  Result<void> Close();

  // The status map of the node (sorted keys, as the status reply shows them).
  boost::json::object Info() const;

  // --- Services ---
  names::Service& Names() { return *names_; }
  cas::Store& Content() { return *content_; }
  cas::Files& Sharing() { return *sharing_; }
  sites::Service& Sites() { return *sites_; }
  sites::Gateway& Gateway() { return *gateway_; }
  chat::Service& Chat() { return *chat_; }
  ai::Manager& AI() { return *ai_; }
  mail::Service& Mail() { return *mail_; }

  // --- Network ---
  // Brings the network up: host, DHT, pubsub, stream protocols, seeds,
  // relays, discovery and the loops. Blocks until done; call once, from a
  // thread that is not one of the node's.
  Result<void> Start();
  // Empty before Start.
  std::shared_ptr<p2p::Host> Host() const override;
  boost::asio::awaitable<Result<p2p::ByteStreamPtr>> OpenStream(
      p2p::PeerId peer, std::string protocol, std::chrono::steady_clock::duration timeout) override;
  std::shared_ptr<p2p::kad::Dht> DHT() const override;
  std::shared_ptr<p2p::gossipsub::GossipSub> PS() const override;
  // Connected, directly or only through a relay.
  bool isConnected(const p2p::PeerId& peer) const;
  std::size_t ConnectedCount() const;
  std::vector<p2p::PeerId> ConnectedPeers() const override;
  std::vector<std::string> RelayAddrs() const;
  std::string Reachability() const { return relay_.Reach(); }
  // Connects to the peer of a multiaddr ending in /p2p/<id>.
  boost::asio::awaitable<Result<p2p::PeerId>> ConnectAddr(const p2p::Multiaddr& addr,
                                                          std::chrono::steady_clock::duration timeout);

  // --- Stream protocols ---
  // Asks a peer one question: one frame out, one frame of at most max bytes
  // back, within timeout (never more than a minute). Relayed connections
  // are used when nothing better exists.
  boost::asio::awaitable<Result<boost::json::value>> request(p2p::PeerId peer, std::string protocol,
                                                             boost::json::value question, std::size_t max,
                                                             std::chrono::steady_clock::duration timeout) override;
  boost::asio::awaitable<Result<boost::json::value>> request(p2p::PeerId peer, std::string protocol,
                                                             boost::json::value question, std::size_t max) {
    return request(std::move(peer), std::move(protocol), std::move(question), max, kStreamDeadline);
  }
  using Inbound = service::Inbound;
  using FrameHandler = service::FrameHandler;
  // Serves protocol: reads one request frame within the limits (a bad one
  // resets the stream), runs handler, closes the stream on every exit.
  void serveProtocol(const std::string& protocol, service::ServeLimits limits, FrameHandler handler) override;
  void serveProtocol(const std::string& protocol, std::size_t limit, FrameHandler handler) {
    service::ServeLimits limits;
    limits.requestBytes = limit;
    serveProtocol(protocol, limits, std::move(handler));
  }

  // --- Presence and peers ---
  // The node's handle of a pubsub topic; each topic is joined once.
  Result<std::shared_ptr<p2p::gossipsub::Topic>> topic(const std::string& name) override;
  std::shared_ptr<p2p::gossipsub::Topic> joinedTopic(const std::string& name) override;
  std::shared_ptr<p2p::gossipsub::Topic> releaseTopic(const std::string& name) override;
  Presence myPresence() const;
  // Publishes our presence in the background; failures wait for the next turn.
  void publishPresence() override;
  std::vector<PeerView> Peers() const;
  std::string AliasOf(const std::string& peerID) const override;

 private:
  struct Loop;
  Node(Config cfg, std::filesystem::path dataDir, p2p::crypto::PrivateKey priv, int lockFd);

  boost::asio::awaitable<Result<void>> start();
  void closeNetwork();
  Result<void> createHost();
  void startStackServices(const std::shared_ptr<p2p::Host>& host);
  void registerProtocols();
  void watchConnections();
  void onPeerConnected(p2p::PeerId peer);
  void onMdnsPeer(const p2p::PeerAddrs& peer);
  bool directlyConnected(const p2p::PeerId& peer) const;
  boost::asio::awaitable<void> dialSeeds();
  boost::asio::awaitable<void> discoveryLoop();
  boost::asio::awaitable<void> maintenanceLoop();
  boost::asio::awaitable<void> memoryReturnLoop();
  boost::asio::awaitable<void> reachabilityWatcher();
  boost::asio::awaitable<void> relayKeeper();
  boost::asio::awaitable<void> handleAI(Inbound& in);
  Result<void> startPresence();
  boost::asio::awaitable<void> presenceReceive(std::shared_ptr<p2p::gossipsub::Subscription> sub);
  boost::asio::awaitable<void> presenceLoop();
  void storePresence(Presence p, const p2p::PeerId& from);
  void expirePresence();
  bool admitHandler(const p2p::PeerId& peer);
  void releaseHandler(const p2p::PeerId& peer);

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
  std::unique_ptr<Watchdog> watchdog_;  // ends the process when the threads above stop turning
  EventBus events_;

  // The network, set by Start.
  mutable std::mutex netMu_;
  std::shared_ptr<p2p::Host> host_;
  std::shared_ptr<p2p::kad::Dht> dht_;
  std::shared_ptr<p2p::gossipsub::GossipSub> ps_;
  std::shared_ptr<p2p::discovery::MdnsService> mdns_;
  std::vector<std::function<void()>> closers_;  // stack services, closed before the host
  std::vector<p2p::PeerAddrs> seeds_;
  int notifyId_ = 0;
  RelayState relay_;
  Reserver reserver_;  // set once the relay client runs

  // Per-connection work runs once per peer within a short interval.
  std::mutex greetedMu_;
  std::unordered_map<p2p::PeerId, std::chrono::steady_clock::time_point> greeted_;

  // Stream handlers running, per peer and in all.
  std::mutex handlersMu_;
  std::unordered_map<p2p::PeerId, std::size_t> handlersPerPeer_;
  std::size_t handlersTotal_ = 0;

  std::mutex topicsMu_;
  std::map<std::string, std::shared_ptr<p2p::gossipsub::Topic>> topics_;
  std::shared_ptr<p2p::gossipsub::Subscription> presenceSub_;

  mutable std::shared_mutex presMu_;
  std::map<std::string, Presence> presence_;  // by peer ID text

  mutable std::mutex loopsMu_;
  std::condition_variable loopsDone_;
  std::vector<std::shared_ptr<Loop>> loops_;
  bool closing_ = false;
  bool closed_ = false;

  // The services, built by New in order and gone before the threads above.
  std::unique_ptr<cas::Store> content_;
  std::unique_ptr<names::Service> names_;
  std::unique_ptr<cas::Files> sharing_;
  std::unique_ptr<sites::Service> sites_;
  std::unique_ptr<sites::Gateway> gateway_;
  std::unique_ptr<chat::Service> chat_;
  std::unique_ptr<ai::Manager> ai_;
  std::unique_ptr<mail::Service> mail_;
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
