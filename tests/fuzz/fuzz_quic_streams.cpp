// The streams of one QUIC connection between two endpoints on loopback,
// driven by the input on both sides at once: open, accept, write, read,
// close for writing, reset, drop the handle, let time pass, close the
// connection. Every stream end first writes a tag naming itself, then bytes
// that depend on its name and their offset, so a reader can tell exactly
// which stream and which offset each byte it gets belongs to.
//
// Checked all along: every byte read is the one written at that offset of
// the stream at the other end (nothing lost, repeated, reordered or mixed
// between streams); the two ends of a stream name each other; nothing is read
// past the end; the end of stream comes only after the writer closed, and
// after exactly what it wrote; a write after CloseWrite fails. Then, with no
// further input, every stream whose writer closed (or dropped its handle)
// and whose ends were not reset must deliver all its bytes and its end, every
// write must finish, and the connection must have stayed up. Once the
// endpoints close, every operation must end and every object be released.
//
// Each operation is a byte: bits 0-2 the kind, bit 3 the side, bits 4-7 which
// of that side's streams; writes and reads take one more byte for the size.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "check.hpp"
#include "p2p/net/quic/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using p2p::Bytes;
using p2p::ByteStreamPtr;
using p2p::ErrorCode;
using p2p::Result;
using p2p::fuzzing::Check;
using p2p::net::quic::Conn;
using p2p::net::quic::Endpoint;
using p2p::net::quic::Established;
using p2p::net::quic::QuicConfig;
using udp = asio::ip::udp;

constexpr std::size_t kMaxOps = 96;
constexpr std::size_t kMaxEndsPerSide = 24;
constexpr std::size_t kMaxBytesPerInput = 512 * 1024;
constexpr std::size_t kDrainChunkBytes = 16 * 1024;
constexpr std::size_t kMaxHandlersPerStep = 200'000;
constexpr auto kMaxPumpTime = 200ms;
constexpr auto kHandshakeWait = 5s;
constexpr auto kFinaleWait = 5s;
constexpr auto kCloseWait = 5s;
constexpr std::size_t kTagBytes = 8;
constexpr std::uint8_t kTagMagic[kTagBytes] = {'Q', 0, 0, 0xa5, 0x5a, 0xc3, 0x3c, 0x96};  // [1] side, [2] index

// Small windows and buffers and few streams, so that flow control, a full
// send buffer and the stream limit are reached with little data.
QuicConfig smallConfig() {
  QuicConfig config;
  config.maxStreams = 8;
  config.streamWindow = 16 * 1024;
  config.maxStreamWindow = 64 * 1024;
  config.connectionWindow = 48 * 1024;
  config.maxConnectionWindow = 128 * 1024;
  config.sendBufferBytes = 24 * 1024;
  return config;
}

const p2p::crypto::PrivateKey& identity(int side) {
  static const auto dialer = p2p::crypto::PrivateKey::Ed25519FromSeed(Bytes(32, 0x0a)).value();
  static const auto listener = p2p::crypto::PrivateKey::Ed25519FromSeed(Bytes(32, 0x0b)).value();
  return side == 0 ? dialer : listener;
}

struct Op {
  enum Kind { Write, CloseWrite, Read, Drain } kind;
  std::size_t bytes = 0;
};

// One end of a stream, at one side.
struct End {
  int side = 0;
  std::size_t index = 0;
  ByteStreamPtr stream;  // null once dropped

  // Writing. bound: how far the stream can reach, counting a write in
  // progress (or one that failed part way).
  std::size_t written = 0;
  std::size_t bound = 0;
  bool writeFailed = false;  // how much of the failed write went out is unknown
  bool finIntent = false;    // CloseWrite succeeded or the handle was dropped
  bool reset = false;
  bool dropped = false;

  // Reading.
  Bytes tag;
  End* peer = nullptr;       // the end whose tag we read
  End* claimedBy = nullptr;  // the end that read our tag
  std::size_t received = 0;
  bool eof = false;
  bool readFailed = false;

  // Each lane runs its operations in order, one at a time.
  std::deque<Op> writes;
  std::deque<Op> reads;
  bool writerBusy = false;
  bool readerBusy = false;
};

std::uint8_t contentByte(const End& e, std::size_t offset) {
  if (offset < kTagBytes) {
    if (offset == 1) return static_cast<std::uint8_t>(e.side);
    if (offset == 2) return static_cast<std::uint8_t>(e.index);
    return kTagMagic[offset];
  }
  std::uint64_t x = (std::uint64_t(e.side) << 56) ^ (std::uint64_t(e.index) << 48) ^ offset;
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::uint8_t>(x ^ (x >> 31));
}

struct Side {
  std::shared_ptr<Endpoint> endpoint;
  std::shared_ptr<Conn> conn;
  std::vector<std::unique_ptr<End>> ends;
  bool accepting = false;
  std::size_t opening = 0;
  std::size_t refused = 0;  // streams accepted beyond our bound and reset unnamed
};

// Fails the run on an exception escaping a coroutine.
void mustNotThrow(const std::exception_ptr& e) { Check(!e); }

// Both sides, their streams, and the operations in flight; everything runs
// on the one thread that runs io.
struct Harness {
  explicit Harness(asio::io_context& context) : io(context) {}

  asio::io_context& io;
  Side sides[2];
  int live = 0;  // coroutines of ours not finished
  std::size_t bytesBudget = kMaxBytesPerInput;
  bool finale = false;
  bool closeAsked = false;

  // ---- Driving.

  void pump() {
    io.restart();
    for (std::size_t i = 0; i < kMaxHandlersPerStep && io.poll_one() > 0; ++i) {
    }
  }

  void runFor(std::chrono::steady_clock::duration d) {
    io.restart();
    io.run_for(d);
  }

  void spawn(int side, asio::awaitable<void> op) {
    ++live;
    asio::co_spawn(sides[side].conn->Executor(), std::move(op), mustNotThrow);
  }

  End& addEnd(int side, ByteStreamPtr stream) {
    Side& s = sides[side];
    auto e = std::make_unique<End>();
    e->side = side;
    e->index = s.ends.size();
    e->stream = std::move(stream);
    End& end = *e;
    s.ends.push_back(std::move(e));
    end.writes.push_back(Op{Op::Write, kTagBytes});
    kickWriter(end);
    if (finale) queueDrain(end);
    return end;
  }

  void open(int side) {
    Side& s = sides[side];
    if (s.opening + s.ends.size() >= kMaxEndsPerSide) return;
    ++s.opening;
    spawn(side, openOne(side));
  }

  asio::awaitable<void> openOne(int side) {
    auto conn = sides[side].conn;
    auto stream = co_await conn->OpenStream();
    --sides[side].opening;
    if (stream) addEnd(side, std::move(*stream));
    --live;
  }

  void accept(int side) {
    if (sides[side].accepting) return;
    sides[side].accepting = true;
    spawn(side, acceptLoop(side));
  }

  // Takes one stream, or every stream once the input has ended.
  asio::awaitable<void> acceptLoop(int side) {
    auto conn = sides[side].conn;
    for (;;) {
      auto stream = co_await conn->AcceptStream();
      if (!stream) break;
      if (sides[side].ends.size() >= kMaxEndsPerSide) {
        (*stream)->Reset();
        ++sides[side].refused;
      } else {
        addEnd(side, std::move(*stream));
      }
      if (!finale) break;
    }
    sides[side].accepting = false;
    --live;
  }

  void kickWriter(End& e) {
    if (e.writerBusy || e.writes.empty()) return;
    e.writerBusy = true;
    spawn(e.side, writer(&e));
  }

  void kickReader(End& e) {
    if (e.readerBusy || e.reads.empty()) return;
    e.readerBusy = true;
    spawn(e.side, reader(&e));
  }

  void queueDrain(End& e) {
    if (!e.stream || e.reset) return;
    e.reads.push_back(Op{Op::Drain});
    kickReader(e);
  }

  asio::awaitable<void> writer(End* e) {
    while (!e->writes.empty()) {
      const Op op = e->writes.front();
      e->writes.pop_front();
      if (!e->stream || e->writeFailed) continue;
      if (op.kind == Op::CloseWrite) {
        const ErrorCode ec = co_await e->stream->CloseWrite();
        if (!ec) e->finIntent = true;
        continue;
      }
      Bytes bytes(op.bytes);
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = contentByte(*e, e->written + i);
      const bool closed = e->finIntent;
      if (!closed) e->bound = e->written + bytes.size();
      const ErrorCode ec = co_await e->stream->Write(asio::buffer(bytes));
      if (closed) {
        Check(ec.failed());  // a write after CloseWrite is refused whole
      } else if (ec) {
        e->writeFailed = true;
      } else {
        e->written += bytes.size();
      }
    }
    e->writerBusy = false;
    --live;
  }

  asio::awaitable<void> reader(End* e) {
    Bytes buffer;
    while (!e->reads.empty()) {
      const Op op = e->reads.front();
      e->reads.pop_front();
      if (!e->stream) continue;
      const bool drain = op.kind == Op::Drain;
      buffer.resize(drain ? kDrainChunkBytes : op.bytes);
      for (;;) {
        auto [ec, n] = co_await e->stream->ReadSome(asio::buffer(buffer));
        arrived(*e, ec, buffer, n);
        if (!drain || ec || !e->stream) break;
      }
    }
    e->readerBusy = false;
    --live;
  }

  // ---- Checking what a read returned.

  // The other end of e's stream, once either end read the other's tag.
  static const End* pairOf(const End& e) { return e.peer ? e.peer : e.claimedBy; }

  void arrived(End& e, const ErrorCode& ec, const Bytes& buffer, std::size_t n) {
    if (ec == asio::error::eof) {
      Check(n == 0);
      e.eof = true;
      // A partial tag then the end: bytes were lost.
      Check(e.received == 0 || e.received >= kTagBytes);
      if (const End* pair = pairOf(e)) {
        const End& w = *pair;
        Check(w.finIntent);
        Check(e.received >= w.written);
        if (!w.writeFailed) Check(e.received == w.written);
      }
      return;
    }
    if (ec) {
      Check(n == 0);
      e.readFailed = true;
      return;
    }
    Check(n > 0 && n <= buffer.size());
    Check(!e.eof);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = e.received + i;
      if (at < kTagBytes) {
        e.tag.push_back(buffer[i]);
        if (at + 1 == kTagBytes) identify(e);
        continue;
      }
      Check(buffer[i] == contentByte(*e.peer, at));
    }
    e.received += n;
    if (const End* pair = pairOf(e)) Check(e.received <= pair->bound);
  }

  void identify(End& e) {
    for (std::size_t i = 0; i < kTagBytes; ++i) {
      if (i == 1 || i == 2) continue;
      Check(e.tag[i] == kTagMagic[i]);
    }
    Check(e.tag[1] == 1 - e.side);
    auto& others = sides[1 - e.side].ends;
    Check(e.tag[2] < others.size());
    End& w = *others[e.tag[2]];
    Check(w.claimedBy == nullptr);  // one stream, one reader
    Check(w.peer == nullptr || w.peer == &e);
    Check(e.claimedBy == nullptr || e.claimedBy == &w);
    e.peer = &w;
    w.claimedBy = &e;
  }

  // ---- The end of the input.

  bool mustComplete(const End& w) const { return w.finIntent && !w.reset && !w.writeFailed; }

  // True once every write finished and every stream that must end has.
  bool settled() const {
    for (int side = 0; side < 2; ++side) {
      const auto& mine = sides[side].ends;
      const auto& theirs = sides[1 - side].ends;
      std::size_t unpaired = 0;
      std::size_t anonymousCasualties = sides[1 - side].refused;
      for (const auto& r : theirs)
        if ((r->reset || r->dropped) && !r->peer && !r->claimedBy) ++anonymousCasualties;
      for (const auto& w : mine) {
        if (w->writerBusy) return false;
        if (!mustComplete(*w)) continue;
        const End* r = pairOf(*w);
        if (!r) {
          ++unpaired;
          continue;
        }
        if (r->reset || r->dropped) continue;
        Check(!r->readFailed);  // neither end reset, the connection up: no reason to fail
        if (!r->eof) return false;
      }
      // A stream neither end could name: its reader went before the tags
      // crossed, so it must be one of the readers that went unnamed.
      if (unpaired > anonymousCasualties) return false;
    }
    return true;
  }

  void finish() {
    finale = true;
    const bool up = !closeAsked;
    if (up) {
      for (int side = 0; side < 2; ++side) {
        accept(side);
        for (auto& e : sides[side].ends) queueDrain(*e);
      }
      const auto deadline = std::chrono::steady_clock::now() + kFinaleWait;
      bool done = false;
      while (!done && std::chrono::steady_clock::now() < deadline) {
        runFor(2ms);
        for (auto& side : sides) Check(!side.conn->IsClosed());  // honest peers keep their connection
        done = settled();
      }
      Check(done);
    }

    for (auto& side : sides) side.endpoint->Close();
    runFor(kCloseWait);
    Check(live == 0);  // every operation ended with the connection
  }
};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}
  bool empty() const { return left_ == 0; }
  std::uint8_t byte() {
    if (left_ == 0) return 0;
    --left_;
    return *data_++;
  }

 private:
  const std::uint8_t* data_;
  std::size_t left_;
};

// 1 to 128 bytes, or whole KiB up to 128.
std::size_t sizeOf(std::uint8_t b) { return b < 128 ? std::size_t{b} + 1 : std::size_t(b - 127) * 1024; }

asio::awaitable<void> dialInto(std::shared_ptr<Endpoint> from, udp::endpoint to, p2p::PeerId expected,
                               std::optional<Result<Established>>* out) {
  std::optional<p2p::PeerId> want = std::move(expected);
  auto result = co_await from->Dial(to, std::move(want), kHandshakeWait);
  out->emplace(std::move(result));
}

asio::awaitable<void> acceptInto(std::shared_ptr<Endpoint> at, std::optional<Result<Established>>* out) {
  auto result = co_await at->Accept();
  out->emplace(std::move(result));
}

// Dials from side 0 to side 1 and waits for both ends.
bool connect(asio::io_context& io, Harness& h) {
  const QuicConfig config = smallConfig();
  const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  for (int side = 0; side < 2; ++side) {
    auto opened = Endpoint::Open(io, loopback, identity(side), side == 1, config);
    if (!opened) return false;
    h.sides[side].endpoint = *opened;
  }
  std::optional<Result<Established>> dialed;
  std::optional<Result<Established>> accepted;
  const auto listenerId = p2p::PeerId::FromPublicKey(identity(1).Public());
  asio::co_spawn(io, acceptInto(h.sides[1].endpoint, &accepted), mustNotThrow);
  asio::co_spawn(io, dialInto(h.sides[0].endpoint, h.sides[1].endpoint->LocalEndpoint(), listenerId, &dialed),
                 mustNotThrow);
  const auto deadline = std::chrono::steady_clock::now() + kHandshakeWait;
  while ((!dialed || !accepted) && std::chrono::steady_clock::now() < deadline) h.runFor(1ms);
  if (!dialed || !*dialed || !accepted || !*accepted) return false;
  h.sides[0].conn = (*dialed)->conn;
  h.sides[1].conn = (*accepted)->conn;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  std::weak_ptr<Endpoint> endpoints[2];
  std::weak_ptr<Conn> conns[2];
  {
    Harness h(io);
    Check(connect(io, h));  // two endpoints on loopback always connect
    for (int side = 0; side < 2; ++side) {
      endpoints[side] = h.sides[side].endpoint;
      conns[side] = h.sides[side].conn;
    }

    Input input(data, size);
    auto pumped = std::chrono::steady_clock::duration::zero();
    for (std::size_t count = 0; count < kMaxOps && !input.empty(); ++count) {
      const std::uint8_t op = input.byte();
      const int side = (op >> 3) & 1;
      const std::size_t pick = op >> 4;
      auto& ends = h.sides[side].ends;
      End* e = ends.empty() ? nullptr : ends[pick % ends.size()].get();
      switch (op & 7) {
        case 0:
          h.open(side);
          break;
        case 1:
          h.accept(side);
          break;
        case 2: {
          const std::size_t n = sizeOf(input.byte());
          if (!e || !e->stream || n > h.bytesBudget) break;
          h.bytesBudget -= n;
          e->writes.push_back(Op{Op::Write, n});
          h.kickWriter(*e);
          break;
        }
        case 3: {
          const std::size_t n = sizeOf(input.byte());
          if (!e || !e->stream) break;
          e->reads.push_back(Op{Op::Read, n});
          h.kickReader(*e);
          break;
        }
        case 4:
          if (!e || !e->stream) break;
          e->writes.push_back(Op{Op::CloseWrite});
          h.kickWriter(*e);
          break;
        case 5:
          if (!e || !e->stream) break;
          e->stream->Reset();
          e->reset = true;
          break;
        case 6:
          // Only an idle handle: nobody may drop a stream in use.
          if (!e || !e->stream || e->writerBusy || e->readerBusy) break;
          e->stream.reset();
          e->dropped = true;
          e->finIntent = true;  // what was written still goes out, then the end
          break;
        case 7:
          if (pick == 15) {
            h.sides[side].conn->Close();
            h.closeAsked = true;
          } else if (pumped < kMaxPumpTime) {
            const auto d = std::chrono::milliseconds(pick);
            pumped += d;
            h.runFor(d);
          }
          break;
      }
      h.pump();
    }
    h.finish();
    for (auto& side : h.sides) {
      side.ends.clear();  // the handles go, telling their connections
      side.conn.reset();
      side.endpoint.reset();
    }
    h.runFor(kCloseWait);
  }
  for (int side = 0; side < 2; ++side) {
    Check(conns[side].expired());
    Check(endpoints[side].expired());
  }
  return 0;
}
