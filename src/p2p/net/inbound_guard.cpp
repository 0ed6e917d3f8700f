/*
 * Watches the bytes a remote sends during the handshake and resets the raw stream if the first
 * step takes too long or the connection is evicted. Watch wraps the raw stream and starts the
 * timer; reads through the wrapper feed the parser, which goes from length to text, back to length
 * for further messages, then to header and body. Completing the step stops the timer, while Evict
 * keeps its effect until Finish. The guard's state has no lock and relies on the strand.
 */
#include "p2p/net/inbound_guard.hpp"

#include <boost/asio/post.hpp>

#include "p2p/crypto/noise.hpp"
#include "p2p/crypto/tls_identity.hpp"
#include "p2p/net/multistream.hpp"

namespace p2p::net {

namespace {

constexpr std::uint8_t kVarintContinueBit = 0x80;
// A multistream length is at most kMaxMultistreamMessageBytes: two varint bytes.
constexpr int kMaxLengthBytes = 2;

constexpr FirstMessageFraming kFramings[] = {
    {crypto::kNoiseProtocolId, 2, 0}, {crypto::tls::kProtocolId, 5, 3},  // content type, version, length
};

}  // namespace

std::span<const FirstMessageFraming> SecurityFramings() { return kFramings; }

// The cut to kMaxFramings keeps each index within the bits of candidates_.
FirstStepParser::FirstStepParser(std::span<const FirstMessageFraming> framings)
    : framings_(framings.first(std::min(framings.size(), kMaxFramings))) {}

bool FirstStepParser::Feed(ByteView bytes) {
  for (const std::uint8_t byte : bytes) {
    if (state_ == State::Done || state_ == State::Broken) break;
    feedByte(byte);
  }
  return Done();
}

void FirstStepParser::feedByte(std::uint8_t byte) {
  switch (state_) {
    case State::Length:
      // The low seven bits come first: 0x85 0x01 gives 5 | 1 << 7 = 133.
      length_ |= std::size_t{byte & 0x7fu} << (7 * lengthBytes_);
      ++lengthBytes_;
      if ((byte & kVarintContinueBit) != 0) {
        // A second byte that still has the continuation bit would need a third, which no allowed
        // length does.
        if (lengthBytes_ >= kMaxLengthBytes) state_ = State::Broken;
        return;
      }
      if (length_ == 0 || length_ > kMaxMultistreamMessageBytes) {
        state_ = State::Broken;
        return;
      }
      seen_ = 0;
      candidates_ = 0;
      // Length alone picks the first candidates, the 1 being for the newline; Text then strikes
      // out those that differ in a byte.
      for (std::size_t i = 0; i < framings_.size(); ++i)
        if (framings_[i].protocol.size() + 1 == length_) candidates_ |= 1u << i;
      state_ = State::Text;
      return;
    case State::Text:
      for (std::size_t i = 0; i < framings_.size(); ++i) {
        const std::string_view line = framings_[i].protocol;
        const char expected = seen_ < line.size() ? line[seen_] : '\n';
        if (static_cast<char>(byte) != expected) candidates_ &= ~(1u << i);
      }
      if (++seen_ == length_) textEnded();
      return;
    case State::Header:
      // length_ is 0 on entry to Header. For TLS, bytes 3 and 4 are shifted in, so 0x01 0x2c gives
      // 1 << 8 | 44 = 300.
      if (seen_ >= chosen_->lengthOffset && seen_ < chosen_->lengthOffset + 2) length_ = length_ << 8 | byte;
      if (++seen_ < chosen_->headerBytes) return;
      seen_ = 0;
      // An empty body has no byte that could end the Body state, so the step is complete here.
      state_ = length_ == 0 ? State::Done : State::Body;
      return;
    case State::Body:
      if (++seen_ == length_) state_ = State::Done;
      return;
    case State::Done:
    case State::Broken:
      return;
  }
}

// The header and any proposal we refused come before the one we take.
void FirstStepParser::textEnded() {
  length_ = 0;
  lengthBytes_ = 0;
  seen_ = 0;
  // Stays in force when no candidate survived: the next byte then starts another message.
  state_ = State::Length;
  for (std::size_t i = 0; i < framings_.size(); ++i)
    if ((candidates_ & (1u << i)) != 0) {
      chosen_ = &framings_[i];
      state_ = State::Header;
    }
}

// Reads feed the parser until the first step is done; everything else passes
// straight through.
class InboundGuard::Stream final : public ByteStream {
 public:
  Stream(std::shared_ptr<ByteStream> raw, std::shared_ptr<InboundGuard> guard)
      : raw_(std::move(raw)), guard_(std::move(guard)) {}

  asio::awaitable<std::pair<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await raw_->ReadSome(buffer);
    // The caller gets the bytes unchanged. Dropping guard_ ends the parsing and this stream's hold
    // on the guard.
    if (guard_ && !ec && parser_.Feed(ByteView(static_cast<const std::uint8_t*>(buffer.data()), n))) {
      guard_->firstStepDone();
      guard_.reset();
    }
    co_return std::pair{ec, n};
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer buffer) override { return raw_->Write(buffer); }
  asio::awaitable<ErrorCode> CloseWrite() override { return raw_->CloseWrite(); }
  void Reset() override { raw_->Reset(); }
  asio::any_io_executor Executor() const override { return raw_->Executor(); }

 private:
  std::shared_ptr<ByteStream> raw_;
  std::shared_ptr<InboundGuard> guard_;  // until the first step is done
  FirstStepParser parser_;
};

InboundGuard::InboundGuard(asio::any_io_executor strand, std::chrono::steady_clock::duration firstStepTimeout)
    : strand_(std::move(strand)), firstStepTimeout_(firstStepTimeout) {}

ByteStreamPtr InboundGuard::Watch(ByteStreamPtr raw) {
  std::shared_ptr<ByteStream> shared = std::move(raw);
  // Held weakly so that the guard does not prolong the life of the raw stream, which the wrapper
  // owns.
  raw_ = shared;
  if (cut_) shared->Reset();  // evicted before the handshake began
  timer_.emplace(strand_, firstStepTimeout_);
  // The handler keeps the guard alive until the timer fires or is cancelled.
  timer_->async_wait([self = shared_from_this()](const ErrorCode& ec) {
    // An expiry already queued when the step completed must not cut.
    if (!ec && !self->stepDone_) self->cut();
  });
  return std::make_unique<Stream>(std::move(shared), shared_from_this());
}

void InboundGuard::Evict() {
  // Posting moves the cut to the strand, where raw_ and the flags are touched. Before Watch, raw_
  // is empty and only cut_ gets set, which Watch then acts on.
  asio::post(strand_, [self = shared_from_this()] { self->cut(); });
}

bool InboundGuard::Finish() {
  // From here on, a cut still queued on the strand does nothing, so the answer returned below
  // stays true.
  finished_ = true;
  if (timer_) timer_->cancel();
  return !cut_;
}

void InboundGuard::firstStepDone() {
  stepDone_ = true;
  if (timer_) timer_->cancel();
}

void InboundGuard::cut() {
  if (finished_ || cut_) return;
  cut_ = true;
  if (auto raw = raw_.lock()) raw->Reset();
}

}  // namespace p2p::net
