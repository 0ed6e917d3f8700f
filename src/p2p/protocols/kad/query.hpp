#pragma once
// The iterative lookup: ask the closest peers we know about a target, learn
// closer ones from their answers, and end once the k closest we have seen
// have all answered (or a caller's condition is met, or nobody is left).
// Network access is passed in, so the engine knows nothing of streams.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/protocols/kad/message.hpp"
#include "p2p/protocols/kad/routing_table.hpp"

namespace p2p::kad {

// Ends the waits of everything that runs under it. Lives on one strand;
// Stop may be called from any thread.
class Stopper : public std::enable_shared_from_this<Stopper> {
 public:
  explicit Stopper(asio::any_io_executor strand);
  void Stop();
  // On the strand only.
  void StopHere();
  bool Stopped() const { return stopped_; }
  // Completes when stopped (at once if already stopped). On the strand only.
  asio::awaitable<void> Wait();
  // The result of op, or an error as soon as we are stopped (op then runs
  // to its end unobserved). On the strand only.
  asio::awaitable<Result<Message>> Race(asio::awaitable<Result<Message>> op);
  const asio::any_io_executor& Strand() const { return strand_; }

 private:
  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  bool stopped_ = false;  // on the strand
};

struct QueryOptions {
  std::size_t k = kBucketSize;
  std::size_t alpha = 3;
};

// Asks one peer; the error means the peer failed us.
using QueryRequest = std::function<asio::awaitable<Result<Message>>(PeerId)>;
// Sees each answer with the depth of the peer that gave it (seeds are at 1);
// true ends the query.
using QueryOnReply = std::function<bool(const PeerId&, const Message&, std::size_t)>;
// Turns the peers of an answer into candidates (dropping ourselves and IDs
// that do not parse, keeping their addresses).
using QueryLearn = std::function<std::vector<PeerId>(const std::vector<PeerInfo>&)>;

struct QueryResult {
  std::vector<PeerId> closest;  // up to k peers that answered, closest first
  std::size_t hops = 0;         // depth at which the query ended
  bool stoppedEarly = false;    // onReply ended it
};

// Runs on the stopper's strand until done or stopped (an error then).
asio::awaitable<Result<QueryResult>> RunQuery(Key target, std::vector<PeerId> seeds, QueryOptions options,
                                              QueryRequest request, QueryOnReply onReply, QueryLearn learn,
                                              std::shared_ptr<Stopper> stopper);

// Runs every op at once on the current executor; counts those giving true.
asio::awaitable<std::size_t> CountSuccesses(std::vector<asio::awaitable<bool>> ops);

}  // namespace p2p::kad
