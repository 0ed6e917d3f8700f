/*
 * Implements a distributed hash table node on top of a Host. On the server side, serve reads
 * requests from a stream, applies the per-peer limits and sends what answer returns. On the client
 * side, the public operations run private coroutines through onOwnStrand; those call query, which
 * walks towards a key by way of request and exchange. Identify results and request outcomes both
 * feed the routing table. mu_ guards the maps shared between strands, and Close ends running work
 * through the registered stoppers. Validators must be set before values of their namespace can be
 * put or fetched.
 */
#include "p2p/protocols/kad/dht.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <fmt/format.h>
#include <random>

#include "p2p/multiformats/multihash.hpp"
#include "p2p/net/async_util.hpp"

namespace p2p::kad {

namespace {

using asio::experimental::awaitable_operators::operator||;

constexpr auto kBootstrapDialTimeout = std::chrono::seconds(10);
// Addresses learned from answers: long enough to dial them during lookups.
constexpr auto kLearnedAddrTtl = std::chrono::minutes(10);
// A provider's addresses are trusted no longer than this after it announced.
constexpr auto kProviderAddrTtl = std::chrono::minutes(30);
constexpr auto kProviderExpiryInterval = std::chrono::hours(1);
// Refreshing deeper buckets costs 2^(cpl+1) hashes to find a target.
constexpr std::size_t kMaxRefreshPrefix = 15;
constexpr std::size_t kMaxRateLimitedPeers = 4096;

void ignoreError(const std::exception_ptr&) {}

std::string textOf(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// The UTC date-time text records carry as their reception time.
std::string nowText() {
  // gmtime_r fills a local struct, so concurrent callers share no buffer. tm_year counts from 1900
  // and tm_mon from 0, hence the additions below.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

Message requestOf(MessageType type, Bytes key) {
  Message message;
  message.type = type;
  message.key = std::move(key);
  return message;
}

Message putMessage(const Bytes& key, const Bytes& value) {
  Message message = requestOf(MessageType::PutValue, key);
  // The receiver overwrites the time field with its own clock in answer.
  message.record = Record{key, value, ""};
  return message;
}

PeerAddrs peerAddrs(PeerId id, std::vector<Multiaddr> addrs) { return PeerAddrs{std::move(id), std::move(addrs)}; }

// A peer ID whose key shares exactly cpl leading bits with self.
Bytes randomKeyInBucket(const Key& self, std::size_t cpl) {
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937_64 random{std::random_device{}()};
  Bytes digest(kKeyBytes);
  // A random key shares exactly cpl bits with a chance of 1 in 2^(cpl+1). The limit is eight times
  // the expected number of tries: for cpl 3, 16 expected and 128 allowed.
  for (std::size_t attempt = 0; attempt < (std::size_t{1} << (cpl + 4)); ++attempt) {
    for (auto& byte : digest) byte = static_cast<std::uint8_t>(random());
    Bytes id = multiformats::EncodeMultihash(0x12, digest);
    if (CommonPrefixLength(self, KeyFor(id)) == cpl) return id;
  }
  // Reached when the tries run out: the last ID drawn is still a valid lookup target, just for
  // another bucket.
  return multiformats::EncodeMultihash(0x12, digest);
}

// Gathers the outcome of one value lookup. Peers without a usable value are remembered so that
// getValue can send them the best one.
struct ValueSearch {
  struct Found {
    PeerId peer;
    Bytes value;
  };
  std::vector<Found> found;
  std::vector<PeerId> withoutValue;
};

void addFound(ValueSearch& search, const PeerId& peer, const Bytes& value) {
  search.found.push_back(ValueSearch::Found{peer, value});
}

// Keeps each valid value a peer returns; ends the lookup at quorum.
QueryOnReply collectValues(std::shared_ptr<ValueSearch> search, Bytes key,
                           std::shared_ptr<const Validator> validator, std::size_t quorum) {
  return [search, key = std::move(key), validator, quorum](const PeerId& peer, const Message& reply, std::size_t) {
    // The record must be for the key asked about and pass validation. A peer that sends something
    // else is treated like one that has no value.
    if (reply.record && reply.record->key == key && validator->Validate(key, reply.record->value)) {
      addFound(*search, peer, reply.record->value);
    } else {
      search->withoutValue.push_back(peer);
    }
    // A local copy added by getValue counts as well: with a quorum of 4 it leaves three to collect
    // from peers.
    return search->found.size() >= quorum;
  };
}

// Removes duplicates and counts providers for one search. The local store and the network replies
// report into the same object, so a provider known locally is not announced twice.
struct ProviderSearch {
  std::set<PeerId> seen;
  std::size_t max = 0;
  std::function<void(const PeerAddrs&)> onFound;

  // False once max providers were reported.
  bool Report(const PeerId& id, std::vector<Multiaddr> addrs) {
    // A duplicate is not passed on and does not use up the limit, but the return value still says
    // whether more are wanted.
    if (seen.size() >= max || !seen.insert(id).second) return seen.size() < max;
    onFound(PeerAddrs{id, std::move(addrs)});
    return seen.size() < max;
  }
};

QueryOnReply collectProviders(std::shared_ptr<ProviderSearch> search, std::shared_ptr<Host> host) {
  return [search, host](const PeerId&, const Message& reply, std::size_t) {
    for (const auto& info : reply.providerPeers) {
      auto id = PeerId::FromBytes(info.id);
      if (!id) continue;
      // Our own addresses come from the host, so what others claim about us is not stored.
      if (!info.addrs.empty() && *id != host->ID()) host->Peerstore().AddAddrs(*id, info.addrs, kProviderAddrTtl);
      // Read back from the peer store, so the result also includes addresses known from elsewhere,
      // even when the reply had none.
      auto addrs = *id == host->ID() ? host->Addrs() : host->Peerstore().Addrs(*id);
      if (!search->Report(*id, std::move(addrs))) return true;
    }
    return false;
  };
}

// Ends the lookup once some peer names the target.
QueryOnReply watchFor(PeerId target, std::shared_ptr<bool> found) {
  return [target = std::move(target), found](const PeerId& from, const Message& reply, std::size_t) {
    // A reply from the target itself is proof enough. Being named by another peer counts only with
    // an address, since findPeer must return one.
    if (from == target) *found = true;
    for (const auto& info : reply.closerPeers)
      if (info.id == target.ToBytes() && !info.addrs.empty()) *found = true;
    return *found;
  };
}

// co_spawn needs a default-constructible result, which Result<T> may not be.
template <class T>
asio::awaitable<std::optional<Result<T>>> optionalOf(asio::awaitable<Result<T>> op) {
  // The optional supplies the empty state. onOwnStrand unwraps it again.
  co_return co_await std::move(op);
}

asio::awaitable<bool> connectOk(std::shared_ptr<Host> host, PeerAddrs peer) {
  auto connected = co_await host->Connect(std::move(peer), kBootstrapDialTimeout);
  co_return connected.has_value();
}

// Runs f when the scope ends, including an early co_return or an exception. A copy would run f a
// second time, so onScopeExit builds the object directly in the caller's variable.
template <class F>
struct ScopeExit {
  F f;
  ~ScopeExit() { f(); }
};
template <class F>
ScopeExit<F> onScopeExit(F f) {
  return ScopeExit<F>{std::move(f)};
}

}  // namespace

// The object must be owned by a shared_ptr, because Start and the operations use weak_from_this
// and shared_from_this.
std::shared_ptr<Dht> Dht::Create(std::shared_ptr<Host> host, DhtConfig config) {
  return std::shared_ptr<Dht>(new Dht(std::move(host), std::move(config)));
}

// Several initialisers read earlier members: protocol_ needs config_, protocols_ needs protocol_,
// and table_ needs host_ and config_. Members are initialised in declaration order, so reordering
// them in the class would break this.
Dht::Dht(std::shared_ptr<Host> host, DhtConfig config)
    : host_(std::move(host)),
      config_(std::move(config)),
      protocol_(ProtocolId(config_.protocolPrefix)),
      protocols_(1, protocol_),
      table_(host_->ID(), config_.bucketSize),
      records_(config_.records),
      providers_(config_.providers) {}

Dht::~Dht() { Close(); }

void Dht::SetValidator(std::string ns, std::shared_ptr<const Validator> validator) {
  // Must come before ns is moved into the map below. The record store checks values put into it,
  // while the map serves our own puts and gets.
  records_.SetValidator(ns, validator);
  std::lock_guard lock(mu_);
  validators_[std::move(ns)] = std::move(validator);
}

Result<std::shared_ptr<const Validator>> Dht::validatorFor(ByteView key) const {
  const auto ns = KeyNamespace(key);
  if (!ns) return Fail("kad: key has no namespace");
  std::lock_guard lock(mu_);
  const auto found = validators_.find(*ns);
  if (found == validators_.end()) return Fail(fmt::format("kad: no validator for namespace {}", *ns));
  // Hands out shared ownership, so an operation under way keeps its validator even if SetValidator
  // replaces it.
  return found->second;
}

void Dht::Start() {
  {
    std::lock_guard lock(mu_);
    // A second Start, or one after Close, does nothing. A closed Dht cannot be started again.
    if (started_ || closed()) return;
    started_ = true;
  }
  std::weak_ptr<Dht> weak = weak_from_this();
  // Callbacks held by the host capture a weak pointer, so they do not keep the Dht alive and do
  // nothing once it is gone.
  host_->OnIdentified([weak](const net::ConnectionPtr& conn, const protocols::IdentifyInfo& info) {
    if (auto self = weak.lock()) self->onIdentified(conn->remote, info);
  });
  if (config_.mode == Mode::Server) {
    host_->SetStreamHandler(protocol_, [weak](net::IncomingStream in) -> asio::awaitable<void> {
      if (auto self = weak.lock()) co_await self->serve(std::move(in));
    });
  }
  // Peers identified before we started.
  for (const auto& peer : host_->ConnectedPeers())
    if (host_->Peerstore().SupportsProtocol(peer, protocol_)) table_.Add(peer);

  StartPeriodic("refresh", config_.refreshInterval, [weak]() -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->refresh();
  });
  StartPeriodic("republish", config_.providerRepublish, [weak]() -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->republish();
  });
  StartPeriodic("expire", kProviderExpiryInterval, [weak]() -> asio::awaitable<void> {
    if (auto self = weak.lock()) self->providers_.Expire(ProviderStore::Clock::now());
    co_return;
  });
}

void Dht::Close() {
  // The exchange lets one caller through, so an explicit Close followed by the destructor does the
  // work once.
  if (closed_.exchange(true)) return;
  bool serving = false;
  std::vector<std::shared_ptr<Stopper>> stoppers;
  {
    // closed_ is already set when the lock is taken. A stopper registered earlier is collected
    // here, and a later registerStopper sees the flag and stops its own.
    std::lock_guard lock(mu_);
    serving = started_ && config_.mode == Mode::Server;
    for (const auto& [key, weak] : stoppers_)
      if (auto stopper = weak.lock()) stoppers.push_back(std::move(stopper));
    stoppers_.clear();
  }
  if (serving) host_->RemoveStreamHandler(protocol_);
  // Done after mu_ is released, so work that ends now can call unregisterStopper, which takes the
  // same lock.
  for (const auto& stopper : stoppers) stopper->Stop();
}

std::size_t Dht::RoutingTableSize() const { return table_.Size(); }
bool Dht::RoutingTableContains(const PeerId& peer) const { return table_.Contains(peer); }
Mode Dht::GetMode() const { return config_.mode; }

DhtStats Dht::Stats() const {
  DhtStats stats;
  // The counters are loaded one by one, so a lookup finishing meanwhile may show in one and not
  // yet in another. Requests include failed ones, while lookups and hops count successful queries.
  stats.lookups = lookups_.load();
  stats.requests = requests_.load();
  stats.hops = hops_.load();
  return stats;
}

std::shared_ptr<Stopper> Dht::registerStopper(asio::any_io_executor strand) {
  auto stopper = std::make_shared<Stopper>(std::move(strand));
  std::lock_guard lock(mu_);
  // Checked under the lock Close takes, so no stopper escapes it.
  if (closed()) {
    stopper->Stop();
    return stopper;
  }
  // Held weakly: the operation owns its stopper, and the entry only lets Close reach it.
  stoppers_[stopper.get()] = stopper;
  return stopper;
}

void Dht::unregisterStopper(const std::shared_ptr<Stopper>& stopper) {
  std::lock_guard lock(mu_);
  stoppers_.erase(stopper.get());
}

void Dht::StartPeriodic(std::string name, net::Clock::duration every, std::function<asio::awaitable<void>()> task) {
  auto strand = asio::make_strand(host_->Context());
  {
    std::lock_guard lock(mu_);
    // A name can be started once, so a repeated call with the same name does not create a second
    // loop. The lock ends here because registerStopper takes it again.
    if (closed() || !periodic_.insert(name).second) return;
  }
  auto stopper = registerStopper(strand);
  auto loop = [stopper, every, task = std::move(task)]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer tick(executor);
    while (!stopper->Stopped()) {
      // The wait comes first and is set anew after the task finishes. The first run is therefore
      // one interval after the start, and a slow task delays the next run but does not overlap it.
      tick.expires_after(every);
      auto woke = co_await (tick.async_wait(asio::as_tuple(asio::use_awaitable)) || stopper->Wait());
      // Index 1 means the stopper won the race. The second test covers a stop that arrived
      // together with the tick.
      if (woke.index() == 1 || stopper->Stopped()) break;
      co_await task();
    }
  };
  asio::co_spawn(strand, std::move(loop), ignoreError);
}

template <class T>
asio::awaitable<Result<T>> Dht::onOwnStrand(asio::awaitable<Result<T>> op) {
  // Coroutines start when awaited, so on a closed Dht the operation passed in is discarded before
  // its body runs.
  if (closed()) co_return Fail("kad: closed");
  // The operation uses this through raw member access, so ownership is held until its result is
  // back.
  auto self = shared_from_this();
  auto strand = asio::make_strand(host_->Context());
  auto result = co_await net::RunOn(strand, optionalOf(std::move(op)));
  co_return std::move(*result);
}

// ---- Routing table upkeep ----

void Dht::onIdentified(const PeerId& peer, const protocols::IdentifyInfo& info) {
  if (closed()) return;
  // An empty protocol list says nothing about serving, as in a push that leaves it out, and then
  // the table is left as it is.
  const bool serves = std::find(info.protocols.begin(), info.protocols.end(), protocol_) != info.protocols.end();
  if (serves) {
    table_.Add(peer);
  } else if (!info.protocols.empty()) {
    // It stopped serving (or never did): client peers stay out of the table.
    table_.Remove(peer);
  }
}

std::vector<PeerId> Dht::learnPeers(const std::vector<PeerInfo>& peers) {
  std::vector<PeerId> out;
  for (const auto& info : peers) {
    auto id = PeerId::FromBytes(info.id);
    // Malformed IDs and our own are left out, so a lookup does not turn back to us. A peer without
    // addresses is still returned, since the peer store may already know some.
    if (!id || *id == host_->ID()) continue;
    if (!info.addrs.empty()) host_->Peerstore().AddAddrs(*id, info.addrs, kLearnedAddrTtl);
    out.push_back(std::move(*id));
  }
  return out;
}

// ---- Server side ----

bool Dht::admitStream(const PeerId& peer) {
  std::lock_guard lock(mu_);
  auto& count = inboundStreams_[peer];
  // The slot is taken by the increment under the same lock, so concurrent streams cannot both
  // claim the last one. A successful call has to be paired with releaseStream.
  if (count >= config_.maxInboundStreamsPerPeer) return false;
  ++count;
  return true;
}

void Dht::releaseStream(const PeerId& peer) {
  std::lock_guard lock(mu_);
  auto found = inboundStreams_.find(peer);
  // The entry goes at zero, which keeps the map to peers that have streams open.
  if (found != inboundStreams_.end() && --found->second == 0) inboundStreams_.erase(found);
}

// Token bucket per peer: a request costs one token, and tokens return with time up to the burst.
// With a burst of 10 and 5 per second, an empty bucket allows 2 requests after 0.4 seconds and is
// full after 2.
bool Dht::admitRequest(const PeerId& peer) {
  const auto now = net::Clock::now();
  std::lock_guard lock(mu_);
  // The sweep runs only when a new peer meets a full map. If no bucket has refilled, the newcomer
  // is refused, while peers already in the map carry on.
  if (rate_.size() >= kMaxRateLimitedPeers && !rate_.contains(peer)) {
    // Forget peers whose bucket has refilled: they owe us nothing.
    std::erase_if(rate_, [&](const auto& entry) {
      const double elapsed = std::chrono::duration<double>(now - entry.second.refilled).count();
      return entry.second.tokens + elapsed * config_.peerRequestsPerSecond >= config_.peerRequestBurst;
    });
    if (rate_.size() >= kMaxRateLimitedPeers) return false;
  }
  // A new peer starts with a full bucket. For a known one try_emplace changes nothing, and the
  // refill below brings it up to date.
  auto [entry, added] = rate_.try_emplace(peer, TokenBucket{config_.peerRequestBurst, now});
  auto& bucket = entry->second;
  const double elapsed = std::chrono::duration<double>(now - bucket.refilled).count();
  bucket.tokens = std::min(config_.peerRequestBurst, bucket.tokens + elapsed * config_.peerRequestsPerSecond);
  bucket.refilled = now;
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

// Describes a peer for use in a message. The address list is cut to the per-peer limit, and the
// connection field is set only when we are connected to it now.
PeerInfo Dht::peerInfo(const PeerId& peer) const {
  PeerInfo info;
  info.id = peer.ToBytes();
  info.addrs = peer == host_->ID() ? host_->Addrs() : host_->Peerstore().Addrs(peer);
  if (info.addrs.size() > kMaxAddrsPerPeer) info.addrs.resize(kMaxAddrsPerPeer);
  if (host_->ConnectednessOf(peer) == Connectedness::Connected) info.connection = ConnectionType::Connected;
  return info;
}

std::vector<PeerInfo> Dht::closerPeers(const Key& target, const PeerId& exclude) const {
  std::vector<PeerInfo> out;
  // Asks for one more than needed because the requester may be among them: for a bucket size of
  // 20, 21 are fetched and at most 20 returned. Skipped peers are not replaced, so the list can be
  // shorter.
  for (const auto& peer : table_.NearestPeers(target, config_.bucketSize + 1)) {
    if (peer == exclude) continue;
    PeerInfo info = peerInfo(peer);
    // Without an address nobody can reach it through us.
    if (info.addrs.empty()) continue;
    out.push_back(std::move(info));
    if (out.size() == config_.bucketSize) break;
  }
  return out;
}

// Has three outcomes: a message to send back, an empty optional when the request gets no reply,
// and an error, on which serve drops the stream.
Result<std::optional<Message>> Dht::answer(const PeerId& from, Message request) {
  Message reply = requestOf(request.type, request.key);
  const auto now = ProviderStore::Clock::now();
  switch (request.type) {
    case MessageType::Ping:
      return reply;
    case MessageType::FindNode:
      if (request.key.empty()) return Fail("kad: FIND_NODE without a key");
      reply.closerPeers = closerPeers(KeyFor(request.key), from);
      return reply;
    case MessageType::GetValue:
      if (request.key.empty()) return Fail("kad: GET_VALUE without a key");
      // The closer peers are sent with or without a record, so the requester can continue its
      // lookup either way.
      reply.record = records_.Get(request.key);
      reply.closerPeers = closerPeers(KeyFor(request.key), from);
      return reply;
    case MessageType::PutValue: {
      // The key appears both in the request and in the record. They must agree, or a value would
      // be stored under a key other than the one asked for.
      if (!request.record || request.record->key != request.key) return Fail("kad: PUT_VALUE record does not match");
      Record record = *request.record;
      record.timeReceived = nowText();
      auto stored = records_.Put(std::move(record));
      if (!stored) return std::unexpected(std::move(stored.error()));
      // The request itself is the acknowledgement, with the sender's record unchanged. The
      // reception time was set on the stored copy only.
      return request;
    }
    case MessageType::AddProvider: {
      if (!multiformats::DecodeMultihash(request.key)) return Fail("kad: provider key is not a multihash");
      for (const auto& info : request.providerPeers) {
        // Only the sender may announce itself.
        if (info.id != from.ToBytes()) continue;
        if (!info.addrs.empty()) host_->Peerstore().AddAddrs(from, info.addrs, kProviderAddrTtl);
        auto added = providers_.Add(request.key, from, now);
        if (!added) return std::unexpected(std::move(added.error()));
      }
      // An announcement gets no answer, which matches provide sending it with expectReply false.
      return std::optional<Message>();
    }
    case MessageType::GetProviders: {
      if (request.key.empty()) return Fail("kad: GET_PROVIDERS without a key");
      for (const auto& provider : providers_.Providers(request.key, now)) {
        reply.providerPeers.push_back(peerInfo(provider));
        // Stops at the message limit. Providers beyond it are left out of this reply.
        if (reply.providerPeers.size() == kMaxPeersPerMessage) break;
      }
      reply.closerPeers = closerPeers(KeyFor(request.key), from);
      return reply;
    }
  }
  return Fail("kad: unknown request");
}

asio::awaitable<void> Dht::serve(net::IncomingStream in) {
  auto self = shared_from_this();
  const PeerId peer = in.conn->remote;
  if (!admitStream(peer)) {
    in.stream->Reset();
    co_return;
  }
  // Gives the slot back on every way out. It is declared after self, so it is destroyed first and
  // the Dht still exists when releaseStream runs.
  auto release = onScopeExit([this, peer] { releaseStream(peer); });
  // One request after another until the remote closes, errs or idles.
  while (!closed()) {
    auto request = co_await net::WithTimeout(ReadMessage(*in.stream), config_.streamIdleTimeout, "kad: idle stream");
    if (!request) break;
    // Going over the rate ends the stream without an answer, not just this request.
    if (!admitRequest(peer)) break;
    auto reply = answer(peer, std::move(*request));
    if (!reply) break;
    if (!*reply) continue;
    const auto ec = co_await WriteMessage(*in.stream, **reply);
    if (ec) break;
  }
  in.stream->Reset();
}

// ---- Client side ----

// The deadline resets the stream instead of cancelling the operations on it:
// their work hops to the connection's strand, where a late cancellation
// could reach state already gone.
asio::awaitable<Result<Message>> Dht::exchange(PeerId peer, Message message, bool expectReply) {
  // Taken before the stream is opened, so the time spent opening counts against the same limit as
  // the write and the read.
  const auto deadline = net::Clock::now() + config_.requestTimeout;
  auto opened = co_await host_->NewStream(peer, protocols_, config_.requestTimeout);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<p2p::ByteStream> stream = std::move(opened->stream);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer watchdog(executor, deadline);
  // Holds the stream by shared_ptr, so a handler that runs late still has a valid object to reset.
  // On cancellation ec is set and the stream is left alone.
  watchdog.async_wait([stream](const p2p::ErrorCode& ec) {
    if (!ec) stream->Reset();
  });
  auto cancelWatchdog = onScopeExit([&watchdog] { watchdog.cancel(); });
  const auto written = co_await WriteMessage(*stream, message);
  if (written) {
    stream->Reset();
    co_return Fail("kad: cannot send the request: " + written.message());
  }
  if (!expectReply) {
    co_await stream->CloseWrite();
    // With no reply expected, the sent message stands in as the success value. It shows that the
    // write worked, not that the peer accepted it.
    co_return message;
  }
  auto reply = co_await ReadMessage(*stream);
  if (!reply) {
    stream->Reset();
    co_return reply;
  }
  co_await stream->CloseWrite();
  if (reply->type != message.type) co_return Fail("kad: answer of another type");
  co_return reply;
}

asio::awaitable<Result<Message>> Dht::request(PeerId peer, Message message, bool expectReply) {
  auto self = shared_from_this();
  ++requests_;
  auto reply = co_await exchange(peer, std::move(message), expectReply);
  if (reply) {
    // It accepted our protocol, so it serves the DHT.
    table_.Add(peer);
  } else {
    // One failure of whatever kind, a timeout included, takes the peer out of the table. It
    // returns with its next successful request or identify.
    table_.Remove(peer);
  }
  co_return reply;
}

asio::awaitable<bool> Dht::requestOk(std::shared_ptr<Stopper> stopper, PeerId peer, Message message,
                                     bool expectReply) {
  // Racing against the stopper lets Close end the wait early without sitting out the request
  // timeout.
  auto reply = co_await stopper->Race(request(std::move(peer), std::move(message), expectReply));
  co_return reply.has_value();
}

asio::awaitable<std::size_t> Dht::sendToAll(std::vector<PeerId> peers, Message message, bool expectReply) {
  auto executor = co_await asio::this_coro::executor;
  auto stopper = registerStopper(executor);
  std::vector<asio::awaitable<bool>> ops;
  // Builds one operation per peer, each with its own copy of the message. Nothing is sent until
  // CountSuccesses awaits them.
  for (auto& peer : peers) ops.push_back(requestOk(stopper, std::move(peer), message, expectReply));
  const std::size_t done = co_await CountSuccesses(std::move(ops));
  // One stopper covers the whole batch, so it is removed only after the last operation has
  // finished.
  unregisterStopper(stopper);
  co_return done;
}

// The lookup shared by the other operations: it starts from the given seeds plus the nearest peers
// in the table and asks them with messages of one type. onReply sees the answers and may end the
// lookup early; an empty one lets it run its course.
asio::awaitable<Result<QueryResult>> Dht::query(Bytes key, MessageType type, QueryOnReply onReply,
                                                std::vector<PeerId> seeds) {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  const Key target = KeyFor(key);
  for (auto& peer : table_.NearestPeers(target, config_.bucketSize)) seeds.push_back(std::move(peer));
  // An empty table and no seeds is an error rather than an empty result. Callers with local data,
  // such as getValue and putValue, carry on in spite of it.
  if (seeds.empty()) co_return Fail("kad: no peers to ask");
  auto stopper = registerStopper(executor);
  std::weak_ptr<Dht> weak = weak_from_this();
  const Message message = requestOf(type, std::move(key));
  // The callbacks given to RunQuery hold the Dht weakly and report failure or no peers once it is
  // gone.
  QueryRequest ask = [weak, message](PeerId peer) -> asio::awaitable<Result<Message>> {
    auto self = weak.lock();
    if (!self) co_return Fail("kad: closed");
    co_return co_await self->request(std::move(peer), message, true);
  };
  QueryLearn learn = [weak](const std::vector<PeerInfo>& peers) {
    auto self = weak.lock();
    return self ? self->learnPeers(peers) : std::vector<PeerId>();
  };
  QueryOptions options;
  options.k = config_.bucketSize;
  options.alpha = config_.alpha;
  auto result = co_await RunQuery(target, std::move(seeds), options, std::move(ask), std::move(onReply),
                                  std::move(learn), stopper);
  unregisterStopper(stopper);
  if (result) {
    ++lookups_;
    hops_ += result->hops;
  }
  co_return result;
}

asio::awaitable<Result<std::vector<PeerId>>> Dht::closestPeers(Bytes key) {
  auto result = co_await query(std::move(key), MessageType::FindNode, QueryOnReply(), std::vector<PeerId>());
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::move(result->closest);
}

asio::awaitable<Result<void>> Dht::bootstrap() {
  auto self = shared_from_this();
  std::vector<asio::awaitable<bool>> dials;
  for (const auto& peer : config_.bootstrapPeers) {
    dials.push_back(connectOk(host_, peer));
  }
  const std::size_t reached = co_await CountSuccesses(std::move(dials));
  // Without configured bootstrap peers this is not a failure, so the first node of a network can
  // come up alone.
  if (!config_.bootstrapPeers.empty() && reached == 0) co_return Fail("kad: no bootstrap peer reachable");
  // Identify may not have told us yet that they serve the DHT, so they seed
  // the lookup directly.
  std::vector<PeerId> seeds;
  for (const auto& peer : config_.bootstrapPeers)
    if (host_->ConnectednessOf(peer.id) == Connectedness::Connected) seeds.push_back(peer.id);
  auto found = co_await query(host_->ID().ToBytes(), MessageType::FindNode, QueryOnReply(), std::move(seeds));
  // A failed lookup counts only if some bootstrap peer was reached. With none configured, an empty
  // table still gives success.
  if (!found && reached > 0) co_return std::unexpected(std::move(found.error()));
  co_return Result<void>();
}

asio::awaitable<Result<void>> Dht::putValue(Bytes key, Bytes value) {
  auto validator = validatorFor(key);
  if (!validator) co_return std::unexpected(std::move(validator.error()));
  // Checked before anything is stored or sent, so an invalid value leaves no trace here or on
  // other peers.
  if (auto valid = (*validator)->Validate(key, value); !valid) {
    co_return Fail("kad: invalid record: " + valid.error().message);
  }
  bool storedHere = false;
  if (config_.mode == Mode::Server) {
    Record record;
    record.key = key;
    record.value = value;
    record.timeReceived = nowText();
    auto stored = records_.Put(std::move(record));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    storedHere = true;
  }
  auto closest = co_await closestPeers(key);
  // A server that has stored the value itself succeeds even when no other peer is found. A client
  // has no copy of its own and needs at least one peer to accept it.
  if (!closest && !storedHere) co_return std::unexpected(std::move(closest.error()));
  std::size_t stored = 0;
  if (closest) stored = co_await sendToAll(std::move(*closest), putMessage(key, value), true);
  if (stored == 0 && !storedHere) co_return Fail("kad: no peer stored the value");
  co_return Result<void>();
}

asio::awaitable<Result<Bytes>> Dht::getValue(Bytes key) {
  auto validator = validatorFor(key);
  if (!validator) co_return std::unexpected(std::move(validator.error()));
  auto search = std::make_shared<ValueSearch>();
  const auto local = records_.Get(key);
  // Goes in before the query, so the value can still be returned when the lookup fails, for
  // instance with no peers to ask.
  if (local) addFound(*search, host_->ID(), local->value);
  auto result = co_await query(key, MessageType::GetValue,
                               collectValues(search, key, *validator, config_.valueQuorum), std::vector<PeerId>());
  if (!result && search->found.empty()) co_return std::unexpected(std::move(result.error()));
  if (search->found.empty()) co_return Fail("kad: value not found");

  std::vector<Bytes> values;
  for (const auto& found : search->found) values.push_back(found.value);
  auto best = (*validator)->Select(key, values);
  // The validator's index is checked against the list before it is used.
  if (!best || *best >= values.size()) co_return Fail("kad: cannot select among the values found");
  Bytes bestValue = values[*best];

  // Holders of worse values, and close peers without one, get the best.
  std::vector<PeerId> outdated;
  // Our own entry is skipped here, because the local copy is corrected directly further down.
  for (const auto& found : search->found)
    if (found.value != bestValue && found.peer != host_->ID()) outdated.push_back(found.peer);
  // Of the peers without a value, only those among the closest to the key receive it, since that
  // is where later lookups end up.
  if (result) {
    for (const auto& peer : search->withoutValue)
      if (std::find(result->closest.begin(), result->closest.end(), peer) != result->closest.end())
        outdated.push_back(peer);
  }
  if (local && local->value != bestValue) {
    Record record;
    record.key = key;
    record.value = bestValue;
    record.timeReceived = nowText();
    records_.Put(std::move(record));
  }
  // The caller need not wait for the corrections.
  if (!outdated.empty()) {
    auto executor = co_await asio::this_coro::executor;
    // Detached from this call. Passing shared_from_this into the static coroutine keeps the Dht
    // alive until the corrections are done.
    asio::co_spawn(executor, correct(shared_from_this(), std::move(outdated), putMessage(key, bestValue)), ignoreError);
  }
  co_return bestValue;
}

asio::awaitable<void> Dht::correct(std::shared_ptr<Dht> self, std::vector<PeerId> peers, Message put) {
  co_await self->sendToAll(std::move(peers), std::move(put), true);
}

asio::awaitable<Result<void>> Dht::provide(Bytes key) {
  if (!multiformats::DecodeMultihash(key)) co_return Fail("kad: provider key is not a multihash");
  {
    std::lock_guard lock(mu_);
    // Remembered before the announcement, so republish tries again later even if this attempt
    // fails.
    provided_.insert(textOf(key));
  }
  bool storedHere = false;
  if (config_.mode == Mode::Server) storedHere = providers_.Add(key, host_->ID(), ProviderStore::Clock::now()).has_value();
  auto closest = co_await closestPeers(key);
  if (!closest && !storedHere) co_return std::unexpected(std::move(closest.error()));
  Message message = requestOf(MessageType::AddProvider, key);
  // The message names us as provider. Receivers compare this ID with the sender's and ignore
  // entries for other peers.
  message.providerPeers.push_back(peerInfo(host_->ID()));
  std::size_t sent = 0;
  // No reply is awaited, so the count says how many peers the message was written to.
  if (closest) sent = co_await sendToAll(std::move(*closest), std::move(message), false);
  if (sent == 0 && !storedHere) co_return Fail("kad: no peer took the provider record");
  co_return Result<void>();
}

asio::awaitable<Result<void>> Dht::findProviders(Bytes key, std::size_t max,
                                                 std::function<void(const PeerAddrs&)> onFound) {
  auto search = std::make_shared<ProviderSearch>();
  search->max = max;
  search->onFound = std::move(onFound);
  // Nothing was asked for, so this succeeds without touching the network.
  if (max == 0) co_return Result<void>();
  for (const auto& provider : providers_.Providers(key, ProviderStore::Clock::now())) {
    auto info = peerInfo(provider);
    // Enough local providers end the search here: with max 1 and one stored provider, no peer is
    // asked.
    if (!search->Report(provider, std::move(info.addrs))) co_return Result<void>();
  }
  auto result = co_await query(key, MessageType::GetProviders, collectProviders(search, host_), std::vector<PeerId>());
  // A failed lookup is an error only if nothing was found at all. Providers already passed to
  // onFound make it a success.
  if (!result && search->seen.empty()) co_return std::unexpected(std::move(result.error()));
  co_return Result<void>();
}

asio::awaitable<Result<PeerAddrs>> Dht::findPeer(PeerId peer) {
  if (peer == host_->ID()) co_return peerAddrs(peer, host_->Addrs());
  // A connected peer needs no lookup, and the addresses known for it are returned as they are,
  // even if there are none.
  if (host_->ConnectednessOf(peer) == Connectedness::Connected) {
    co_return peerAddrs(peer, host_->Peerstore().Addrs(peer));
  }
  auto found = std::make_shared<bool>(false);
  auto result = co_await query(peer.ToBytes(), MessageType::FindNode, watchFor(peer, found), std::vector<PeerId>());
  if (!result) co_return std::unexpected(std::move(result.error()));
  // Read from the peer store, where learnPeers puts the addresses that replies carried. If none
  // are there, the peer counts as not found.
  auto addrs = host_->Peerstore().Addrs(peer);
  if (!*found || addrs.empty()) co_return Fail("kad: peer not found");
  co_return peerAddrs(std::move(peer), std::move(addrs));
}

asio::awaitable<void> Dht::refresh() {
  auto self = shared_from_this();
  const Key selfKey = KeyFor(host_->ID());
  // Looking ourselves up fills the buckets near our own key. The result is not needed, since the
  // requests update the table as they go.
  co_await query(host_->ID().ToBytes(), MessageType::FindNode, QueryOnReply(), std::vector<PeerId>());
  // Finds the deepest bucket in use, so that empty ones beyond it cost no lookups. After the cap
  // below, at most 16 buckets are refreshed, 0 to 15.
  std::size_t deepest = 0;
  for (const auto& peer : table_.NearestPeers(selfKey, table_.Size()))
    deepest = std::max(deepest, table_.BucketIndex(peer));
  deepest = std::min(deepest, kMaxRefreshPrefix);
  for (std::size_t cpl = 0; cpl <= deepest && !closed(); ++cpl) {
    const auto now = net::Clock::now();
    {
      std::lock_guard lock(mu_);
      // A default time point marks a bucket not refreshed yet, which is due at once. The stamp is
      // set before the lookup, so a failed one also waits for the next interval.
      if (bucketRefreshed_[cpl] != net::Clock::time_point() && now - bucketRefreshed_[cpl] < config_.refreshInterval)
        continue;
      bucketRefreshed_[cpl] = now;
    }
    co_await query(randomKeyInBucket(selfKey, cpl), MessageType::FindNode, QueryOnReply(), std::vector<PeerId>());
  }
}

asio::awaitable<void> Dht::republish() {
  auto self = shared_from_this();
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    // Works on a copy, because provide takes mu_ itself and the lock must not be held across a
    // suspension.
    keys.assign(provided_.begin(), provided_.end());
  }
  for (const auto& key : keys) {
    if (closed()) break;
    co_await provide(Bytes(key.begin(), key.end()));
  }
}

// ---- Public operations: each runs on a strand of its own ----

asio::awaitable<Result<void>> Dht::Bootstrap() { co_return co_await onOwnStrand(bootstrap()); }

asio::awaitable<Result<void>> Dht::PutValue(Bytes key, Bytes value) {
  co_return co_await onOwnStrand(putValue(std::move(key), std::move(value)));
}

asio::awaitable<Result<Bytes>> Dht::GetValue(Bytes key) { co_return co_await onOwnStrand(getValue(std::move(key))); }

asio::awaitable<Result<void>> Dht::Provide(Bytes key) { co_return co_await onOwnStrand(provide(std::move(key))); }

// onFound is called during the lookup, as providers turn up, and not in one go at the end.
asio::awaitable<Result<void>> Dht::FindProviders(Bytes key, std::size_t max,
                                                 std::function<void(const PeerAddrs&)> onFound) {
  co_return co_await onOwnStrand(findProviders(std::move(key), max, std::move(onFound)));
}

asio::awaitable<Result<PeerAddrs>> Dht::FindPeer(PeerId peer) { co_return co_await onOwnStrand(findPeer(std::move(peer))); }

asio::awaitable<Result<std::vector<PeerId>>> Dht::GetClosestPeers(Bytes key) {
  co_return co_await onOwnStrand(closestPeers(std::move(key)));
}

}  // namespace p2p::kad
