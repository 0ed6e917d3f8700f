#pragma once
// What a service may ask of the node it runs in: identity, the peers, the
// DHT, pubsub topics, one-question streams, events, counted background work
// and the blocking pool. The node implements it; a service holds a reference
// and never reaches further.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "service/frames.hpp"
#include "util/error.hpp"

namespace p2p {
class Host;
}
namespace p2p::kad {
class Dht;
}
namespace p2p::gossipsub {
class GossipSub;
class Topic;
}  // namespace p2p::gossipsub

namespace korvel::service {

// What a server handler gets: the request frame already read, and the
// stream for its reply (and any raw bytes after it).
struct Inbound {
  p2p::PeerId from;
  boost::json::value request;
  p2p::ByteStream& stream;
  FrameReader& reader;
};
using FrameHandler = std::function<boost::asio::awaitable<void>(Inbound&)>;

// How much of the node one protocol's requests may hold.
struct ServeLimits {
  std::size_t requestBytes = 0;  // largest request frame
  // Streams of this protocol served at once for one peer; beyond it a stream
  // is reset. 0: only the node's own per-peer cap.
  std::size_t perPeer = 0;
  // Requests of this protocol read and handled at once in all; beyond it a
  // stream waits its turn (within the exchange deadline). 0: no cap of its own.
  std::size_t active = 0;
  // The whole exchange, waiting and reading included, ends within this.
  std::chrono::steady_clock::duration deadline = kStreamDeadline;
};

class Context {
 public:
  virtual ~Context() = default;

  virtual p2p::PeerId ID() const = 0;
  virtual const p2p::crypto::PrivateKey& PrivateKey() const = 0;

  // Peers with a live connection, direct or relayed.
  virtual std::vector<p2p::PeerId> ConnectedPeers() const = 0;
  // Empty before the network starts.
  virtual std::shared_ptr<p2p::kad::Dht> DHT() const = 0;
  // Empty before the network starts.
  virtual std::shared_ptr<p2p::gossipsub::GossipSub> PS() const = 0;
  virtual std::shared_ptr<p2p::Host> Host() const = 0;
  // The node's handle of a pubsub topic; each topic is joined once.
  virtual Result<std::shared_ptr<p2p::gossipsub::Topic>> topic(const std::string& name) = 0;
  // The handle of a topic already joined, without joining it; empty if none.
  virtual std::shared_ptr<p2p::gossipsub::Topic> joinedTopic(const std::string& name) = 0;
  // Takes a topic's handle out of the node's table; the caller closes it.
  virtual std::shared_ptr<p2p::gossipsub::Topic> releaseTopic(const std::string& name) = 0;

  // The owner's alias, and the one a peer announced (empty when unknown).
  virtual std::string Alias() const = 0;
  virtual std::string AliasOf(const std::string& peerID) const = 0;

  // Asks a peer one question: one frame out, one frame of at most max bytes
  // back, within timeout (never more than a minute).
  virtual boost::asio::awaitable<Result<boost::json::value>> request(p2p::PeerId peer, std::string protocol,
                                                                     boost::json::value question, std::size_t max,
                                                                     std::chrono::steady_clock::duration timeout) = 0;
  // A raw stream of protocol to a peer, for exchanges that carry bytes
  // after their frames; relayed connections are used when nothing better
  // exists.
  virtual boost::asio::awaitable<Result<p2p::ByteStreamPtr>> OpenStream(
      p2p::PeerId peer, std::string protocol, std::chrono::steady_clock::duration timeout) = 0;
  // Serves protocol: reads one request frame within the limits (a bad one
  // resets the stream), runs handler, closes the stream on every exit.
  virtual void serveProtocol(const std::string& protocol, ServeLimits limits, FrameHandler handler) = 0;

  // Publishes this node's presence anew in the background (what it serves
  // changed); failures wait for the next turn.
  virtual void publishPresence() = 0;
  // Tells the portal's live feed; never blocks.
  virtual void emit(const std::string& type, const boost::json::value& data) = 0;
  // A counted background task; the node's Close cancels and waits for it.
  virtual void goLoop(std::function<boost::asio::awaitable<void>()> loop) = 0;
  virtual boost::asio::thread_pool& BlockingPool() = 0;
  virtual boost::asio::io_context& IO() = 0;
  virtual bool Stopping() const = 0;
};

}  // namespace korvel::service
