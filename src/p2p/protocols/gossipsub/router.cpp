/*
 * Runs a pubsub router over a host: it opens and serves peer streams, checks, forwards and
 * delivers messages, and manages topic handles and subscriptions. Incoming bytes go from
 * serveInbound through handleRpc and handleMessage to the mesh peers and local subscribers.
 * Outgoing RPCs are pushed to a peer's Outbox, which runOutbound drains onto our own stream to
 * that peer. Router state is guarded by mu_, and methods ending in Locked expect the caller to
 * hold it. Signature checks, topic validators and delivery to subscribers run with the lock
 * released, so state is checked again once it is retaken.
 */
#include "p2p/protocols/gossipsub/router.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/net/length_prefixed.hpp"
#include "p2p/protocols/gossipsub/router_state.hpp"
#include "p2p/protocols/gossipsub/signing.hpp"

namespace p2p::gossipsub {

namespace {

constexpr auto kOpenStreamTimeout = std::chrono::seconds(10);
// A peer that keeps failing our stream is left alone until it reconnects.
constexpr int kMaxOpenFailures = 3;

// Built outside coroutines: GCC 12 cannot compile braced lists inside them.
const std::vector<std::string>& ourProtocols() {
  static const std::vector<std::string> protocols = {std::string(kProtocolV11), std::string(kProtocolV10)};
  return protocols;
}

bool speaksPubsub(const std::vector<std::string>& protocols) {
  return std::any_of(protocols.begin(), protocols.end(),
                     [](const std::string& p) { return p == kProtocolV11 || p == kProtocolV10; });
}

// Reads the bytes as a big-endian number: 01 02 gives 1 * 256 + 2 = 258. A missing seqno gives 0,
// and of more than eight bytes only the last eight count, because earlier ones are shifted out.
std::uint64_t decodeSeqno(const std::optional<Bytes>& seqno) {
  std::uint64_t value = 0;
  if (seqno) {
    for (std::uint8_t byte : *seqno) value = (value << 8) | byte;
  }
  return value;
}

std::string idKey(ByteView id) { return std::string(id.begin(), id.end()); }

// Posting means the reset does not run inside this call, so a caller holding mu_ is not re-entered
// by what the reset sets off. The captured pointer keeps the stream alive until then.
void resetOnHome(const std::shared_ptr<p2p::ByteStream>& stream) {
  asio::post(stream->Executor(), [stream] { stream->Reset(); });
}

}  // namespace

// ---- Subscription ----------------------------------------------------------

Subscription::Subscription(std::weak_ptr<GossipSub> router, std::string topic, asio::any_io_executor executor,
                           std::size_t buffer)
    : router_(std::move(router)), topic_(std::move(topic)), channel_(std::move(executor), std::max<std::size_t>(buffer, 1)) {}

// The weak pointers to this object have already expired here, so unsubscribe drops its entry as a
// dead one. After an explicit Cancel this call does nothing.
Subscription::~Subscription() { Cancel(); }

asio::awaitable<Result<ReceivedMessage>> Subscription::Next() {
  // Checked before and after the wait, so messages still buffered at the time of a cancel are not
  // handed out.
  if (cancelled_) co_return Fail("pubsub: subscription cancelled");
  auto [ec, message] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || cancelled_ || !message) co_return Fail("pubsub: subscription cancelled");
  co_return std::move(*message);
}

void Subscription::Cancel() {
  // The exchange lets one caller through, however many threads cancel. A subscription shut by the
  // router's Close already has the flag set, so its Cancel does not go back to the router.
  if (cancelled_.exchange(true)) return;
  shut();
  if (auto router = router_.lock()) router->unsubscribe(topic_, this);
}

const std::string& Subscription::Topic() const { return topic_; }

bool Subscription::deliver(const ReceivedMessage& message) {
  if (cancelled_) return false;
  // try_send does not wait: with a full buffer the newest message is lost and the router carries
  // on. A subscription already cancelled returns false above without raising dropped_.
  if (channel_.try_send(boost::system::error_code{}, std::optional<ReceivedMessage>(message))) return true;
  ++dropped_;
  return false;
}

void Subscription::shut() {
  // Shared by Cancel and the router's Close, and harmless when repeated. The flag goes first so
  // that a Next woken by the channel already sees it; closing then refuses further sends, and
  // cancelling ends a receive that is still waiting.
  cancelled_ = true;
  channel_.close();
  channel_.cancel();
}

// ---- Topic -----------------------------------------------------------------

Topic::Topic(std::shared_ptr<GossipSub> router, std::string name) : router_(std::move(router)), name_(std::move(name)) {}

Topic::~Topic() {
  if (!closed_) (void)Close();
}

const std::string& Topic::Name() const { return name_; }

asio::awaitable<Result<void>> Topic::Publish(Bytes data) {
  if (closed_) co_return Fail("pubsub: topic closed");
  // There is no suspension here: signing, validation and queueing finish before the coroutine
  // returns. Success means the message was accepted, not that a peer has received it.
  co_return router_->publish(name_, std::move(data));
}

Result<std::shared_ptr<Subscription>> Topic::Subscribe() {
  if (closed_) return Fail("pubsub: topic closed");
  return router_->subscribe(name_);
}

std::vector<PeerId> Topic::ListPeers() const { return router_->ListPeers(name_); }

Result<void> Topic::Close() {
  if (closed_) return {};
  auto closed = router_->closeTopic(name_);
  // Set only on success, so a Close refused because of an active subscription can be tried again
  // after that subscription is cancelled.
  if (closed) closed_ = true;
  return closed;
}

// ---- GossipSub: life cycle -------------------------------------------------

GossipSub::GossipSub(std::shared_ptr<Host> host, GossipSubConfig config)
    : host_(std::move(host)),
      config_(std::move(config)),
      self_(host_->ID()),
      strand_(asio::make_strand(host_->Context())),
      heartbeatTimer_(strand_),
      seen_(config_.seenTtl),
      mcache_(config_.historyLength, std::min(config_.gossipLength, config_.historyLength)),
      scores_(config_.score),
      rng_(std::random_device{}()) {}

GossipSub::~GossipSub() = default;

Result<std::shared_ptr<GossipSub>> GossipSub::Create(std::shared_ptr<Host> host, GossipSubConfig config) {
  if (!host) return Fail("pubsub: no host");
  // The defaults pass: 5 <= 6 <= 12 for the degrees, and dOut = 2 is below 5 and not above 6 / 2 =
  // 3. Taking at least 1 for dLow lets dLow = 0 go with dOut = 0. A heartbeat of zero or less is
  // refused here too.
  if (config.dLow > config.d || config.d > config.dHigh || config.dOut >= std::max<std::size_t>(config.dLow, 1) ||
      config.dOut > config.d / 2 || config.heartbeat <= net::Clock::duration::zero()) {
    return Fail("pubsub: mesh degrees must satisfy dOut < dLow <= d <= dHigh and dOut <= d/2");
  }
  // The constructor is private, so make_shared cannot reach it. start is a separate step because
  // weak_from_this gives a usable pointer only once a shared_ptr owns the router.
  std::shared_ptr<GossipSub> router(new GossipSub(std::move(host), std::move(config)));
  router->start();
  return router;
}

void GossipSub::start() {
  // The callbacks given to the host hold the router weakly. The router owns the host, so strong
  // captures would form a cycle that keeps both alive.
  std::weak_ptr<GossipSub> weak = weak_from_this();
  auto handler = [weak](net::IncomingStream in) -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) {
      in.stream->Reset();
      co_return;
    }
    co_await self->serveInbound(std::move(in));
  };
  host_->SetStreamHandler(std::string(kProtocolV11), handler);
  host_->SetStreamHandler(std::string(kProtocolV10), handler);

  net::Notifiee notifiee;
  notifiee.disconnected = [weak](const net::ConnectionPtr& conn) {
    auto self = weak.lock();
    if (!self) return;
    // Connectedness is asked off the swarm's notification path.
    asio::post(self->strand_, [self, peer = conn->remote] { self->peerGone(peer); });
  };
  notifyId_ = host_->Notify(std::move(notifiee));
  // Registered before the scan of connected peers below, so a peer identified in between is not
  // missed. Being found twice does no harm: ensureOutbound starts nothing while a link is opening
  // or open.
  host_->OnIdentified([weak](const net::ConnectionPtr& conn, const protocols::IdentifyInfo& info) {
    auto self = weak.lock();
    if (self && speaksPubsub(info.protocols)) self->ensureOutbound(conn->remote);
  });
  // Peers connected before we started.
  for (const auto& peer : host_->ConnectedPeers()) {
    if (speaksPubsub(host_->Peerstore().Protocols(peer))) ensureOutbound(peer);
  }
  asio::co_spawn(strand_, heartbeatLoop(), asio::detached);
}

void GossipSub::Close() {
  // Collected under the lock but shut after it. Being declared outside the locked block also
  // matters: if one of these is the last owner, the destructor runs once mu_ is free.
  std::vector<std::shared_ptr<Subscription>> subscriptions;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The IDs are copied first because removePeerLocked erases from peers_, which would invalidate
    // an iterator of this loop.
    std::vector<PeerId> ids;
    for (const auto& [id, peer] : peers_) ids.push_back(id);
    for (const auto& id : ids) removePeerLocked(id);
    for (auto& [topic, mesh] : meshes_) {
      for (const auto& weak : mesh->subscriptions) {
        if (auto sub = weak.lock()) subscriptions.push_back(std::move(sub));
      }
    }
    meshes_.clear();
    fanout_.clear();
    topicPeers_.clear();
    promises_.clear();
  }
  for (const auto& sub : subscriptions) sub->shut();
  host_->RemoveStreamHandler(std::string(kProtocolV11));
  host_->RemoveStreamHandler(std::string(kProtocolV10));
  host_->StopNotify(notifyId_);
  // A timer must not be used from two threads at once, so the cancel is posted to the strand the
  // timer was built on. The captured pointer keeps the router alive until it runs.
  asio::post(strand_, [self = shared_from_this()] { self->heartbeatTimer_.cancel(); });
}

// ---- Streams ---------------------------------------------------------------

GossipSub::PeerPtr GossipSub::peerLocked(const PeerId& id) {
  // Finds the peer's state or creates it on first contact, with an outbox on a strand of its own.
  auto& slot = peers_[id];
  if (!slot) {
    slot = std::make_shared<PeerState>(id);
    slot->outbox = std::make_shared<Outbox>(asio::make_strand(host_->Context()), config_.maxOutboundRpcs,
                                            config_.maxOutboundBytes);
    // A first guess until a stream is negotiated: a peer counts as 1.1 unless the peerstore lists
    // 1.0 without 1.1. With nothing listed the result is true, with only 1.0 it is false, with
    // both it is true. runOutbound and serveInbound overwrite it with the protocol in use.
    slot->v11 = !host_->Peerstore().SupportsProtocol(id, std::string(kProtocolV10)) ||
                host_->Peerstore().SupportsProtocol(id, std::string(kProtocolV11));
    scores_.Connected(id);
  }
  return slot;
}

void GossipSub::ensureOutbound(const PeerId& id) {
  if (id == self_) return;
  PeerPtr peer;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    peer = peerLocked(id);
    // The check and the move to Opening happen under one lock, so of several simultaneous callers
    // just one starts a coroutine for this peer.
    if (peer->link != PeerState::Link::None || peer->openFailures >= kMaxOpenFailures) return;
    peer->link = PeerState::Link::Opening;
  }
  asio::co_spawn(
      asio::make_strand(host_->Context()),
      [self = shared_from_this(), peer]() { return self->runOutbound(peer); }, asio::detached);
}

asio::awaitable<void> GossipSub::runOutbound(PeerPtr peer) {
  auto opened = co_await host_->NewStream(peer->id, ourProtocols(), kOpenStreamTimeout);
  std::shared_ptr<p2p::ByteStream> stream;
  {
    std::lock_guard lock(mu_);
    if (!opened) {
      peer->link = PeerState::Link::None;
      // A failed open is not retried from here. The next attempt comes when the peer is identified
      // again or opens a stream to us, as long as the failure limit is not reached.
      ++peer->openFailures;
      co_return;
    }
    stream = std::shared_ptr<p2p::ByteStream>(std::move(opened->stream));
    // The router may have closed or the peer may have gone while the open was pending. Its outbox
    // is closed by then, so the new stream is dropped.
    if (closed_ || peer->removed) {
      stream->Reset();
      co_return;
    }
    peer->outStream = stream;
    peer->link = PeerState::Link::Open;
    peer->v11 = opened->protocol == kProtocolV11;
    peer->outboundConn = opened->conn->direction == net::Direction::Outbound;
    const Rpc hello = helloLocked();
    // The greeting lists the topics we are subscribed to now and goes ahead of RPCs queued while
    // no stream was up, so the peer learns our topics before anything else.
    peer->outbox->PushFront(std::make_shared<const Bytes>(EncodeRpc(hello)));
  }
  const p2p::ErrorCode ec = co_await peer->outbox->Drain(*stream);
  stream->Reset();
  bool retry = false;
  {
    std::lock_guard lock(mu_);
    if (peer->outStream == stream) peer->outStream.reset();
    peer->link = PeerState::Link::None;
    // Each stream that ends with another error than an abort counts as a failure, even if it
    // worked for long. With a limit of 3, the third failure makes the count 3 and stops the
    // retries.
    if (ec != asio::error::operation_aborted) ++peer->openFailures;
    // Decided under the lock but acted on after it, since ensureOutbound takes mu_ itself.
    retry = !closed_ && !peer->removed && peer->openFailures < kMaxOpenFailures;
  }
  // The connection under the stream may have been replaced by another.
  if (retry && host_->ConnectednessOf(peer->id) != Connectedness::NotConnected) ensureOutbound(peer->id);
}

asio::awaitable<void> GossipSub::serveInbound(net::IncomingStream in) {
  auto stream = std::shared_ptr<p2p::ByteStream>(std::move(in.stream));
  const PeerId remote = in.conn->remote;
  PeerPtr peer;
  bool admitted = false;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      peer = peerLocked(remote);
      // With the default limit of 2, a third simultaneous stream from one peer is refused. After
      // Close, peer stays null and admitted stays false, so the code below does not touch it.
      admitted = peer->inboundCount < config_.maxInboundStreamsPerPeer;
    }
    if (admitted) {
      ++peer->inboundCount;
      // inboundCount tells how many streams are being served, while this list holds weak pointers
      // so that removePeerLocked can reset them. Entries of finished streams are cleared out here.
      std::erase_if(peer->inbound, [](const auto& weak) { return weak.expired(); });
      peer->inbound.push_back(stream);
      peer->v11 = in.protocol == kProtocolV11;
    }
  }
  // A reset may end the connection, whose callbacks take other locks.
  if (!admitted) {
    stream->Reset();
    co_return;
  }
  // The peer speaks pubsub: answer with our own stream if we have none yet.
  ensureOutbound(remote);
  while (true) {
    auto rpc = co_await net::ReadLengthPrefixed(*stream, kMaxRpcBytes, "pubsub", "RPC");
    if (!rpc) {
      // A transport error just ends the stream. Other read errors mean the peer sent a bad frame,
      // which costs it score.
      if (!rpc.error().transport) {
        std::lock_guard lock(mu_);
        ++stats_.malformedRpcs;
        scores_.AddBehaviourPenalty(remote);
      }
      break;
    }
    auto decoded = DecodeRpc(*rpc);
    if (!decoded) {
      std::lock_guard lock(mu_);
      ++stats_.malformedRpcs;
      scores_.AddBehaviourPenalty(remote);
      break;
    }
    // The next RPC is read only after this one is handled, so a stream's RPCs keep their order and
    // a busy router slows the reading.
    handleRpc(peer, std::move(*decoded));
    // This lock ends with the loop body, before the next read suspends. A mutex held across a
    // suspension could be released on another thread.
    std::lock_guard lock(mu_);
    if (closed_ || peer->removed) break;
  }
  stream->Reset();
  std::lock_guard lock(mu_);
  --peer->inboundCount;
}

void GossipSub::peerGone(const PeerId& id) {
  // The event is about one connection. While another to the same peer remains, its state is kept.
  if (host_->ConnectednessOf(id) != Connectedness::NotConnected) return;
  std::lock_guard lock(mu_);
  removePeerLocked(id);
}

void GossipSub::removePeerLocked(const PeerId& id) {
  const auto found = peers_.find(id);
  if (found == peers_.end()) return;
  // Keeps the state alive after the erase below. Coroutines may hold it as well, and they learn
  // from removed that they must stop.
  PeerPtr peer = found->second;
  peers_.erase(found);
  peer->removed = true;
  peer->outbox->Close();
  if (peer->outStream) peer->outStream->Reset();
  for (const auto& weak : peer->inbound) {
    if (auto stream = weak.lock()) resetOnHome(stream);
  }
  // The peer's own topic list leads to the topicPeers_ entries to clean, without a walk over every
  // topic. Sets left empty are erased, so the map holds only topics with a known peer.
  for (const auto& topic : peer->topics) {
    const auto tp = topicPeers_.find(topic);
    if (tp != topicPeers_.end()) {
      tp->second.erase(id);
      if (tp->second.empty()) topicPeers_.erase(tp);
    }
  }
  for (auto& [topic, mesh] : meshes_) mesh->peers.erase(id);
  for (auto& [topic, fanout] : fanout_) fanout->peers.erase(id);
  scores_.Disconnected(id, net::Clock::now());
}

// ---- Sending ---------------------------------------------------------------

void GossipSub::sendEncodedLocked(PeerState& peer, EncodedRpc rpc) {
  // A full or closed outbox loses the RPC. The sender gets no error; only the counter shows it.
  if (!peer.outbox->Push(std::move(rpc))) ++stats_.outboundDropped;
}

void GossipSub::sendLocked(PeerState& peer, const Rpc& rpc) {
  sendEncodedLocked(peer, std::make_shared<const Bytes>(EncodeRpc(rpc)));
}

void GossipSub::sendControlLocked(Outgoing& out) {
  for (auto& [id, control] : out) {
    if (control.Empty()) continue;
    const auto found = peers_.find(id);
    if (found == peers_.end()) continue;
    Rpc rpc;
    // All control entries gathered for one peer leave in a single RPC. They are moved out, and the
    // map is cleared at the end, so the caller must not expect them afterwards.
    rpc.control = std::move(control);
    sendLocked(*found->second, rpc);
  }
  out.clear();
}

Rpc GossipSub::helloLocked() const {
  Rpc hello;
  for (const auto& [topic, mesh] : meshes_) hello.subscriptions.push_back(SubOpts{true, topic});
  return hello;
}

// ---- Receiving -------------------------------------------------------------

void GossipSub::handleRpc(const PeerPtr& peer, Rpc rpc) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || peer->removed) return;
    // With the default threshold of -80, a score of exactly -80 is still served and anything lower
    // has the whole RPC ignored, subscriptions included.
    if (scores_.Score(peer->id) < config_.graylistThreshold) {
      ++stats_.graylistedRpcs;
      return;
    }
    // Subscriptions are applied first, so the messages and control entries of the same RPC are
    // handled with the peer's topics up to date.
    handleSubscriptionsLocked(*peer, rpc.subscriptions);
  }
  for (auto& message : rpc.publish) handleMessage(peer, std::move(message));
  if (!rpc.control) return;
  std::vector<PeerId> pxPeers;
  {
    std::lock_guard lock(mu_);
    // The lock was released while messages were handled, so closing and removal are checked again.
    if (!closed_ && !peer->removed) handleControlLocked(*peer, *rpc.control, pxPeers);
  }
  for (const auto& id : pxPeers) connectPx(id);
}

void GossipSub::handleSubscriptionsLocked(PeerState& peer, const std::vector<SubOpts>& subs) {
  for (const auto& sub : subs) {
    if (sub.subscribe) {
      // The limit holds back only new topics: repeating a known one passes even when the list is
      // full. An entry over the limit is skipped and the rest are still processed.
      if (!peer.topics.contains(sub.topic) && peer.topics.size() >= config_.maxTopicsPerPeer) continue;
      peer.topics.insert(sub.topic);
      topicPeers_[sub.topic].insert(peer.id);
      continue;
    }
    // Unsubscribing from a topic that was not recorded changes nothing. Otherwise the peer also
    // leaves our mesh and fanout for it, so we stop choosing it for that topic's messages.
    if (!peer.topics.erase(sub.topic)) continue;
    const auto tp = topicPeers_.find(sub.topic);
    if (tp != topicPeers_.end()) {
      tp->second.erase(peer.id);
      if (tp->second.empty()) topicPeers_.erase(tp);
    }
    const auto mesh = meshes_.find(sub.topic);
    if (mesh != meshes_.end()) mesh->second->peers.erase(peer.id);
    const auto fanout = fanout_.find(sub.topic);
    if (fanout != fanout_.end()) fanout->second->peers.erase(peer.id);
  }
}

ValidationResult GossipSub::validate(const ReceivedMessage& message) {
  // Copied out under the lock, so replacing or unregistering the validator meanwhile does not
  // destroy the one being run. A topic without a validator accepts everything.
  TopicValidator validator;
  {
    std::lock_guard lock(mu_);
    const auto found = validators_.find(message.topic);
    if (found != validators_.end()) validator = found->second;
  }
  // Application code runs outside the lock: it may call back into the router.
  return validator ? validator(message) : ValidationResult::Accept;
}

void GossipSub::handleMessage(const PeerPtr& peer, Message message) {
  const Bytes id = MessageId(message);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Any copy keeps the promise of whoever advertised it.
    promises_.erase(idKey(id));
    // Size, duplicate and topic checks come before the signature check, so most unwanted messages
    // are dropped without that cost. A message of exactly maxMessageBytes passes.
    if (message.data && message.data->size() > config_.maxMessageBytes) {
      ++stats_.oversized;
      scores_.AddInvalidMessage(peer->id);
      return;
    }
    if (seen_.Contains(id, net::Clock::now())) {
      ++stats_.duplicates;
      return;
    }
    // Messages of topics we are not in cannot be judged; they are let go.
    if (!meshes_.contains(message.topic)) return;
  }
  // Not remembered as seen: a forged copy must not shadow the real message.
  if (!Verify(message)) {
    std::lock_guard lock(mu_);
    ++stats_.badSignature;
    scores_.AddInvalidMessage(peer->id);
    return;
  }
  // The author is dereferenced without a check, so this must stay below Verify.
  const ReceivedMessage received{
      .from = *PeerId::FromBytes(*message.from),
      .receivedFrom = peer->id,
      .topic = message.topic,
      .data = message.data.value_or(Bytes{}),
      .id = id,
      .seqno = decodeSeqno(message.seqno),
  };
  const ValidationResult verdict = validate(received);

  std::vector<std::shared_ptr<Subscription>> subscribers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Two peers may bring the same message at once, and both copies can pass the earlier check;
    // only the first Add returns true. It runs before the verdict is looked at, so rejected and
    // ignored messages are remembered too and later copies stop at the duplicate check.
    const bool fresh = seen_.Add(id, net::Clock::now());
    if (verdict == ValidationResult::Reject) {
      ++stats_.rejected;
      scores_.AddInvalidMessage(peer->id);
      return;
    }
    if (verdict == ValidationResult::Ignore) {
      ++stats_.ignored;
      return;
    }
    if (!fresh) {
      ++stats_.duplicates;
      return;
    }
    // The last subscription may have been cancelled while the validator ran.
    if (!meshes_.contains(message.topic)) return;
    forwardLocked(message, peer->id, received.from);
    // This moves the message away, so forwarding comes before it and the code after it uses the
    // copy in received.
    mcache_.Put(id, std::move(message));
    subscribers = subscribersLocked(received.topic);
  }
  deliver(subscribers, received);
}

void GossipSub::forwardLocked(const Message& message, const PeerId& source, const PeerId& author) {
  const auto mesh = meshes_.find(message.topic);
  if (mesh == meshes_.end()) return;
  Rpc rpc;
  rpc.publish.push_back(message);
  // Encoded once and shared: each outbox holds a pointer to the same bytes. The neighbour that
  // sent the message and its author are skipped, as both have it already.
  const auto encoded = std::make_shared<const Bytes>(EncodeRpc(rpc));
  for (const auto& id : mesh->second->peers) {
    if (id == source || id == author) continue;
    const auto found = peers_.find(id);
    if (found != peers_.end()) sendEncodedLocked(*found->second, encoded);
  }
}

std::vector<std::shared_ptr<Subscription>> GossipSub::subscribersLocked(const std::string& topic) {
  std::vector<std::shared_ptr<Subscription>> out;
  const auto mesh = meshes_.find(topic);
  if (mesh == meshes_.end()) return out;
  // Counted once per message for a subscribed topic, whatever the number of subscriptions.
  ++stats_.delivered;
  for (const auto& weak : mesh->second->subscriptions) {
    // The strong pointers keep the subscriptions alive until deliver runs, after the lock is
    // released.
    if (auto sub = weak.lock()) out.push_back(std::move(sub));
  }
  return out;
}

// Outside the router's lock: handing over a message may resume the
// subscriber's coroutine right here.
void GossipSub::deliver(const std::vector<std::shared_ptr<Subscription>>& subscribers,
                        const ReceivedMessage& message) {
  std::uint64_t dropped = 0;
  for (const auto& sub : subscribers) {
    if (!sub->deliver(message)) ++dropped;
  }
  if (dropped == 0) return;
  std::lock_guard lock(mu_);
  stats_.subscriptionDropped += dropped;
}

// ---- Publishing ------------------------------------------------------------

Result<void> GossipSub::publish(const std::string& topic, Bytes data) {
  if (data.size() > config_.maxMessageBytes) return Fail("pubsub: message above the size limit");
  if (topic.size() > kMaxTopicBytes) return Fail("pubsub: topic name too long");
  Message message;
  message.topic = topic;
  message.data = std::move(data);
  Sign(message, host_->Identity());
  const ReceivedMessage own{
      .from = self_,
      .receivedFrom = self_,
      .topic = topic,
      .data = *message.data,
      .id = MessageId(message),
      .seqno = decodeSeqno(message.seqno),
  };
  const ValidationResult verdict = validate(own);
  // Our own messages pass the same validator as received ones. Ignore refuses them just as Reject
  // does, and nothing has been queued or counted yet.
  if (verdict != ValidationResult::Accept) return Fail("pubsub: message refused by the topic validator");

  std::vector<std::shared_ptr<Subscription>> subscribers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("pubsub: router closed");
    publishLocked(std::move(message), own.id);
    subscribers = subscribersLocked(topic);
  }
  deliver(subscribers, own);
  return {};
}

void GossipSub::publishLocked(Message message, const Bytes& id) {
  // A reference into message, which is why the message is moved into the cache only at the very
  // end.
  const std::string& topic = message.topic;
  const auto now = net::Clock::now();
  // Marks our own message as seen, so copies that neighbours send back are dropped as duplicates.
  seen_.Add(id, now);
  std::unordered_set<PeerId> targets;
  const auto mesh = meshes_.find(topic);
  // Flood publishing takes each known subscriber of the topic with a good enough score, whether in
  // the mesh or not. Without it the mesh peers are used, or the fanout peers if we are not
  // subscribed.
  if (config_.floodPublish) {
    const auto tp = topicPeers_.find(topic);
    if (tp != topicPeers_.end()) {
      for (const auto& id : tp->second) {
        if (scores_.Score(id) >= config_.publishThreshold) targets.insert(id);
      }
    }
  } else if (mesh != meshes_.end()) {
    targets = mesh->second->peers;
  } else {
    auto& fanout = fanout_[topic];
    if (!fanout) fanout = std::make_unique<FanoutState>();
    fanout->lastPublish = now;
    // Fanout peers are picked, up to d of them, only when the set is empty. Later publications
    // reuse them, while lastPublish is renewed each time.
    if (fanout->peers.empty()) {
      for (const auto& id : pickPeersLocked(topic, config_.d, [this](const PeerState& p) {
             return scores_.Score(p.id) >= config_.publishThreshold;
           })) {
        fanout->peers.insert(id);
      }
    }
    targets = fanout->peers;
  }
  Rpc rpc;
  rpc.publish.push_back(message);
  const auto encoded = std::make_shared<const Bytes>(EncodeRpc(rpc));
  for (const auto& id : targets) {
    const auto found = peers_.find(id);
    if (found != peers_.end()) sendEncodedLocked(*found->second, encoded);
  }
  ++stats_.published;
  mcache_.Put(id, std::move(message));
}

// ---- Topics and subscriptions ----------------------------------------------

Result<std::shared_ptr<Topic>> GossipSub::Join(std::string topic) {
  if (topic.empty() || topic.size() > kMaxTopicBytes) return Fail("pubsub: bad topic name");
  std::lock_guard lock(mu_);
  if (closed_) return Fail("pubsub: router closed");
  // The insert is also the test: it reports false if the name was already there.
  if (!handles_.insert(topic).second) return Fail("pubsub: topic already joined");
  // The handle owns the router, so the router lives at least as long as its handles.
  return std::shared_ptr<Topic>(new Topic(shared_from_this(), std::move(topic)));
}

Result<void> GossipSub::closeTopic(const std::string& topic) {
  std::lock_guard lock(mu_);
  const auto mesh = meshes_.find(topic);
  if (mesh != meshes_.end()) {
    const auto& subs = mesh->second->subscriptions;
    // A subscription already destroyed does not count, even if its entry has not been removed yet.
    // Success frees the handle's name only; the mesh is left when the last subscription goes.
    if (std::any_of(subs.begin(), subs.end(), [](const auto& weak) { return !weak.expired(); })) {
      return Fail("pubsub: topic has active subscriptions");
    }
  }
  handles_.erase(topic);
  return {};
}

Result<std::shared_ptr<Subscription>> GossipSub::subscribe(const std::string& topic) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("pubsub: router closed");
  std::shared_ptr<Subscription> sub(
      new Subscription(weak_from_this(), topic, host_->Context().get_executor(), config_.subscriptionBuffer));
  // The first subscription joins the mesh and later ones share it. joinLocked has to create the
  // entry, because at() throws if it is missing.
  if (!meshes_.contains(topic)) joinLocked(topic);
  meshes_.at(topic)->subscriptions.push_back(sub);
  return sub;
}

void GossipSub::unsubscribe(const std::string& topic, const Subscription* subscription) {
  // Other subscriptions are held here while the lock is: if one loses its
  // last owner meanwhile, it is destroyed, and unsubscribes, after the lock.
  std::vector<std::shared_ptr<Subscription>> others;
  std::lock_guard lock(mu_);
  if (closed_) return;
  const auto mesh = meshes_.find(topic);
  if (mesh == meshes_.end()) return;
  auto& subs = mesh->second->subscriptions;
  // Dead entries go together with the caller's own. The raw pointer is only compared, not
  // dereferenced, since the subscription may be in its destructor.
  std::erase_if(subs, [&](const std::weak_ptr<Subscription>& weak) {
    auto sub = weak.lock();
    if (!sub || sub.get() == subscription) return true;
    others.push_back(std::move(sub));
    return false;
  });
  // Later subscribers need the mesh, so it is left only when no live subscription remains.
  if (subs.empty()) leaveLocked(topic);
}

void GossipSub::RegisterTopicValidator(std::string topic, TopicValidator validator) {
  std::lock_guard lock(mu_);
  // Replaces an earlier validator of the topic. The topic need not be joined, and the validator
  // applies to received and own messages alike.
  validators_[std::move(topic)] = std::move(validator);
}

void GossipSub::UnregisterTopicValidator(const std::string& topic) {
  std::lock_guard lock(mu_);
  validators_.erase(topic);
}

std::vector<std::string> GossipSub::Topics() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [topic, mesh] : meshes_) out.push_back(topic);
  return out;
}

std::vector<PeerId> GossipSub::ListPeers(const std::string& topic) const {
  std::lock_guard lock(mu_);
  // These are peers that announced the topic to us, whether we are subscribed or not. MeshPeers
  // gives our chosen neighbours and is empty without a subscription.
  const auto found = topicPeers_.find(topic);
  if (found == topicPeers_.end()) return {};
  return std::vector<PeerId>(found->second.begin(), found->second.end());
}

std::vector<PeerId> GossipSub::MeshPeers(const std::string& topic) const {
  std::lock_guard lock(mu_);
  const auto found = meshes_.find(topic);
  if (found == meshes_.end()) return {};
  return std::vector<PeerId>(found->second->peers.begin(), found->second->peers.end());
}

double GossipSub::PeerScore(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  return scores_.Score(peer);
}

GossipSubStats GossipSub::Stats() const {
  std::lock_guard lock(mu_);
  // A copy made under the lock, so its counters all belong to one moment.
  return stats_;
}

}  // namespace p2p::gossipsub
