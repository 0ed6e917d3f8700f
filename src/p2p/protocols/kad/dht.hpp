#pragma once
// The DHT over the network: serves the kad protocol (server mode), keeps the
// routing table filled from identified peers, and runs iterative lookups for
// peers, values and providers.
//
// Concurrency: the routing table, the record and provider stores and the
// peerstore lock themselves. The Dht's own state (validators, provided keys,
// per-peer limits, running lookups and background loops, the closed flag)
// sits behind mu_, which is never held across a co_await. Each lookup and
// each background loop runs on a strand of its own and keeps its state
// there; incoming streams run on their connection's strand.
#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/host.hpp"
#include "p2p/protocols/kad/message.hpp"
#include "p2p/protocols/kad/query.hpp"
#include "p2p/protocols/kad/record_store.hpp"
#include "p2p/protocols/kad/routing_table.hpp"

namespace p2p::kad {

enum class Mode : std::uint8_t { Client, Server };  // explicit, never automatic

struct DhtConfig {
  std::string protocolPrefix = std::string(kDefaultProtocolPrefix);  // "/korvel" -> "/korvel/kad/1.0.0"
  Mode mode = Mode::Server;
  std::vector<PeerAddrs> bootstrapPeers;
  std::size_t bucketSize = kBucketSize;  // k
  std::size_t alpha = 3;
  net::Clock::duration requestTimeout = std::chrono::seconds(10);   // one RPC
  net::Clock::duration refreshInterval = std::chrono::minutes(10);  // routing-table refresh
  net::Clock::duration providerRepublish = std::chrono::hours(22);
  RecordLimits records;
  ProviderLimits providers;
  // Values a GetValue collects before it stops asking.
  std::size_t valueQuorum = 16;
  // Server side, per remote peer: a token bucket of requests, and streams
  // served at once.
  double peerRequestsPerSecond = 100;
  double peerRequestBurst = 200;
  std::size_t maxInboundStreamsPerPeer = 32;
  // An incoming stream with no request for this long is closed.
  net::Clock::duration streamIdleTimeout = std::chrono::seconds(60);
};

// Counters a benchmark or a status page can read.
struct DhtStats {
  std::uint64_t lookups = 0;   // iterative lookups finished
  std::uint64_t requests = 0;  // RPCs sent
  std::uint64_t hops = 0;      // sum over lookups of the depth at which each ended
};

class Dht : public std::enable_shared_from_this<Dht> {
 public:
  static std::shared_ptr<Dht> Create(std::shared_ptr<Host> host, DhtConfig config);
  ~Dht();

  // Namespace validator ("korvel" for keys "/korvel/..."); call before Start.
  void SetValidator(std::string ns, std::shared_ptr<const Validator> validator);
  // Server mode: serves the protocol. Both modes: fills the routing table
  // from identified peers that serve the protocol, starts refresh/republish.
  void Start();
  // Connects to the bootstrap peers and looks up our own key. Fails only
  // when there were bootstrap peers and none could be reached.
  asio::awaitable<Result<void>> Bootstrap();
  asio::awaitable<Result<void>> PutValue(Bytes key, Bytes value);
  // The best value (validator's Select) among those found; updates peers holding worse ones.
  asio::awaitable<Result<Bytes>> GetValue(Bytes key);
  // Announces us as provider of key (a multihash's bytes) to the k closest peers; republished in the background.
  asio::awaitable<Result<void>> Provide(Bytes key);
  // Calls onFound for each provider (with its addresses) as found, at most max; ends when max reached or lookup done.
  asio::awaitable<Result<void>> FindProviders(Bytes key, std::size_t max, std::function<void(const PeerAddrs&)> onFound);
  asio::awaitable<Result<PeerAddrs>> FindPeer(PeerId peer);
  asio::awaitable<Result<std::vector<PeerId>>> GetClosestPeers(Bytes key);
  std::size_t RoutingTableSize() const;
  Mode GetMode() const;
  void Close();

  // Runs task every `every` on a strand of its own until Close; a second
  // task under the same name replaces nothing and is ignored.
  void StartPeriodic(std::string name, net::Clock::duration every, std::function<asio::awaitable<void>()> task);
  bool RoutingTableContains(const PeerId& peer) const;
  const std::shared_ptr<Host>& GetHost() const { return host_; }
  DhtStats Stats() const;

 private:
  Dht(std::shared_ptr<Host> host, DhtConfig config);

  // Server side.
  asio::awaitable<void> serve(net::IncomingStream in);
  Result<std::optional<Message>> answer(const PeerId& from, Message request);
  bool admitStream(const PeerId& peer);
  void releaseStream(const PeerId& peer);
  bool admitRequest(const PeerId& peer);
  std::vector<PeerInfo> closerPeers(const Key& target, const PeerId& exclude) const;
  PeerInfo peerInfo(const PeerId& peer) const;

  // Routing table upkeep.
  void onIdentified(const PeerId& peer, const protocols::IdentifyInfo& info);
  std::vector<PeerId> learnPeers(const std::vector<PeerInfo>& peers);

  // Client side.
  asio::awaitable<Result<Message>> exchange(PeerId peer, Message message, bool expectReply);
  asio::awaitable<Result<Message>> request(PeerId peer, Message message, bool expectReply);
  asio::awaitable<bool> requestOk(std::shared_ptr<Stopper> stopper, PeerId peer, Message message, bool expectReply);
  asio::awaitable<Result<QueryResult>> query(Bytes key, MessageType type, QueryOnReply onReply,
                                             std::vector<PeerId> seeds);
  asio::awaitable<std::size_t> sendToAll(std::vector<PeerId> peers, Message message, bool expectReply);
  asio::awaitable<Result<void>> bootstrap();
  asio::awaitable<Result<void>> putValue(Bytes key, Bytes value);
  asio::awaitable<Result<Bytes>> getValue(Bytes key);
  static asio::awaitable<void> correct(std::shared_ptr<Dht> self, std::vector<PeerId> peers, Message put);
  asio::awaitable<Result<void>> provide(Bytes key);
  asio::awaitable<Result<void>> findProviders(Bytes key, std::size_t max,
                                              std::function<void(const PeerAddrs&)> onFound);
  asio::awaitable<Result<PeerAddrs>> findPeer(PeerId peer);
  asio::awaitable<Result<std::vector<PeerId>>> closestPeers(Bytes key);
  asio::awaitable<void> refresh();
  asio::awaitable<void> republish();

  // Runs op on a strand of our own, so callers may await from any executor.
  template <class T>
  asio::awaitable<Result<T>> onOwnStrand(asio::awaitable<Result<T>> op);
  // A stopper on the current strand that Close stops.
  std::shared_ptr<Stopper> registerStopper(asio::any_io_executor strand);
  void unregisterStopper(const std::shared_ptr<Stopper>& stopper);
  Result<std::shared_ptr<const Validator>> validatorFor(ByteView key) const;
  bool closed() const { return closed_.load(); }

  const std::shared_ptr<Host> host_;
  const DhtConfig config_;
  const std::string protocol_;
  const std::vector<std::string> protocols_;
  RoutingTable table_;
  RecordStore records_;
  ProviderStore providers_;
  std::atomic<bool> closed_ = false;
  std::atomic<std::uint64_t> lookups_ = 0;
  std::atomic<std::uint64_t> requests_ = 0;
  std::atomic<std::uint64_t> hops_ = 0;

  struct TokenBucket {
    double tokens = 0;
    net::Clock::time_point refilled;
  };
  mutable std::mutex mu_;
  bool started_ = false;                                                     // guarded by mu_
  std::map<std::string, std::shared_ptr<const Validator>> validators_;       // guarded by mu_
  std::set<std::string> provided_;  // keys as text; guarded by mu_
  std::unordered_map<PeerId, TokenBucket> rate_;                                  // guarded by mu_
  std::unordered_map<PeerId, std::size_t> inboundStreams_;                   // guarded by mu_
  std::map<const Stopper*, std::weak_ptr<Stopper>> stoppers_;                // guarded by mu_
  std::set<std::string> periodic_;                                           // guarded by mu_
  std::array<net::Clock::time_point, kKeyBits> bucketRefreshed_{};          // guarded by mu_
};

}  // namespace p2p::kad
