#pragma once
// The pubsub router over the network: one long-lived stream each way per
// peer, topic meshes kept between dLow and dHigh by GRAFT and PRUNE, gossip
// about recent messages to peers outside the mesh, and a small peer score
// that pushes misbehaving peers out. Every message is signed by its author
// and checked on receipt; a message is delivered and forwarded once.
//
// Join gives a topic handle; Subscribe on it joins the topic's mesh (and
// tells every peer); the last Cancel leaves it. Publishing does not need a
// subscription: without one, messages go to the topic's fanout peers.
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/host.hpp"
#include "p2p/protocols/gossipsub/caches.hpp"
#include "p2p/protocols/gossipsub/outbox.hpp"
#include "p2p/protocols/gossipsub/rpc.hpp"
#include "p2p/protocols/gossipsub/score.hpp"

namespace p2p::gossipsub {

inline constexpr std::string_view kProtocolV11 = "/meshsub/1.1.0";
inline constexpr std::string_view kProtocolV10 = "/meshsub/1.0.0";

enum class ValidationResult : std::uint8_t { Accept, Reject, Ignore };

struct ReceivedMessage {
  PeerId from;          // author (verified signature)
  PeerId receivedFrom;  // the neighbour that forwarded it (== our ID for local publications)
  std::string topic;
  Bytes data;
  Bytes id;  // message ID
  std::uint64_t seqno = 0;
};

using TopicValidator = std::function<ValidationResult(const ReceivedMessage&)>;

struct GossipSubConfig {
  std::size_t d = 6, dLow = 5, dHigh = 12, dLazy = 6, dOut = 2;
  net::Clock::duration heartbeat = std::chrono::seconds(1);
  net::Clock::duration fanoutTtl = std::chrono::seconds(60);
  std::size_t historyLength = 5, gossipLength = 3;
  net::Clock::duration seenTtl = std::chrono::minutes(2);
  net::Clock::duration pruneBackoff = std::chrono::minutes(1);
  bool floodPublish = true;
  std::size_t subscriptionBuffer = 256;  // per Subscription, messages beyond are dropped (counted)

  // Backoff after leaving a topic, sent in our PRUNEs then.
  net::Clock::duration unsubscribeBackoff = std::chrono::seconds(10);
  // Share of non-mesh peers that get gossip each heartbeat (at least dLazy).
  double gossipFactor = 0.25;
  std::size_t maxMessageBytes = kMaxMessageDataBytes;
  // Per peer, RPCs waiting to be written; beyond either bound they are dropped.
  std::size_t maxOutboundRpcs = 1024;
  std::size_t maxOutboundBytes = 16 * 1024 * 1024;
  // Per peer and heartbeat: RPCs with IHAVE taken and message IDs asked for.
  std::size_t maxIHaveMessages = 10;
  std::size_t maxIHaveLength = 5000;
  // How often one peer may have the same message sent in answer to IWANT.
  std::size_t gossipRetransmission = 3;
  // A peer whose IHAVE we answered with IWANT must deliver within this time.
  net::Clock::duration iwantFollowupTime = std::chrono::seconds(3);
  std::size_t prunePeers = 16;  // peer exchange: peers offered in one PRUNE
  std::size_t maxTopicsPerPeer = 256;
  std::size_t maxInboundStreamsPerPeer = 2;
  std::size_t maxPendingPromises = 10'000;
  // Score thresholds: below 0 a peer leaves meshes and gets no PX; below
  // gossipThreshold no gossip either way; below publishThreshold none of our
  // own messages; below graylistThreshold its RPCs are ignored.
  double gossipThreshold = -20;
  double publishThreshold = -40;
  double graylistThreshold = -80;
  double acceptPxThreshold = 0;
  ScoreParams score;
};

// Counters for monitoring and tests; they only grow.
struct GossipSubStats {
  std::uint64_t published = 0;
  std::uint64_t delivered = 0;  // messages handed to subscriptions (once per message)
  std::uint64_t duplicates = 0;
  std::uint64_t badSignature = 0;  // unsigned or badly signed
  std::uint64_t oversized = 0;
  std::uint64_t rejected = 0;
  std::uint64_t ignored = 0;
  std::uint64_t graylistedRpcs = 0;
  std::uint64_t ihaveIgnored = 0;
  std::uint64_t iwantRefused = 0;
  std::uint64_t brokenPromises = 0;
  std::uint64_t outboundDropped = 0;
  std::uint64_t subscriptionDropped = 0;
  std::uint64_t malformedRpcs = 0;
};

class GossipSub;

class Subscription {  // owned by the caller via shared_ptr
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Next message of the topic (own publications included); fails after Cancel or router Close.
  asio::awaitable<Result<ReceivedMessage>> Next();
  void Cancel();
  const std::string& Topic() const;
  // Messages lost because the buffer was full.
  std::uint64_t Dropped() const { return dropped_.load(); }

 private:
  friend class GossipSub;
  // Optional only because the channel needs an empty value to report closing.
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<ReceivedMessage>)>;

  Subscription(std::weak_ptr<GossipSub> router, std::string topic, asio::any_io_executor executor,
               std::size_t buffer);
  bool deliver(const ReceivedMessage& message);
  void shut();

  std::weak_ptr<GossipSub> router_;
  std::string topic_;
  std::atomic<bool> cancelled_{false};
  std::atomic<std::uint64_t> dropped_{0};
  Channel channel_;
};

class Topic {
 public:
  ~Topic();
  Topic(const Topic&) = delete;
  Topic& operator=(const Topic&) = delete;

  const std::string& Name() const;
  asio::awaitable<Result<void>> Publish(Bytes data);  // signs with the host identity
  Result<std::shared_ptr<Subscription>> Subscribe();
  std::vector<PeerId> ListPeers() const;  // peers known to be subscribed to this topic
  // Leaves the topic; fails while a subscription of it is still active.
  Result<void> Close();

 private:
  friend class GossipSub;
  Topic(std::shared_ptr<GossipSub> router, std::string name);

  std::shared_ptr<GossipSub> router_;
  std::string name_;
  std::atomic<bool> closed_{false};
};

class GossipSub : public std::enable_shared_from_this<GossipSub> {
 public:
  static Result<std::shared_ptr<GossipSub>> Create(std::shared_ptr<Host> host, GossipSubConfig config = {});
  ~GossipSub();

  // Fails when the topic is already joined (one handle per topic).
  Result<std::shared_ptr<Topic>> Join(std::string topic);
  void RegisterTopicValidator(std::string topic, TopicValidator validator);
  void UnregisterTopicValidator(const std::string& topic);
  // Topics we are subscribed to.
  std::vector<std::string> Topics() const;
  std::vector<PeerId> ListPeers(const std::string& topic) const;
  void Close();

  // Our mesh peers of a subscribed topic.
  std::vector<PeerId> MeshPeers(const std::string& topic) const;
  double PeerScore(const PeerId& peer) const;
  GossipSubStats Stats() const;

 private:
  friend class Topic;
  friend class Subscription;
  struct PeerState;
  struct MeshState;
  struct FanoutState;
  struct Promise {
    PeerId peer;
    net::Clock::time_point deadline;
  };
  using PeerPtr = std::shared_ptr<PeerState>;
  using Outgoing = std::unordered_map<PeerId, ControlMessage>;

  GossipSub(std::shared_ptr<Host> host, GossipSubConfig config);
  void start();

  // Streams.
  void ensureOutbound(const PeerId& peer);
  asio::awaitable<void> runOutbound(PeerPtr peer);
  asio::awaitable<void> serveInbound(net::IncomingStream in);
  void peerGone(const PeerId& peer);
  PeerPtr peerLocked(const PeerId& id);
  void removePeerLocked(const PeerId& id);

  // Sending.
  void sendLocked(PeerState& peer, const Rpc& rpc);
  void sendEncodedLocked(PeerState& peer, EncodedRpc rpc);
  void sendControlLocked(Outgoing& out);
  Rpc helloLocked() const;

  // Receiving.
  void handleRpc(const PeerPtr& peer, Rpc rpc);
  void handleSubscriptionsLocked(PeerState& peer, const std::vector<SubOpts>& subs);
  void handleMessage(const PeerPtr& peer, Message message);
  // Peers offered by PRUNE messages are collected under the lock and dialled
  // after it is released: a dial may complete, and lock, on this very thread.
  void handleControlLocked(PeerState& peer, const ControlMessage& control, std::vector<PeerId>& pxPeers);
  void handleIHaveLocked(PeerState& peer, const std::vector<IHave>& ihaves, ControlMessage& reply);
  void handleIWantLocked(PeerState& peer, const std::vector<IWant>& iwants);
  void handleGraftLocked(PeerState& peer, const std::vector<Graft>& grafts, ControlMessage& reply);
  void handlePruneLocked(PeerState& peer, const std::vector<Prune>& prunes, std::vector<PeerId>& pxPeers);
  void connectPx(const PeerId& peer);  // without the lock
  ValidationResult validate(const ReceivedMessage& message);

  // Mesh.
  void joinLocked(const std::string& topic);
  void leaveLocked(const std::string& topic);
  Prune makePruneLocked(const PeerState& peer, const std::string& topic, bool px, net::Clock::duration backoff);
  bool inBackoffLocked(const std::string& topic, const PeerId& peer) const;
  void setBackoffLocked(const std::string& topic, const PeerId& peer, net::Clock::duration backoff);
  void forwardLocked(const Message& message, const PeerId& source, const PeerId& author);
  std::vector<std::shared_ptr<Subscription>> subscribersLocked(const std::string& topic);
  void deliver(const std::vector<std::shared_ptr<Subscription>>& subscribers, const ReceivedMessage& message);
  Result<void> publish(const std::string& topic, Bytes data);
  void publishLocked(Message message, const Bytes& id);

  // Heartbeat.
  asio::awaitable<void> heartbeatLoop();
  void heartbeat();
  void maintainMeshLocked(const std::string& topic, MeshState& mesh, Outgoing& out);
  void maintainFanoutLocked();
  void emitGossipLocked(const std::string& topic, const std::unordered_set<PeerId>& exclude, Outgoing& out);
  std::vector<PeerId> pickPeersLocked(const std::string& topic, std::size_t count,
                                      const std::function<bool(const PeerState&)>& accept);

  // Topic handles and subscriptions.
  Result<std::shared_ptr<Subscription>> subscribe(const std::string& topic);
  void unsubscribe(const std::string& topic, const Subscription* subscription);
  Result<void> closeTopic(const std::string& topic);

  std::shared_ptr<Host> host_;
  GossipSubConfig config_;
  PeerId self_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer heartbeatTimer_;
  int notifyId_ = 0;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<PeerId, PeerPtr> peers_;
  std::unordered_set<std::string> handles_;  // topics with a Topic handle
  std::unordered_map<std::string, std::unique_ptr<MeshState>> meshes_;  // subscribed topics
  std::unordered_map<std::string, std::unique_ptr<FanoutState>> fanout_;
  std::unordered_map<std::string, std::unordered_set<PeerId>> topicPeers_;
  std::unordered_map<std::string, std::unordered_map<PeerId, net::Clock::time_point>> backoff_;
  std::unordered_map<std::string, TopicValidator> validators_;
  std::unordered_map<std::string, Promise> promises_;  // by message ID
  SeenCache seen_;
  MessageCache mcache_;
  PeerScores scores_;
  std::mt19937_64 rng_;
  GossipSubStats stats_;
  std::uint64_t heartbeats_ = 0;
  std::size_t pxInFlight_ = 0;
};

}  // namespace p2p::gossipsub
