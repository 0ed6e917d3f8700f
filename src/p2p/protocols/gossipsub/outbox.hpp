#pragma once
// The queue of encoded RPCs waiting for one peer's stream. Bounded in count
// and bytes: when the peer reads too slowly, new RPCs are dropped instead of
// growing memory or stalling the router. Thread-safe.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "p2p/error.hpp"
#include "p2p/stream.hpp"

namespace p2p::gossipsub {

namespace asio = boost::asio;

using EncodedRpc = std::shared_ptr<const Bytes>;

class Outbox {
 public:
  Outbox(asio::any_io_executor executor, std::size_t maxRpcs, std::size_t maxBytes);

  // False when the queue is full or closed; the RPC is dropped.
  bool Push(EncodedRpc rpc);
  // Queued ahead of everything and past the limits: the greeting of a new stream.
  void PushFront(EncodedRpc rpc);
  // Drops what is queued and ends Drain.
  void Close();
  std::size_t Size() const;

  // Writes queued RPCs, length-prefixed and a batch per write, until Close or
  // a write error. RPCs queued while no stream is draining wait for the next.
  asio::awaitable<p2p::ErrorCode> Drain(p2p::ByteStream& stream);

 private:
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::size_t maxRpcs_;
  std::size_t maxBytes_;
  mutable std::mutex mu_;
  std::deque<EncodedRpc> queue_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  Wake wake_;
};

}  // namespace p2p::gossipsub
