#pragma once
// The name network service: registers, renews and republishes this node's
// names, spreads every new record three ways at once (gossip, a direct "put"
// to each connected peer, the DHT), exchanges live records with every peer
// it connects to, and resolves unknown names by asking the DHT and all
// connected peers in parallel, keeping the record that takes precedence.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "names/record.hpp"
#include "names/store.hpp"
#include "service/async_semaphore.hpp"
#include "service/context.hpp"

namespace p2p::gossipsub {
class Subscription;
}

namespace korvel::names {

inline constexpr const char* kTopic = "korvel/nombres/1";
inline constexpr const char* kProtocol = "/korvel/nombres/1.0.0";
inline constexpr const char* kEvent = "nombres";
inline constexpr const char* kNotFound = "nombre no encontrado en la red";
inline constexpr const char* kNotYours = "ese nombre no es tuyo";

inline constexpr std::size_t kRequestLimitBytes = 16 << 20;
inline constexpr std::size_t kSyncAnswerLimitBytes = 16 << 20;
inline constexpr std::size_t kAnswerLimitBytes = 1 << 20;
inline constexpr std::size_t kMaxSyncRecords = 5000;
inline constexpr auto kResolveTimeout = std::chrono::seconds(8);
inline constexpr auto kSyncTimeout = std::chrono::seconds(30);
inline constexpr auto kDHTPutTimeout = std::chrono::seconds(30);
// An own name is renewed once fewer than this many seconds remain.
inline constexpr std::int64_t kRenewWithinSeconds = 30 * 86400;

class Service {
 public:
  // Opens the store in dataDir ("nombres.json"). Nothing touches the network.
  static Result<std::unique_ptr<Service>> Open(service::Context& ctx, const std::filesystem::path& dataDir);
  ~Service();

  Store& store() { return *store_; }
  // This node's Owner text.
  const std::string& Owner() const { return owner_; }

  // Serves the name protocol and follows the gossip topic. Called once the
  // network is up.
  Result<void> Start();
  // Stops a proof-of-work search in progress and the gossip loop.
  void Close();

  // Creates or updates this node's record for a name, behind the
  // registration lock, and spreads it.
  boost::asio::awaitable<Result<Record>> RegisterName(std::string name, std::string kind, std::string target);
  // A new record for an own name, same kind and target.
  boost::asio::awaitable<Result<Record>> RenewName(std::string name);
  // The store's live record, else the network's best one.
  boost::asio::awaitable<Result<Record>> Resolve(std::string name);
  // Exchanges live records with a peer; failures are silent.
  boost::asio::awaitable<void> SyncWith(p2p::PeerId peer);
  // Drops long-expired names, then re-announces own names and renews those
  // close to expiry.
  boost::asio::awaitable<void> Maintain();

  // The answer to one request of the name protocol; nothing for a request
  // that does not decode (the stream is then reset).
  std::optional<boost::json::value> Answer(const boost::json::value& request);

 private:
  Service(service::Context& ctx, std::unique_ptr<Store> store, std::string owner);

  boost::asio::awaitable<std::optional<Record>> resolveNetwork(std::string name);
  boost::asio::awaitable<Result<Record>> signOffThread(std::string name, std::string kind, std::string target,
                                                       std::uint64_t seq, std::int64_t created,
                                                       std::optional<std::uint64_t> hint);
  void broadcastRecord(const Record& r);
  bool acceptRemote(const Record& r);
  void acceptRemoteAll(const std::vector<Record>& records);
  boost::asio::awaitable<void> gossipLoop(std::shared_ptr<p2p::gossipsub::Subscription> sub);
  boost::asio::awaitable<void> handleNames(service::Inbound& in);

  service::Context& ctx_;
  std::unique_ptr<Store> store_;
  const std::string owner_;
  // Serialises registration, and so the proof-of-work search.
  service::AsyncSemaphore registering_;
  // Bounds the syncs this node starts, whose answers may be 16 MiB each.
  service::AsyncSemaphore syncing_;

  std::mutex mu_;
  std::shared_ptr<std::atomic<bool>> searchCancel_;    // guarded by mu_; the search in progress
  std::shared_ptr<p2p::gossipsub::Subscription> sub_;  // guarded by mu_
  bool closed_ = false;                                // guarded by mu_
};

// Members of the protocol's request and answer, in one place.
std::vector<Record> RecordsFrom(const boost::json::value& list);
boost::json::array RecordsJSON(const std::vector<Entry>& entries);

}  // namespace korvel::names
