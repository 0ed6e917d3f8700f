#pragma once
// yamux: many byte streams over one connection, each with its own flow
// control. A Session owns the connection; streams are ByteStreams. Every
// operation of the session and its streams runs on the connection's strand
// (its Executor()).
//
// Memory per connection is bounded: a stream buffers at most the window it
// granted, outgoing frames wait in a bounded queue (writers wait for room
// and for the peer's credit), and the peer can hold at most maxStreams
// streams open, of which maxAcceptBacklog not yet accepted.
//
// Dropping a stream handle closes it like a socket: with a FIN when nothing
// it received is left unread (data it sent still arrives), with a RST
// otherwise.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "p2p/error.hpp"
#include "p2p/mux/yamux_frame.hpp"
#include "p2p/muxed_conn.hpp"
#include "p2p/stream.hpp"

namespace p2p::mux {

namespace asio = boost::asio;

inline constexpr const char* kYamuxProtocolId = "/yamux/1.0.0";

struct YamuxConfig {
  // Receive window of every new stream; the part above kDefaultWindowBytes
  // is announced with the SYN or ACK. Smaller values count as the default.
  std::uint32_t initialWindowBytes = kDefaultWindowBytes;
  // Auto-tuning doubles a stream's window while its reader keeps up, up to
  // this ceiling per stream...
  std::uint32_t maxWindowBytes = 16 * 1024 * 1024;
  // ...and only while the windows of all streams add up to less than this.
  std::uint64_t maxSessionWindowBytes = 64 * 1024 * 1024;
  // Open streams, both directions; a SYN beyond this is answered with RST
  // and OpenStream fails.
  std::size_t maxStreams = 1024;
  // Inbound streams not yet accepted; a SYN beyond this is answered with RST.
  std::size_t maxAcceptBacklog = 256;
  // Our streams the peer has not acknowledged yet; OpenStream waits beyond.
  std::size_t maxAckBacklog = 256;
  // A ping every interval; no answer within the timeout ends the session.
  // Zero turns keep-alive off (one ping at the start still measures the
  // round trip that auto-tuning needs). The timeout also bounds Ping().
  std::chrono::milliseconds keepAliveInterval{std::chrono::seconds(30)};
  std::chrono::milliseconds keepAliveTimeout{std::chrono::seconds(30)};
};

namespace detail {
class Engine;
}

// A handle to one multiplexed connection. The session stays alive while its
// coroutines run (until the connection ends or Close), so dropping the handle
// does not close it.
class Session final : public p2p::MuxedConn {
 public:
  // isClient: the side that dialed; it opens odd stream ids.
  static std::shared_ptr<Session> Create(p2p::ByteStreamPtr conn, bool isClient, YamuxConfig cfg = {});

  // Starts reading, writing and keep-alive on the connection's strand.
  void Start() override;

  // Sends the SYN and returns at once; data may follow before the peer's ACK.
  // Fails when the session has ended or is going away, or at maxStreams.
  asio::awaitable<Result<p2p::ByteStreamPtr>> OpenStream() override;
  // The next inbound stream (the ACK goes out now); fails when the session ends.
  asio::awaitable<Result<p2p::ByteStreamPtr>> AcceptStream() override;
  // Round trip time of one ping.
  asio::awaitable<Result<std::chrono::microseconds>> Ping();

  // Sends GoAway (normal) and ends the session: every stream and pending
  // operation fails. Frames already queued go out first.
  void Close() override;
  bool IsClosed() const override;
  // Streams open in at least one direction, accepted or not.
  std::size_t NumStreams() const;
  // Bytes received on all streams and not read yet.
  std::size_t BufferedBytes() const;
  // The code of the peer's GoAway, once one has come.
  std::optional<GoAwayCode> RemoteGoAway() const;
  // Called once when the session ends for any reason (at once if it has),
  // posted to the strand: never from inside whatever ended it, which may
  // hold a lock the callback takes. It must not block.
  void OnClosed(std::function<void()> callback) override;

  asio::any_io_executor Executor() const override;

 private:
  explicit Session(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<detail::Engine> engine_;
};

}  // namespace p2p::mux
