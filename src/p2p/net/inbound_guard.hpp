#pragma once
// The raw stream of an inbound connection while its handshake is pending.
// It ends the connection when the remote has not finished the first step of
// the handshake in time (multistream-select of the security protocol and the
// first security message: cheap for an honest peer, and what a connection
// that stalls or sends garbage never completes), and it lets admission drop
// the handshake from any thread. Once the handshake is over it only forwards.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "p2p/error.hpp"
#include "p2p/stream.hpp"

namespace p2p::net {

// A security protocol a dialer may choose, and how its first message is
// framed: a header of headerBytes holding the big-endian 16-bit length of
// the rest at lengthOffset.
struct FirstMessageFraming {
  std::string_view protocol;
  std::size_t headerBytes;
  std::size_t lengthOffset;
};

// Those of the security protocols a listener accepts: Noise (a 2-byte
// length) and TLS (a 5-byte record header).
std::span<const FirstMessageFraming> SecurityFramings();

// Follows what the remote sends until the first step is complete:
// multistream messages up to the proposal of one of the framings' protocols,
// then that protocol's first message. Broken framing never completes it; the
// handshake fails on that by itself.
class FirstStepParser {
 public:
  // At most kMaxFramings; framings must outlive the parser.
  explicit FirstStepParser(std::span<const FirstMessageFraming> framings = SecurityFramings());
  // What the remote sent next. True once the step is complete (later bytes
  // are not looked at).
  bool Feed(ByteView bytes);
  bool Done() const { return state_ == State::Done; }

  static constexpr std::size_t kMaxFramings = 8;

 private:
  enum class State { Length, Text, Header, Body, Done, Broken };
  void feedByte(std::uint8_t byte);
  void textEnded();

  std::span<const FirstMessageFraming> framings_;
  State state_ = State::Length;
  std::size_t length_ = 0;  // of the message being read
  int lengthBytes_ = 0;
  std::size_t seen_ = 0;          // bytes of the message (or header) read so far
  std::uint32_t candidates_ = 0;  // bit i: the message so far is framings_[i]'s proposal
  const FirstMessageFraming* chosen_ = nullptr;
};

class InboundGuard : public std::enable_shared_from_this<InboundGuard> {
 public:
  // strand: the connection's, where the raw stream and the handshake run.
  InboundGuard(asio::any_io_executor strand, std::chrono::steady_clock::duration firstStepTimeout);

  // On the strand: the raw stream, watched, and the first-step clock started.
  ByteStreamPtr Watch(ByteStreamPtr raw);
  // From any thread: ends the connection unless its handshake is over.
  void Evict();
  // On the strand, once the handshake has ended either way. False when the
  // connection was cut meanwhile: it must not be kept.
  bool Finish();

 private:
  class Stream;
  void firstStepDone();
  void cut();

  asio::any_io_executor strand_;
  std::chrono::steady_clock::duration firstStepTimeout_;
  // Touched on the strand only.
  std::optional<asio::steady_timer> timer_;
  std::weak_ptr<ByteStream> raw_;
  bool stepDone_ = false;
  bool finished_ = false;
  bool cut_ = false;
};

}  // namespace p2p::net
