#pragma once
// A secured connection that carries many streams: yamux over a secured TCP
// stream, or a QUIC connection with its native streams. The swarm holds every
// connection through this, whatever the transport.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "p2p/error.hpp"
#include "p2p/stream.hpp"

namespace p2p {

class MuxedConn {
 public:
  virtual ~MuxedConn() = default;

  // Starts serving the connection on its strand.
  virtual void Start() = 0;
  // A new outbound stream; fails when the connection has ended or is at its
  // stream limit.
  virtual asio::awaitable<Result<ByteStreamPtr>> OpenStream() = 0;
  // The next stream the peer opened; fails when the connection ends.
  virtual asio::awaitable<Result<ByteStreamPtr>> AcceptStream() = 0;
  // Ends the connection: every stream and pending operation fails.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // Called once when the connection ends for any reason (at once if it has),
  // posted to the strand, never from inside whatever ended it. It must not
  // block.
  virtual void OnClosed(std::function<void()> callback) = 0;
  // The strand every operation of the connection runs on.
  virtual asio::any_io_executor Executor() const = 0;
};

using MuxedConnPtr = std::shared_ptr<MuxedConn>;

}  // namespace p2p
