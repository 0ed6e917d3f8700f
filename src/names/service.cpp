/*
 * Joins the local record store to the network. Records from gossip, peers' requests, sync answers
 * and the winning answer of a lookup all pass through the store, which decides whether they are
 * kept. A local registration goes the other way: it takes the single registration permit, looks
 * the name up, computes the proof of work on the blocking pool, stores the result and only then
 * spreads it. Lookups and spreading fan out into background coroutines started through the
 * context. The mutex guards just the state that closing touches: the running search's cancel flag,
 * the subscription and the closed mark.
 */
#include "names/service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "names/policy.hpp"
#include "p2p/net/async_util.hpp"
#include "p2p/protocols/gossipsub/router.hpp"
#include "p2p/protocols/kad/dht.hpp"
#include "service/blocking.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

namespace korvel::names {
namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A sync of 16 MiB briefly takes about eight times that as parsed JSON, so
// big exchanges go a couple at a time: requests served (two per peer) and
// syncs we start. The others wait their turn.
inline constexpr std::size_t kServedPerPeer = 2;
inline constexpr std::size_t kServedAtOnce = 2;
inline constexpr std::size_t kSyncsAtOnce = 2;
inline constexpr const char* kCancelled = "registro cancelado";
// How much of a target a log line shows.
inline constexpr std::size_t kLogCutBytes = 16;

// A duration as people read it in logs: "850ms", "1.25s", "2m3.5s".
std::string durationText(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  // Writes three decimals, then strips trailing zeros and a bare point: 1250 gives "1.250" and
  // ends as "1.25s", 3000 ends as "3s". With minutes in front, 123500 becomes "2m" plus 3500, so
  // "2m3.5s".
  auto seconds = [](std::int64_t millis) {
    std::string s = fmt::format("{}.{:03}", millis / 1000, millis % 1000);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + "s";
  };
  if (ms < 60000) return seconds(ms);
  return fmt::format("{}m", ms / 60000) + seconds(ms % 60000);
}

p2p::Bytes bytesOf(std::string_view s) { return p2p::Bytes(s.begin(), s.end()); }

// Lookup answers are compared by precedence before the store sees them, so they are verified here;
// otherwise an invalid record could win over a valid one.
std::optional<Record> verifiedRecord(const json::value& v) {
  auto r = RecordFromJSON(v);
  if (!r || !Verify(*r)) return std::nullopt;
  return std::move(*r);
}

json::object request(const char* op) {
  json::object q;
  q["op"] = op;
  return q;
}

}  // namespace

// The cap counts array elements, not decoded records: of 5200 elements the last 200 are never
// looked at, and a malformed one among the first 5000 is skipped without stopping the rest.
// Nothing is verified here; the store does that on acceptance.
std::vector<Record> RecordsFrom(const json::value& list) {
  std::vector<Record> out;
  const auto* a = list.if_array();
  if (!a) return out;
  const std::size_t n = std::min(a->size(), kMaxSyncRecords);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (auto r = RecordFromJSON((*a)[i])) out.push_back(std::move(*r));
  return out;
}

json::array RecordsJSON(const std::vector<Entry>& entries) {
  json::array a;
  a.reserve(entries.size());
  for (const auto& e : entries)
    if (e.record) a.push_back(ToJSON(*e.record));
  return a;
}

Result<std::unique_ptr<Service>> Service::Open(service::Context& ctx, const std::filesystem::path& dataDir) {
  auto owner = OwnerString(ctx.PrivateKey().Public());
  if (!owner) return std::unexpected(owner.error());
  auto store = Store::Open(dataDir / kStoreFile);
  if (!store) return std::unexpected(store.error());
  return std::unique_ptr<Service>(new Service(ctx, std::move(*store), std::move(*owner)));
}

Service::Service(service::Context& ctx, std::unique_ptr<Store> store, std::string owner)
    : ctx_(ctx),
      store_(std::move(store)),
      owner_(std::move(owner)),
      registering_(ctx.IO().get_executor(), 1),
      syncing_(ctx.IO().get_executor(), kSyncsAtOnce) {}

Service::~Service() { Close(); }

// The validator is registered before the topic is subscribed, so the check is in place when
// messages begin to arrive. The handler and the gossip loop capture this, so the service has to
// outlive both.
Result<void> Service::Start() {
  service::ServeLimits limits;
  limits.requestBytes = kRequestLimitBytes;
  limits.perPeer = kServedPerPeer;
  limits.active = kServedAtOnce;
  ctx_.serveProtocol(kProtocol, limits, [this](service::Inbound& in) { return handleNames(in); });

  auto ps = ctx_.PS();
  if (!ps) return Fail("la red del nodo no está en marcha", ErrorKind::Unavailable);
  // Records that do not verify are refused by the router itself: neither
  // delivered nor forwarded, and counted against the peer that sent them.
  ps->RegisterTopicValidator(kTopic, [](const p2p::gossipsub::ReceivedMessage& m) {
    // Only validity is judged here. A valid record with an outdated Seq still passes and is left
    // for the store to ignore.
    auto r = ParseRecord(std::string_view(reinterpret_cast<const char*>(m.data.data()), m.data.size()));
    return r && Verify(*r) ? p2p::gossipsub::ValidationResult::Accept : p2p::gossipsub::ValidationResult::Reject;
  });
  auto t = ctx_.topic(kTopic);
  if (!t) return std::unexpected(t.error());
  auto sub = (*t)->Subscribe();
  if (!sub) return Fail(sub.error().message, ErrorKind::Unavailable);
  {
    std::lock_guard lock(mu_);
    sub_ = *sub;
  }
  ctx_.goLoop([this, sub = *sub] { return gossipLoop(sub); });
  return {};
}

// Can be called repeatedly: the destructor calls it again, and by then sub_ has been moved out.
// Setting closed_ and the cancel flag under one lock pairs with signOffThread: a search either has
// published its flag here or sees closed_ and never starts.
void Service::Close() {
  std::shared_ptr<p2p::gossipsub::Subscription> sub;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (searchCancel_) searchCancel_->store(true);
    sub = std::move(sub_);
  }
  if (sub) sub->Cancel();
}

asio::awaitable<void> Service::gossipLoop(std::shared_ptr<p2p::gossipsub::Subscription> sub) {
  const auto self = ctx_.ID();
  while (true) {
    auto m = co_await sub->Next();
    if (!m) co_return;
    // Own messages are skipped because a record is already in the store before it is broadcast.
    if (m->from == self) continue;
    auto r = ParseRecord(std::string_view(reinterpret_cast<const char*>(m->data.data()), m->data.size()));
    if (r) acceptRemote(*r);
  }
}

asio::awaitable<Result<Record>> Service::RegisterName(std::string name, std::string kind, std::string target) {
  auto normalised = NormalizeName(name);
  if (!normalised) co_return std::unexpected(normalised.error());
  name = std::move(*normalised);
  const bool locked = co_await registering_.Acquire();
  if (!locked) co_return Fail(kCancelled, ErrorKind::Unavailable);
  // Held until the coroutine ends, so no other registration on this node can use the Seq read
  // below.
  service::AsyncSemaphore::Held held(&registering_);

  // A registration made elsewhere while we were away must be known before
  // this node claims the name.
  if (!store_->Get(name)) (void)co_await resolveNetwork(name);

  std::int64_t created = util::UnixNow();
  std::uint64_t seq = 1;
  std::optional<std::uint64_t> hint;
  if (auto e = store_->Raw(name); e && e->record) {
    const Record& old = *e->record;
    const std::int64_t now = util::UnixNow();
    // An owner continues its own sequence: a stored Seq of 4 makes 5, as the store takes only a
    // higher one. Created survives while the old record is live; after expiry the name counts as
    // newly created.
    if (old.Owner == owner_) {
      seq = old.Seq + 1;
      hint = old.Nonce;
      if (old.Expires >= now) created = old.Created;
    } else if (old.Expires >= now) {
      // Refused before any proof of work is spent. A live foreign record blocks at once, a lapsed
      // one until its grace period ends; after that the registration starts at Seq 1, as for a
      // free name.
      co_return std::unexpected(ErrTaken());
    } else if (now < old.Expires + kGraceSeconds) {
      co_return std::unexpected(ErrGrace());
    }
  }

  const auto started = Clock::now();
  auto made = co_await signOffThread(name, std::move(kind), std::move(target), seq, created, hint);
  if (!made) co_return made;
  const auto spent = Clock::now() - started;
  // The store judges again, because a competing record may have arrived while the search ran. This
  // record has not been announced yet, so a refusal here keeps it off the network.
  auto accepted = store_->Accept(*made, true);
  if (!accepted) co_return std::unexpected(accepted.error());
  util::Log("[dominios] {} → {}:{} (seq {}, PoW {})", DisplayFQDN(made->Name), made->Kind,
            util::Abbreviate(made->Target, kLogCutBytes), made->Seq, durationText(spent));
  broadcastRecord(*made);
  ctx_.emit(kEvent, json::value(made->Name));
  co_return made;
}

// The proof of work runs on the blocking pool with every core; it stops when
// the caller gives up or the service closes.
asio::awaitable<Result<Record>> Service::signOffThread(std::string name, std::string kind, std::string target,
                                                       std::uint64_t seq, std::int64_t created,
                                                       std::optional<std::uint64_t> hint) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(kCancelled, ErrorKind::Unavailable);
    searchCancel_ = cancel;
  }
  // The destructor also runs when the coroutine is destroyed while waiting, so an abandoned call
  // stops its search. After a normal finish, setting the flag has no effect.
  struct StopSearch {
    std::shared_ptr<std::atomic<bool>> cancel;
    ~StopSearch() { cancel->store(true); }
  } stop{cancel};
  // Named first: GCC 12 destroys a closure built inside a co_await's
  // arguments twice.
  auto sign = [cancel, key = ctx_.PrivateKey(), name = std::move(name), kind = std::move(kind),
               target = std::move(target), seq, host = ctx_.ID().ToBase58(), created, hint]() mutable {
    PowSearch search;
    // A raw pointer is enough: the closure's own copy of cancel keeps the flag alive even after
    // the coroutine has gone.
    search.cancel = cancel.get();
    return NewSignedRecord(key, name, std::move(kind), std::move(target), seq, std::move(host), created, hint, search);
  };
  auto made = co_await service::RunBlocking(ctx_, std::move(sign));
  // There are two layers of result: an empty outer one is reported as cancelled, while an error
  // from signing travels in the inner one.
  if (!made) co_return Fail(kCancelled, ErrorKind::Unavailable);
  co_return std::move(*made);
}

// Reads with Raw rather than Get, so an own name that has already expired can still be renewed.
// The permit must not be taken here: RegisterName acquires it, and with a single permit it would
// wait forever.
asio::awaitable<Result<Record>> Service::RenewName(std::string name) {
  auto normalised = NormalizeName(name);
  if (!normalised) co_return std::unexpected(normalised.error());
  auto e = store_->Raw(*normalised);
  if (!e || !e->Mine || !e->record) co_return Fail(kNotYours, ErrorKind::Forbidden);
  auto kind = e->record->Kind;
  auto target = e->record->Target;
  co_return co_await RegisterName(std::move(*normalised), std::move(kind), std::move(target));
}

asio::awaitable<Result<Record>> Service::Resolve(std::string name) {
  auto normalised = NormalizeName(name);
  if (!normalised) co_return std::unexpected(normalised.error());
  if (auto live = store_->Get(*normalised)) co_return *live;
  auto found = co_await resolveNetwork(std::move(*normalised));
  if (!found) co_return Fail(kNotFound, ErrorKind::NotFound);
  co_return std::move(*found);
}

// Starts one task for the DHT and one per connected peer, all sharing one absolute deadline. Each
// task sends one value, empty on failure, so the collector knows how many to expect: 5 peers plus
// a DHT make 6 receives. Late tasks still hold the channel through their shared pointer.
asio::awaitable<std::optional<Record>> Service::resolveNetwork(std::string name) {
  using Found = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Record>)>;
  const auto peers = ctx_.ConnectedPeers();
  const auto dht = ctx_.DHT();
  const std::size_t tasks = peers.size() + (dht ? 1 : 0);
  if (tasks == 0) co_return std::nullopt;
  const auto deadline = Clock::now() + kResolveTimeout;
  // Room for every answer, so no task ever waits on the collector.
  auto found = std::make_shared<Found>(co_await asio::this_coro::executor, tasks);

  if (dht) {
    ctx_.goLoop([found, dht, name, deadline]() -> asio::awaitable<void> {
      const std::string key = DHTKey(name);
      auto got = co_await p2p::net::WithTimeout(dht->GetValue(bytesOf(key)), deadline - Clock::now(), "DHT");
      std::optional<Record> r;
      if (got) {
        auto d = decode(key, std::string_view(reinterpret_cast<const char*>(got->data()), got->size()));
        if (d && d->verified) r = std::move(d->record);
      }
      found->try_send(boost::system::error_code{}, std::move(r));
    });
  }
  json::object get = request("get");
  get["name"] = name;
  for (const auto& peer : peers) {
    ctx_.goLoop([&ctx = ctx_, found, peer, get, deadline]() -> asio::awaitable<void> {
      auto answer = co_await ctx.request(peer, kProtocol, get, kAnswerLimitBytes, deadline - Clock::now());
      std::optional<Record> r;
      if (answer && answer->is_object())
        if (const auto* rec = answer->as_object().if_contains("record")) r = verifiedRecord(*rec);
      found->try_send(boost::system::error_code{}, std::move(r));
    });
  }

  std::optional<Record> best;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  using namespace asio::experimental::awaitable_operators;
  for (std::size_t i = 0; i < tasks; ++i) {
    // Index 1 is the timer, which ends the collection with the best answer so far. as_tuple
    // delivers errors as values instead of exceptions.
    auto next = co_await (found->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (next.index() == 1) break;
    auto [ec, r] = std::get<0>(std::move(next));
    if (ec) break;
    // A peer may send a valid record for some other name; it must not answer this lookup.
    if (!r || r->Name != name) continue;
    if (!best || TakesPrecedence(*r, *best)) best = std::move(r);
  }
  if (!best) co_return std::nullopt;
  // The winner goes through the store and the answer is read back from it, so the ownership rules
  // apply. If the store refuses the winner, a live record it already holds is returned instead;
  // with none, the name counts as not found.
  acceptRemote(*best);
  auto live = store_->Get(name);
  if (!live) co_return std::nullopt;
  co_return *live;
}

void Service::broadcastRecord(const Record& r) {
  const std::string text = RecordJSON(r);
  if (auto t = ctx_.topic(kTopic)) {
    ctx_.goLoop([t = *t, data = bytesOf(text)]() -> asio::awaitable<void> { (void)co_await t->Publish(data); });
  }
  const auto peers = ctx_.ConnectedPeers();
  json::object put = request("put");
  put["record"] = ToJSON(r);
  for (const auto& peer : peers) {
    ctx_.goLoop([&ctx = ctx_, peer, put]() -> asio::awaitable<void> {
      (void)co_await ctx.request(peer, kProtocol, put, kAnswerLimitBytes, service::kStreamDeadline);
    });
  }
  auto dht = ctx_.DHT();
  // The DHT write needs a running DHT and at least one connected peer; the gossip publish above
  // depends on neither.
  if (peers.empty() || !dht) return;
  ctx_.goLoop([dht, key = DHTKey(r.Name), text, name = r.Name]() -> asio::awaitable<void> {
    auto put = co_await p2p::net::WithTimeout(dht->PutValue(bytesOf(key), bytesOf(text)), kDHTPutTimeout, "DHT");
    if (!put)
      util::Log("[dominios] aviso: DHT no disponible para {} ({}); se difundió por gossip", name, put.error().message);
  });
}

// Accept gives an error for a refused record, false for one that is not newer and true for a
// change. Only a change raises an event, so repeats of a known record stay quiet.
bool Service::acceptRemote(const Record& r) {
  auto changed = store_->Accept(r, false);
  if (!changed || !*changed) return false;
  ctx_.emit(kEvent, json::value(r.Name));
  return true;
}

void Service::acceptRemoteAll(const std::vector<Record>& records) {
  auto results = store_->AcceptAll(records, false);
  for (std::size_t i = 0; i < results.size(); ++i)
    if (results[i] && *results[i]) ctx_.emit(kEvent, json::value(records[i].Name));
}

asio::awaitable<void> Service::SyncWith(p2p::PeerId peer) {
  const bool turn = co_await syncing_.Acquire();
  if (!turn) co_return;
  service::AsyncSemaphore::Held held(&syncing_);
  json::object sync = request("sync");
  if (auto live = store_->All(); !live.empty()) sync["records"] = RecordsJSON(live);
  auto answer = co_await ctx_.request(peer, kProtocol, std::move(sync), kSyncAnswerLimitBytes, kSyncTimeout);
  if (!answer || !answer->is_object()) co_return;
  if (const auto* records = answer->as_object().if_contains("records")) acceptRemoteAll(RecordsFrom(*records));
}

asio::awaitable<void> Service::Maintain() {
  // Pruned first, so names whose grace period has run out are neither announced nor renewed.
  store_->Prune();
  const std::int64_t now = util::UnixNow();
  for (const auto& e : store_->Mine()) {
    // With 31 days left a record is announced again unchanged; with 29, or already expired and so
    // negative, it is renewed. A failed renewal is logged and the remaining names still get their
    // turn.
    if (e.record->Expires - now >= kRenewWithinSeconds) {
      broadcastRecord(*e.record);
      continue;
    }
    auto renewed = co_await RenewName(e.record->Name);
    if (!renewed) util::Log("[dominios] no se pudo renovar {}: {}", e.record->Name, renewed.error().message);
  }
}

// Nothing is returned for a request that does not decode, while one without a result, such as a
// "get" for an unknown name, gets an object lacking that member. An unknown op also gets an empty
// object.
std::optional<json::value> Service::Answer(const json::value& request) {
  const auto* q = request.if_object();
  if (!q) return std::nullopt;
  // Missing and null both read as an empty string; any other non-string makes the whole request
  // fail to decode.
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto* v = q->if_contains(key);
    if (!v || v->is_null()) return std::string();
    if (!v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  const auto op = text("op");
  if (!op) return std::nullopt;
  json::object reply;
  if (*op == "get") {
    const auto name = text("name");
    if (!name) return std::nullopt;
    if (auto n = NormalizeName(*name))
      if (auto live = store_->Get(*n)) reply["record"] = ToJSON(*live);
  } else if (*op == "put") {
    const auto* offered = q->if_contains("record");
    if (offered && !offered->is_null()) {
      auto r = RecordFromJSON(*offered);
      if (!r) return std::nullopt;
      auto accepted = store_->Accept(*r, false);
      if (!accepted)
        reply["error"] = accepted.error().message;
      else
        ctx_.emit(kEvent, json::value(r->Name));
    }
  } else if (*op == "sync") {
    if (const auto* offered = q->if_contains("records"); offered && !offered->is_null()) {
      if (!offered->is_array()) return std::nullopt;
      acceptRemoteAll(RecordsFrom(*offered));
    }
    // Read after the offered records were taken in, so the reply already reflects them.
    if (auto live = store_->All(); !live.empty()) reply["records"] = RecordsJSON(live);
  }
  return json::value(std::move(reply));
}

asio::awaitable<void> Service::handleNames(service::Inbound& in) {
  auto answer = Answer(in.request);
  if (!answer) {
    in.stream.Reset();
    co_return;
  }
  (void)co_await service::writeMsg(in.stream, *answer);
}

}  // namespace korvel::names
