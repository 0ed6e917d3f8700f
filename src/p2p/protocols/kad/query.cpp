/*
 * Runs the iterative lookup as a coroutine on one strand. RunQuery keeps candidates sorted by
 * distance, starts up to alpha requests at a time through askOne, and receives their answers over
 * a channel; each answer marks its peer and may add closer candidates. Every wait is paired with a
 * Stopper, whose timer never expires by itself and serves as a wake-up signal. A Stopper cannot be
 * reset, and RunQuery stops the one it is given when it ends, so each query needs its own.
 */
#include "p2p/protocols/kad/query.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <unordered_set>

namespace p2p::kad {

namespace {

using asio::experimental::awaitable_operators::operator||;
using ErrorCode = boost::system::error_code;

// A candidate goes from Fresh to Waiting when asked, then to Done or Failed when its answer
// arrives. It is never asked twice.
enum class State : std::uint8_t { Fresh, Waiting, Done, Failed };

struct Candidate {
  PeerId id;
  std::size_t depth = 1;
  State state = State::Fresh;
};

struct Arrival {
  PeerId peer;
  Result<Message> reply;
};
using Arrivals = asio::experimental::concurrent_channel<void(ErrorCode, std::shared_ptr<Arrival>)>;
using Replies = asio::experimental::concurrent_channel<void(ErrorCode, std::shared_ptr<Result<Message>>)>;

// Candidates by distance to the target: keys are SHA-256 digests, so two
// peers never share a distance.
class Candidates {
 public:
  Candidates(const Key& target, std::size_t k) : target_(target), k_(k) {}

  // The first depth recorded for a peer stays: a seed named again in an answer keeps depth 1 and
  // its state.
  void Add(const PeerId& peer, std::size_t depth) {
    const Key distance = Distance(target_, KeyFor(peer));
    if (byDistance_.contains(distance)) return;
    Candidate candidate{peer, depth, State::Fresh};
    byDistance_.emplace(distance, std::move(candidate));
  }
  Candidate* Find(const PeerId& peer) {
    auto found = byDistance_.find(Distance(target_, KeyFor(peer)));
    return found == byDistance_.end() ? nullptr : &found->second;
  }
  // The peers to ask next (up to room), among the k closest that have not
  // failed; true in `settled` when all of those have answered.
  std::vector<Candidate*> Next(std::size_t room, bool& settled) {
    // Failed peers take no place among the k, so the next one moves up. With k = 2 and A Failed, B
    // Waiting, C Fresh, D Fresh, A is skipped, B makes settled false, C is returned and D is out
    // of reach. No candidates at all counts as settled. The pointers stay valid across Add, since
    // map nodes do not move.
    std::vector<Candidate*> out;
    settled = true;
    std::size_t live = 0;
    for (auto& [distance, candidate] : byDistance_) {
      if (candidate.state == State::Failed) continue;
      if (live++ >= k_) break;
      if (candidate.state != State::Done) settled = false;
      if (candidate.state == State::Fresh && out.size() < room) out.push_back(&candidate);
    }
    return out;
  }
  // Only peers that answered count, so there may be fewer than k. Here hops is the greatest depth
  // among the returned peers; RunQuery overwrites it when onReply ends the query.
  QueryResult Result() const {
    QueryResult result;
    for (const auto& [distance, candidate] : byDistance_) {
      if (candidate.state != State::Done) continue;
      result.closest.push_back(candidate.id);
      result.hops = std::max(result.hops, candidate.depth);
      if (result.closest.size() == k_) break;
    }
    return result;
  }

 private:
  Key target_;
  std::size_t k_;
  std::map<Key, Candidate> byDistance_;
};

void ignoreError(const std::exception_ptr&) {}

// Outside the coroutine: GCC 12 mishandles braced temporaries inside one.
std::shared_ptr<Arrival> makeArrival(PeerId peer, Result<Message> reply) {
  return std::make_shared<Arrival>(Arrival{std::move(peer), std::move(reply)});
}

// Never cancelled (see Stopper::Race); a finished query just stops listening.
asio::awaitable<void> askOne(std::shared_ptr<Arrivals> arrivals, QueryRequest request, PeerId peer) {
  auto reply = co_await request(peer);
  auto arrival = makeArrival(std::move(peer), std::move(reply));
  arrivals->try_send(ErrorCode(), std::move(arrival));
}

}  // namespace

Stopper::Stopper(asio::any_io_executor strand)
    : strand_(std::move(strand)), timer_(strand_, asio::steady_timer::time_point::max()) {}

// Returns before the stop has taken effect, as stopped_ is only touched on the strand. The handler
// holds a shared pointer, so the object must be owned by one.
void Stopper::Stop() {
  asio::post(strand_, [self = shared_from_this()] { self->StopHere(); });
}

void Stopper::StopHere() {
  stopped_ = true;
  timer_.cancel();
}

asio::awaitable<void> Stopper::Wait() {
  // Cancelling wakes only those already waiting. Without this check a wait begun after the stop
  // would hang on a timer that never expires.
  if (stopped_) co_return;
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<Message>> Stopper::Race(asio::awaitable<Result<Message>> op) {
  if (stopped_) co_return Fail("kad: stopped");
  // op runs on by itself and is never cancelled: cancelling a stream
  // operation that hops to its connection's strand may touch freed state.
  auto done = std::make_shared<Replies>(strand_, 1);
  asio::co_spawn(strand_, std::move(op), [done](const std::exception_ptr& error, Result<Message> reply) {
    // The one-place buffer keeps a reply that comes before the receive begins. An exception from
    // op is sent as a null pointer and becomes "request failed" below.
    done->try_send(ErrorCode(), error ? nullptr : std::make_shared<Result<Message>>(std::move(reply)));
  });
  auto winner = co_await (done->async_receive(asio::as_tuple(asio::use_awaitable)) || Wait());
  if (winner.index() == 1) co_return Fail("kad: stopped");
  auto reply = std::get<1>(std::get<0>(winner));
  if (!reply) co_return Fail("kad: request failed");
  co_return std::move(*reply);
}

asio::awaitable<Result<QueryResult>> RunQuery(Key target, std::vector<PeerId> seeds, QueryOptions options,
                                              QueryRequest request, QueryOnReply onReply, QueryLearn learn,
                                              std::shared_ptr<Stopper> stopper) {
  const auto& strand = stopper->Strand();
  // At most alpha requests are unreceived at any time, so try_send in askOne finds room in the
  // buffer.
  auto arrivals = std::make_shared<Arrivals>(strand, options.alpha + 1);
  Candidates candidates(target, options.k);
  for (const auto& seed : seeds) candidates.Add(seed, 1);

  std::size_t inFlight = 0;
  while (!stopper->Stopped()) {
    bool settled = false;
    // inFlight never passes alpha, so the subtraction cannot wrap: with alpha 3 and 2 in flight,
    // one more may start.
    for (Candidate* next : candidates.Next(options.alpha - inFlight, settled)) {
      next->state = State::Waiting;
      ++inFlight;
      asio::co_spawn(strand, askOne(arrivals, request, next->id), ignoreError);
    }
    // Requests may still be running when this is settled: their peers were pushed out of the k
    // closest by nearer ones. Their answers are not waited for.
    if (settled || inFlight == 0) break;

    auto got = co_await (arrivals->async_receive(asio::as_tuple(asio::use_awaitable)) || stopper->Wait());
    if (got.index() == 1) break;
    auto arrival = std::get<1>(std::get<0>(got));
    --inFlight;
    if (!arrival) continue;
    Candidate* from = candidates.Find(arrival->peer);
    if (from == nullptr) continue;
    if (!arrival->reply) {
      from->state = State::Failed;
      continue;
    }
    from->state = State::Done;
    const std::size_t depth = from->depth;
    // Learning comes before onReply, so even the answer that ends the query passes its peers to
    // learn. A seed's peers enter at depth 2.
    for (const auto& peer : learn(arrival->reply->closerPeers)) candidates.Add(peer, depth + 1);
    if (onReply && onReply(arrival->peer, *arrival->reply, depth)) {
      QueryResult result = candidates.Result();
      result.hops = depth;
      result.stoppedEarly = true;
      stopper->StopHere();
      co_return result;
    }
  }
  // Read before StopHere, which sets the same flag; otherwise every finished query would be
  // reported as stopped.
  const bool stopped = stopper->Stopped();
  // Answers still on their way are of no use now.
  stopper->StopHere();
  if (stopped) co_return Fail("kad: lookup stopped");
  co_return candidates.Result();
}

asio::awaitable<std::size_t> CountSuccesses(std::vector<asio::awaitable<bool>> ops) {
  using Results = asio::experimental::concurrent_channel<void(ErrorCode, bool)>;
  auto executor = co_await asio::this_coro::executor;
  // Room for every result, so no op's try_send is dropped however late the loop below receives it.
  auto results = std::make_shared<Results>(executor, ops.size() + 1);
  for (auto& op : ops) {
    asio::co_spawn(executor, std::move(op), [results](const std::exception_ptr& error, bool ok) {
      // An op that throws counts as a failure: results of true, an exception and false give 1.
      results->try_send(ErrorCode(), !error && ok);
    });
  }
  std::size_t successes = 0;
  // Waits for all ops, not just the successful ones, so the slowest sets the duration. The vector
  // keeps its size although its elements were moved from.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    auto [ec, ok] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (ok) ++successes;
  }
  co_return successes;
}

}  // namespace p2p::kad
