#include "p2p/mux/yamux.hpp"

#include "p2p/net/signal.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>
#include <vector>

namespace p2p::mux {
namespace {

using p2p::ErrorCode;
using Clock = std::chrono::steady_clock;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Outgoing frames waiting for the writer; stream writers wait beyond this.
constexpr std::size_t kMaxQueuedBytes = 1 << 20;
// Answers the reader queues (pongs, RSTs, window updates) may pass
// kMaxQueuedBytes by this much before the reader stops reading.
constexpr std::size_t kMaxControlBacklogBytes = 64 * 1024;
// Body of one outgoing data frame: big enough for throughput, small enough
// that streams take turns.
constexpr std::size_t kMaxDataFrameBytes = 128 * 1024;
// A stream's receive buffer grows by at least this much, so that a peer
// sending tiny frames cannot multiply our memory by the per-block overhead.
constexpr std::size_t kMinChunkBytes = 8 * 1024;
// Past this size the outgoing queue is under load and takes its full size at once.
constexpr std::size_t kLoadedQueueBytes = 256 * 1024;
// Write buffers above this size are released when the writer goes idle.
constexpr std::size_t kKeepWriteBufferBytes = 4 * 1024;
// The most the outgoing queue holds: full, plus one data frame, plus answers.
constexpr std::size_t kFullQueueBytes =
    kMaxQueuedBytes + kFrameHeaderBytes + kMaxDataFrameBytes + kMaxControlBacklogBytes;
// Late frames for any stream opened before are tolerated whatever this
// says; it only refuses a SYN that reuses the id of a stream closed lately.
constexpr std::size_t kRecentlyClosedIds = 1024;
constexpr std::size_t kDiscardBufferBytes = 16 * 1024;  // allocated on first use
// How long a closing session may take to flush its last frames before the
// connection is cut.
constexpr auto kCloseLinger = std::chrono::seconds(5);
constexpr std::uint64_t kMaxStreamId = std::numeric_limits<std::uint32_t>::max();

using p2p::net::Signal;

// One block of a stream's receive buffer; frame bodies are read straight
// into its free tail.
struct Chunk {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
  std::size_t begin = 0;  // first unread byte
  std::size_t end = 0;    // one past the last received byte
};

struct StreamState {
  StreamState(std::uint32_t streamId, const asio::any_io_executor& executor)
      : id(streamId), readable(executor), writable(executor) {}

  const std::uint32_t id;
  bool registered = false;   // in the session's table: open in some direction
  bool inBacklog = false;    // inbound, not accepted yet
  bool awaitingAck = false;  // outbound, the peer has not answered the SYN

  // Receiving. recvCredit + buffered + consumed == recvWindow, except while
  // a frame body is being read.
  std::deque<Chunk> chunks;
  std::size_t buffered = 0;
  bool receiving = false;  // the session's reader is filling the last chunk
  std::uint32_t recvWindow = kDefaultWindowBytes;
  std::uint32_t recvCredit = kDefaultWindowBytes;  // what the peer may still send
  std::uint32_t consumed = 0;                      // read since the last window update
  Clock::time_point lastUpdate = Clock::now();
  bool remoteFin = false;

  // Sending.
  std::uint64_t sendWindow = kDefaultWindowBytes;
  bool localFin = false;
  bool detached = false;  // the handle is gone; only the peer's FIN is awaited

  ErrorCode readError;   // once set, reads fail with it
  ErrorCode writeError;  // once set, writes fail with it
  Signal readable;
  Signal writable;
};
using StreamPtr = std::shared_ptr<StreamState>;

// Ids of streams closed lately, oldest forgotten first. Every connection
// carries one and a busy connection keeps it full, so it is flat.
class RecentIds {
 public:
  void Add(std::uint32_t id) {
    if (!ids_.insert(id).second) return;
    if (order_.size() < kRecentlyClosedIds) {
      order_.push_back(id);
      return;
    }
    ids_.erase(order_[oldest_]);
    order_[oldest_] = id;
    oldest_ = (oldest_ + 1) % kRecentlyClosedIds;
  }
  bool Contains(std::uint32_t id) const { return ids_.contains(id); }

 private:
  boost::unordered_flat_set<std::uint32_t> ids_;
  std::vector<std::uint32_t> order_;  // a ring once full
  std::size_t oldest_ = 0;
};

struct PingWaiter {
  explicit PingWaiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  Clock::time_point sentAt = Clock::now();
  std::optional<std::chrono::microseconds> rtt;
};

void freeChunks(StreamState& s) {
  if (s.receiving) return;  // the reader owns the last chunk; it frees them when done
  s.chunks.clear();
  s.buffered = 0;
}

YamuxConfig normalized(YamuxConfig cfg) {
  cfg.initialWindowBytes = std::max(cfg.initialWindowBytes, kDefaultWindowBytes);
  cfg.maxWindowBytes = std::max(cfg.maxWindowBytes, cfg.initialWindowBytes);
  if (cfg.keepAliveTimeout <= std::chrono::milliseconds::zero()) cfg.keepAliveTimeout = YamuxConfig{}.keepAliveTimeout;
  return cfg;
}

}  // namespace

namespace detail {

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(p2p::ByteStreamPtr conn, bool isClient, YamuxConfig cfg)
      : conn_(std::move(conn)),
        executor_(conn_->Executor()),
        isClient_(isClient),
        cfg_(normalized(cfg)),
        nextStreamId_(isClient ? 1 : 2),
        acceptReady_(executor_),
        ackSpace_(executor_),
        writerWake_(executor_),
        queueSpace_(executor_),
        keepAliveTimer_(executor_),
        lingerTimer_(executor_) {}

  void Start();
  asio::awaitable<Result<p2p::ByteStreamPtr>> OpenStream();
  asio::awaitable<Result<p2p::ByteStreamPtr>> AcceptStream();
  asio::awaitable<Result<std::chrono::microseconds>> Ping();
  void Close() { closeSession(GoAwayCode::kNormal); }
  bool IsClosed() const { return closed_; }
  std::size_t NumStreams() const { return streams_.size(); }
  std::size_t BufferedBytes() const;
  std::optional<GoAwayCode> RemoteGoAway() const { return remoteGoAway_; }
  void OnClosed(std::function<void()> callback);
  asio::any_io_executor Executor() const { return executor_; }

  // The operations of a stream handle.
  asio::awaitable<std::pair<ErrorCode, std::size_t>> StreamRead(StreamPtr s, asio::mutable_buffer buffer);
  asio::awaitable<ErrorCode> StreamWrite(StreamPtr s, asio::const_buffer buffer);
  asio::awaitable<ErrorCode> StreamCloseWrite(StreamPtr s);
  void StreamReset(const StreamPtr& s, ErrorCode why);
  void StreamDropped(const StreamPtr& s);

 private:
  asio::awaitable<void> readLoop(std::shared_ptr<Engine> self);
  asio::awaitable<void> writeLoop(std::shared_ptr<Engine> self);
  asio::awaitable<void> keepAliveLoop(std::shared_ptr<Engine> self);

  asio::awaitable<void> handleStreamFrame(const FrameHeader& h);
  StreamPtr acceptSyn(const FrameHeader& h);
  asio::awaitable<void> receiveData(const StreamPtr& s, std::uint32_t length);
  asio::awaitable<void> discardBody(std::uint32_t length);
  std::uint8_t* reserve(StreamState& s, std::size_t length);
  void handlePing(const FrameHeader& h);
  void handleGoAway(const FrameHeader& h);
  void onAck(StreamState& s);
  void onRemoteFin(const StreamPtr& s);
  void onRemoteReset(const StreamPtr& s);

  std::size_t copyOut(StreamState& s, asio::mutable_buffer buffer);
  void afterConsume(StreamState& s, std::size_t n);
  void sendAck(StreamState& s);
  StreamPtr newStream(std::uint32_t id);
  void forget(const StreamPtr& s);
  bool isLocalId(std::uint32_t id) const { return (id % 2 == 1) == isClient_; }
  bool wasOpened(std::uint32_t id) const;
  bool queueFull() const { return pending_.size() >= kMaxQueuedBytes; }
  void appendFrame(const FrameHeader& h, const std::uint8_t* body = nullptr);
  void protocolError() { closeSession(GoAwayCode::kProtocolError); }
  void readFailed();
  void closeSession(std::optional<GoAwayCode> code);
  void maybeFinish();
  p2p::ByteStreamPtr makeHandle(StreamPtr s);

  p2p::ByteStreamPtr conn_;
  asio::any_io_executor executor_;
  const bool isClient_;
  const YamuxConfig cfg_;

  std::unordered_map<std::uint32_t, StreamPtr> streams_;
  std::deque<StreamPtr> acceptBacklog_;
  RecentIds recentlyClosed_;
  std::uint64_t nextStreamId_;
  std::uint32_t highestRemoteId_ = 0;
  std::size_t unacked_ = 0;
  std::uint64_t totalRecvWindow_ = 0;
  Signal acceptReady_;
  Signal ackSpace_;

  std::vector<std::uint8_t> pending_;   // encoded frames not handed to the connection yet
  std::vector<std::uint8_t> inflight_;  // the batch being written
  bool writerIdle_ = false;
  Signal writerWake_;
  Signal queueSpace_;

  std::chrono::microseconds rtt_{0};
  std::uint32_t nextPingId_ = 1;
  std::unordered_map<std::uint32_t, std::shared_ptr<PingWaiter>> pings_;
  asio::steady_timer keepAliveTimer_;

  bool started_ = false;
  std::atomic<bool> closed_{false};  // also read from other strands through IsClosed
  bool readEnded_ = false;    // the connection has nothing more to read
  bool writeBroken_ = false;  // writing to the connection failed
  bool readerDone_ = false;
  bool writerDone_ = false;
  std::optional<GoAwayCode> remoteGoAway_;
  asio::steady_timer lingerTimer_;
  std::vector<std::function<void()>> onClosed_;
  std::vector<std::uint8_t> discard_;  // for bytes nobody reads; most sessions never need it
  std::vector<std::uint8_t>& discardBuffer() {
    if (discard_.empty()) discard_.resize(kDiscardBufferBytes);
    return discard_;
  }
};

}  // namespace detail

namespace {

class YamuxStream final : public p2p::ByteStream {
 public:
  YamuxStream(std::shared_ptr<detail::Engine> engine, StreamPtr state)
      : engine_(std::move(engine)), state_(std::move(state)) {}
  ~YamuxStream() override { engine_->StreamDropped(state_); }

  asio::awaitable<std::pair<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buffer) override {
    return engine_->StreamRead(state_, buffer);
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer buffer) override { return engine_->StreamWrite(state_, buffer); }
  asio::awaitable<ErrorCode> CloseWrite() override { return engine_->StreamCloseWrite(state_); }
  void Reset() override { engine_->StreamReset(state_, asio::error::operation_aborted); }
  asio::any_io_executor Executor() const override { return engine_->Executor(); }

 private:
  std::shared_ptr<detail::Engine> engine_;
  StreamPtr state_;
};

}  // namespace

namespace detail {

p2p::ByteStreamPtr Engine::makeHandle(StreamPtr s) {
  return std::make_unique<YamuxStream>(shared_from_this(), std::move(s));
}

void Engine::Start() {
  if (started_ || closed_) return;
  started_ = true;
  auto self = shared_from_this();
  asio::co_spawn(executor_, readLoop(self), asio::detached);
  asio::co_spawn(executor_, writeLoop(self), asio::detached);
  asio::co_spawn(executor_, keepAliveLoop(self), asio::detached);
}

// ---- Opening and accepting streams.

StreamPtr Engine::newStream(std::uint32_t id) {
  auto s = std::make_shared<StreamState>(id, executor_);
  s->registered = true;
  streams_.emplace(id, s);
  totalRecvWindow_ += s->recvWindow;
  return s;
}

asio::awaitable<Result<p2p::ByteStreamPtr>> Engine::OpenStream() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return Fail("yamux: session closed");
    if (remoteGoAway_) co_return Fail("yamux: the peer is going away");
    if (streams_.size() >= cfg_.maxStreams) co_return Fail("yamux: too many streams");
    if (nextStreamId_ > kMaxStreamId) co_return Fail("yamux: stream ids exhausted");
    bool woken = true;
    if (unacked_ >= cfg_.maxAckBacklog) {
      woken = co_await ackSpace_.Wait();
    } else if (queueFull()) {
      woken = co_await queueSpace_.Wait();
    } else {
      break;
    }
    if (!woken) co_return Fail("yamux: open cancelled");
  }
  auto id = static_cast<std::uint32_t>(nextStreamId_);
  nextStreamId_ += 2;
  auto s = newStream(id);
  const std::uint32_t surplus = cfg_.initialWindowBytes - kDefaultWindowBytes;
  s->recvWindow = s->recvCredit = cfg_.initialWindowBytes;
  totalRecvWindow_ += surplus;
  s->awaitingAck = true;
  ++unacked_;
  appendFrame({FrameType::kWindowUpdate, kFlagSyn, id, surplus});
  co_return makeHandle(std::move(s));
}

asio::awaitable<Result<p2p::ByteStreamPtr>> Engine::AcceptStream() {
  auto self = shared_from_this();
  for (;;) {
    if (!acceptBacklog_.empty()) {
      StreamPtr s = std::move(acceptBacklog_.front());
      acceptBacklog_.pop_front();
      s->inBacklog = false;
      sendAck(*s);
      co_return makeHandle(std::move(s));
    }
    if (closed_) co_return Fail("yamux: session closed");
    const bool woken = co_await acceptReady_.Wait();
    if (!woken) co_return Fail("yamux: accept cancelled");
  }
}

void Engine::sendAck(StreamState& s) {
  if (!s.registered) return;
  const std::uint32_t surplus = cfg_.initialWindowBytes - kDefaultWindowBytes;
  s.recvWindow += surplus;
  s.recvCredit += surplus;
  totalRecvWindow_ += surplus;
  appendFrame({FrameType::kWindowUpdate, kFlagAck, s.id, surplus});
}

// ---- Ping and keep-alive.

asio::awaitable<Result<std::chrono::microseconds>> Engine::Ping() {
  if (closed_) co_return Fail("yamux: session closed");
  auto self = shared_from_this();
  const std::uint32_t id = nextPingId_++;
  auto waiter = std::make_shared<PingWaiter>(executor_);
  waiter->timer.expires_after(cfg_.keepAliveTimeout);
  pings_[id] = waiter;
  appendFrame({FrameType::kPing, kFlagSyn, 0, id});
  co_await waiter->timer.async_wait(kUse);
  pings_.erase(id);
  if (waiter->rtt) co_return *waiter->rtt;
  if (closed_) co_return Fail("yamux: session closed");
  co_return Fail("yamux: no answer to ping");
}

void Engine::handlePing(const FrameHeader& h) {
  if (h.flags & kFlagSyn) {
    appendFrame({FrameType::kPing, kFlagAck, 0, h.length});
    return;
  }
  if (!(h.flags & kFlagAck)) return;
  auto it = pings_.find(h.length);
  if (it == pings_.end() || it->second->rtt) return;
  auto& waiter = *it->second;
  waiter.rtt = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - waiter.sentAt);
  rtt_ = *waiter.rtt;
  waiter.timer.cancel();
}

asio::awaitable<void> Engine::keepAliveLoop([[maybe_unused]] std::shared_ptr<Engine> self) {
  // The first ping measures the round trip for window auto-tuning.
  for (bool first = true; !closed_; first = false) {
    if (!first) {
      if (cfg_.keepAliveInterval <= std::chrono::milliseconds::zero()) co_return;
      keepAliveTimer_.expires_after(cfg_.keepAliveInterval);
      co_await keepAliveTimer_.async_wait(kUse);
      if (closed_) co_return;
    }
    auto rtt = co_await Ping();
    if (!rtt && !closed_ && cfg_.keepAliveInterval > std::chrono::milliseconds::zero()) closeSession(std::nullopt);
  }
}

// ---- Reading frames.

asio::awaitable<void> Engine::readLoop([[maybe_unused]] std::shared_ptr<Engine> self) {
  EncodedFrameHeader raw{};
  while (!closed_) {
    // Answers we queue must not pile up while the peer does not read them.
    if (pending_.size() > kMaxQueuedBytes + kMaxControlBacklogBytes) {
      co_await queueSpace_.Wait();
      continue;
    }
    const auto ec = co_await p2p::ReadExactly(*conn_, asio::buffer(raw));
    if (ec) {
      readFailed();
      break;
    }
    auto header = DecodeFrameHeader(raw);
    if (!header) {
      protocolError();
      break;
    }
    switch (header->type) {
      case FrameType::kPing:
        handlePing(*header);
        break;
      case FrameType::kGoAway:
        handleGoAway(*header);
        break;
      case FrameType::kData:
      case FrameType::kWindowUpdate:
        co_await handleStreamFrame(*header);
        break;
    }
  }
  // Closed: keep reading (and dropping) so that the peer gets to read our
  // last frames and close; the linger timer ends this otherwise.
  while (!readEnded_) {
    auto [ec, n] = co_await conn_->ReadSome(asio::buffer(discardBuffer()));
    if (ec) break;
  }
  readerDone_ = true;
  maybeFinish();
}

void Engine::readFailed() {
  readEnded_ = true;
  closeSession(std::nullopt);
}

bool Engine::wasOpened(std::uint32_t id) const {
  if (isLocalId(id)) return id < nextStreamId_;
  return id <= highestRemoteId_;
}

asio::awaitable<void> Engine::handleStreamFrame(const FrameHeader& h) {
  if (h.streamId == 0) co_return protocolError();
  StreamPtr s;
  if (h.flags & kFlagSyn) {
    s = acceptSyn(h);
    if (closed_) co_return;
  } else if (auto it = streams_.find(h.streamId); it != streams_.end()) {
    s = it->second;
  } else if (!wasOpened(h.streamId)) {
    co_return protocolError();
  }
  if (!s) {
    // A stream closed lately, or one we refused: late frames are harmless.
    if (h.type == FrameType::kData) co_await discardBody(h.length);
    co_return;
  }
  if (h.flags & kFlagAck) onAck(*s);
  if (h.type == FrameType::kWindowUpdate) {
    s->sendWindow += h.length;
    s->writable.Notify();
  } else if (h.length > 0) {
    co_await receiveData(s, h.length);
    if (closed_) co_return;
  }
  if (h.flags & kFlagRst) {
    onRemoteReset(s);
  } else if (h.flags & kFlagFin) {
    onRemoteFin(s);
  }
}

StreamPtr Engine::acceptSyn(const FrameHeader& h) {
  const std::uint32_t id = h.streamId;
  if (isLocalId(id) || streams_.contains(id) || recentlyClosed_.Contains(id)) {
    protocolError();
    return nullptr;
  }
  highestRemoteId_ = std::max(highestRemoteId_, id);
  if (streams_.size() >= cfg_.maxStreams || acceptBacklog_.size() >= cfg_.maxAcceptBacklog) {
    appendFrame({FrameType::kWindowUpdate, kFlagRst, id, 0});
    recentlyClosed_.Add(id);
    return nullptr;
  }
  auto s = newStream(id);
  s->inBacklog = true;
  acceptBacklog_.push_back(s);
  acceptReady_.Notify();
  return s;
}

asio::awaitable<void> Engine::receiveData(const StreamPtr& s, std::uint32_t length) {
  if (length > s->recvCredit) co_return protocolError();
  if (s->remoteFin || s->detached) {
    // Data after the peer's FIN, or that nobody will read: the stream is
    // broken, the session is not.
    StreamReset(s, asio::error::connection_reset);
    co_return co_await discardBody(length);
  }
  s->recvCredit -= length;
  std::uint8_t* target = reserve(*s, length);
  s->receiving = true;
  auto ec = co_await p2p::ReadExactly(*conn_, asio::buffer(target, length));
  s->receiving = false;
  if (ec) co_return readFailed();
  if (s->readError) {
    // Reset (or the session ended) while the body was on its way.
    freeChunks(*s);
    co_return;
  }
  s->chunks.back().end += length;
  s->buffered += length;
  s->readable.Notify();
}

std::uint8_t* Engine::reserve(StreamState& s, std::size_t length) {
  if (!s.chunks.empty()) {
    Chunk& tail = s.chunks.back();
    if (tail.begin == tail.end) tail.begin = tail.end = 0;
    if (tail.capacity - tail.end >= length) return tail.data.get() + tail.end;
  }
  Chunk chunk;
  chunk.capacity = std::max(length, kMinChunkBytes);
  chunk.data = std::make_unique_for_overwrite<std::uint8_t[]>(chunk.capacity);
  s.chunks.push_back(std::move(chunk));
  return s.chunks.back().data.get();
}

asio::awaitable<void> Engine::discardBody(std::uint32_t length) {
  // We never grant more than maxWindowBytes, so a bigger frame is a lie.
  if (length > cfg_.maxWindowBytes) co_return protocolError();
  while (length > 0) {
    auto& buffer = discardBuffer();
    const auto n = std::min<std::size_t>(length, buffer.size());
    const auto ec = co_await p2p::ReadExactly(*conn_, asio::buffer(buffer.data(), n));
    if (ec) co_return readFailed();
    length -= static_cast<std::uint32_t>(n);
  }
}

void Engine::onAck(StreamState& s) {
  if (!s.awaitingAck) return;
  s.awaitingAck = false;
  --unacked_;
  ackSpace_.Notify();
}

void Engine::onRemoteFin(const StreamPtr& s) {
  if (s->remoteFin) return;
  s->remoteFin = true;
  s->readable.Notify();
  if (s->localFin) forget(s);
}

void Engine::onRemoteReset(const StreamPtr& s) {
  forget(s);
  s->readError = s->writeError = asio::error::connection_reset;
  freeChunks(*s);
  s->readable.Notify();
  s->writable.Notify();
}

void Engine::handleGoAway(const FrameHeader& h) {
  remoteGoAway_ = static_cast<GoAwayCode>(h.length);
  ackSpace_.Notify();  // waiting opens now fail
  if (streams_.empty()) closeSession(std::nullopt);
}

// ---- Stream operations.

asio::awaitable<std::pair<ErrorCode, std::size_t>> Engine::StreamRead(StreamPtr s, asio::mutable_buffer buffer) {
  for (;;) {
    if (s->readError) co_return std::pair{s->readError, std::size_t{0}};
    if (s->buffered > 0) break;
    if (s->remoteFin) co_return std::pair{ErrorCode(asio::error::eof), std::size_t{0}};
    const bool woken = co_await s->readable.Wait();
    if (!woken) co_return std::pair{ErrorCode(asio::error::operation_aborted), std::size_t{0}};
  }
  const std::size_t n = copyOut(*s, buffer);
  afterConsume(*s, n);
  co_return std::pair{ErrorCode{}, n};
}

std::size_t Engine::copyOut(StreamState& s, asio::mutable_buffer buffer) {
  auto* out = static_cast<std::uint8_t*>(buffer.data());
  std::size_t n = 0;
  while (n < buffer.size() && s.buffered > 0) {
    Chunk& c = s.chunks.front();
    const std::size_t k = std::min(c.end - c.begin, buffer.size() - n);
    std::memcpy(out + n, c.data.get() + c.begin, k);
    c.begin += k;
    n += k;
    s.buffered -= k;
    if (c.begin < c.end) break;
    // A fully read block goes back to the allocator: a node holds hundreds
    // of idle streams, and a block kept for each costs more than allocating.
    if (s.chunks.size() > 1 || !s.receiving) s.chunks.pop_front();
  }
  return n;
}

// Gives the peer credit once half the window has been read. When that
// happens sooner than two round trips after the last update, the window
// limits the transfer, so it doubles (within the configured ceilings).
void Engine::afterConsume(StreamState& s, std::size_t n) {
  s.consumed += static_cast<std::uint32_t>(n);
  if (!s.registered || s.remoteFin || s.consumed < s.recvWindow / 2) return;
  const auto now = Clock::now();
  std::uint32_t growth = 0;
  if (rtt_.count() > 0 && now - s.lastUpdate < 2 * rtt_ && s.recvWindow < cfg_.maxWindowBytes) {
    growth = std::min(s.recvWindow, cfg_.maxWindowBytes - s.recvWindow);
    if (totalRecvWindow_ + growth > cfg_.maxSessionWindowBytes) growth = 0;
  }
  s.recvWindow += growth;
  totalRecvWindow_ += growth;
  const std::uint32_t delta = s.consumed + growth;
  s.recvCredit += delta;
  s.consumed = 0;
  s.lastUpdate = now;
  appendFrame({FrameType::kWindowUpdate, 0, s.id, delta});
}

asio::awaitable<ErrorCode> Engine::StreamWrite(StreamPtr s, asio::const_buffer buffer) {
  const auto* data = static_cast<const std::uint8_t*>(buffer.data());
  std::size_t left = buffer.size();
  while (left > 0) {
    if (s->writeError) co_return s->writeError;
    if (s->localFin) co_return asio::error::broken_pipe;
    bool woken = true;
    if (s->sendWindow == 0) {
      woken = co_await s->writable.Wait();
    } else if (queueFull()) {
      woken = co_await queueSpace_.Wait();
    } else {
      const auto n = static_cast<std::uint32_t>(
          std::min({left, kMaxDataFrameBytes, static_cast<std::size_t>(s->sendWindow)}));
      appendFrame({FrameType::kData, 0, s->id, n}, data);
      s->sendWindow -= n;
      data += n;
      left -= n;
    }
    if (!woken) co_return asio::error::operation_aborted;
  }
  co_return ErrorCode{};
}

asio::awaitable<ErrorCode> Engine::StreamCloseWrite(StreamPtr s) {
  for (;;) {
    if (s->writeError) co_return s->writeError;
    if (s->localFin) co_return ErrorCode{};
    if (!queueFull()) break;
    const bool woken = co_await queueSpace_.Wait();
    if (!woken) co_return asio::error::operation_aborted;
  }
  s->localFin = true;
  appendFrame({FrameType::kWindowUpdate, kFlagFin, s->id, 0});
  if (s->remoteFin) forget(s);
  co_return ErrorCode{};
}

void Engine::StreamReset(const StreamPtr& s, ErrorCode why) {
  if (s->registered) {
    appendFrame({FrameType::kWindowUpdate, kFlagRst, s->id, 0});
    forget(s);
  }
  if (!s->readError) s->readError = why;
  if (!s->writeError) s->writeError = why;
  freeChunks(*s);
  s->readable.Notify();
  s->writable.Notify();
  queueSpace_.Notify();
}

// Like closing a socket: a graceful close when nothing is left unread, so
// that the peer still gets everything we sent; a reset otherwise.
void Engine::StreamDropped(const StreamPtr& s) {
  if (!s->registered) {
    freeChunks(*s);
    return;
  }
  if (s->buffered > 0 || s->writeError) {
    StreamReset(s, asio::error::operation_aborted);
    return;
  }
  s->detached = true;
  if (!s->localFin) {
    s->localFin = true;
    appendFrame({FrameType::kWindowUpdate, kFlagFin, s->id, 0});
  }
  if (s->remoteFin) forget(s);
}

void Engine::forget(const StreamPtr& s) {
  if (!s->registered) return;
  s->registered = false;
  streams_.erase(s->id);
  totalRecvWindow_ -= s->recvWindow;
  recentlyClosed_.Add(s->id);
  if (s->inBacklog) {
    s->inBacklog = false;
    std::erase(acceptBacklog_, s);
  }
  onAck(*s);
  // After the peer's GoAway the session ends with its last stream.
  if (remoteGoAway_ && streams_.empty()) closeSession(std::nullopt);
}

std::size_t Engine::BufferedBytes() const {
  std::size_t total = 0;
  for (const auto& [id, s] : streams_) total += s->buffered;
  return total;
}

// ---- Writing frames.

void Engine::appendFrame(const FrameHeader& h, const std::uint8_t* body) {
  const auto header = EncodeFrameHeader(h);
  const std::size_t needed = pending_.size() + header.size() + (body ? h.length : 0);
  // Under load the queue takes its full size at once rather than by doublings.
  if (needed > pending_.capacity() && needed > kLoadedQueueBytes) pending_.reserve(kFullQueueBytes);
  pending_.insert(pending_.end(), header.begin(), header.end());
  if (body) pending_.insert(pending_.end(), body, body + h.length);
  if (writerIdle_) writerWake_.Notify();
}

asio::awaitable<void> Engine::writeLoop([[maybe_unused]] std::shared_ptr<Engine> self) {
  for (;;) {
    if (pending_.empty()) {
      // Going idle: big buffers go back to the allocator.
      if (inflight_.capacity() > kKeepWriteBufferBytes) inflight_ = {};
      if (pending_.capacity() > kKeepWriteBufferBytes) pending_ = {};
    }
    while (pending_.empty() && !closed_) {
      writerIdle_ = true;
      co_await writerWake_.Wait();
      writerIdle_ = false;
    }
    if (pending_.empty() || writeBroken_) break;
    // Everything queued goes out in one write.
    std::swap(pending_, inflight_);
    queueSpace_.Notify();
    const auto ec = co_await conn_->Write(asio::buffer(inflight_));
    inflight_.clear();
    if (ec) {
      writeBroken_ = true;
      closeSession(std::nullopt);
      break;
    }
  }
  if (!writeBroken_) co_await conn_->CloseWrite();
  writerDone_ = true;
  maybeFinish();
}

// ---- Ending.

void Engine::closeSession(std::optional<GoAwayCode> code) {
  if (closed_) return;
  auto self = shared_from_this();  // a callback may drop the last handle
  closed_ = true;
  if (code && !writeBroken_) appendFrame({FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(*code)});
  writerWake_.Notify();

  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    s->registered = false;
    s->inBacklog = false;
    if (!s->writeError) s->writeError = asio::error::connection_aborted;
    // What the peer sent before its FIN can still be read.
    if (!s->remoteFin && !s->readError) {
      s->readError = asio::error::connection_aborted;
      freeChunks(*s);
    }
    s->readable.Notify();
    s->writable.Notify();
  }
  acceptBacklog_.clear();
  totalRecvWindow_ = 0;
  unacked_ = 0;
  acceptReady_.Notify();
  ackSpace_.Notify();
  queueSpace_.Notify();
  keepAliveTimer_.cancel();
  for (auto& [id, waiter] : pings_) waiter->timer.cancel();

  if (started_) {
    lingerTimer_.expires_after(kCloseLinger);
    lingerTimer_.async_wait([self](ErrorCode ec) {
      if (!ec) self->conn_->Reset();
    });
  }
  // Posted, never run here: a stream reset or handle dropped under some
  // owner's lock ends in closeSession, and the callbacks take other locks.
  auto callbacks = std::move(onClosed_);
  onClosed_.clear();
  if (!callbacks.empty()) asio::post(executor_, [callbacks = std::move(callbacks)] {
    for (const auto& callback : callbacks) callback();
  });
}

void Engine::maybeFinish() {
  if (readerDone_ && writerDone_) lingerTimer_.cancel();
}

void Engine::OnClosed(std::function<void()> callback) {
  if (closed_) {
    asio::post(executor_, std::move(callback));
    return;
  }
  onClosed_.push_back(std::move(callback));
}

}  // namespace detail

// ---- Session: the public handle.

std::shared_ptr<Session> Session::Create(p2p::ByteStreamPtr conn, bool isClient, YamuxConfig cfg) {
  return std::shared_ptr<Session>(new Session(std::make_shared<detail::Engine>(std::move(conn), isClient, cfg)));
}

void Session::Start() { engine_->Start(); }
asio::awaitable<Result<p2p::ByteStreamPtr>> Session::OpenStream() { return engine_->OpenStream(); }
asio::awaitable<Result<p2p::ByteStreamPtr>> Session::AcceptStream() { return engine_->AcceptStream(); }
asio::awaitable<Result<std::chrono::microseconds>> Session::Ping() { return engine_->Ping(); }
void Session::Close() { engine_->Close(); }
bool Session::IsClosed() const { return engine_->IsClosed(); }
std::size_t Session::NumStreams() const { return engine_->NumStreams(); }
std::size_t Session::BufferedBytes() const { return engine_->BufferedBytes(); }
std::optional<GoAwayCode> Session::RemoteGoAway() const { return engine_->RemoteGoAway(); }
void Session::OnClosed(std::function<void()> callback) { engine_->OnClosed(std::move(callback)); }
asio::any_io_executor Session::Executor() const { return engine_->Executor(); }

}  // namespace p2p::mux
