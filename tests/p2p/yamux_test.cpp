/*
 * Exercises the yamux frame codec and then whole sessions over an in-memory pipe, on one
 * io_context that the test thread drives by hand. Some tests join two sessions and compare what
 * their streams carry with a seeded byte pattern; the others keep one end of the pipe raw and
 * exchange encoded frames with a single session. Operations are spawned with a shared result slot,
 * and a test alternates between running handlers and looking into those slots. Teardown closes the
 * sessions, drains the handlers and then checks that the connections were released.
 */
#include "p2p/mux/yamux.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "hex.hpp"
#include "p2p/net/memory_pipe.hpp"

namespace p2p::mux {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using p2p::ByteStream;
using p2p::ByteStreamPtr;
using p2p::ErrorCode;
using test::FromHex;
using test::ToHex;

// Makes an awaited operation return its error code as a value instead of throwing it. Cancelling a
// timer is an ordinary signal here (collectCredit does it to wake the sender), so it must not
// leave the coroutine as an exception.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMiB = 1024 * 1024;

// Fatal checks inside a coroutine, where ASSERT_* cannot return. Results of
// co_await are bound to a variable first: GCC 12 miscompiles a co_await
// written directly in an if condition.
#define CO_ASSERT(condition)                      \
  do {                                            \
    if (!(condition)) {                           \
      ADD_FAILURE() << "Failed: " << #condition;  \
      co_return;                                  \
    }                                             \
  } while (false)
// Expands the operation once, so the call is not repeated, and leaves with a bare co_return, which
// restricts both macros to coroutines returning awaitable<void>. A failure ends just the coroutine
// it stands in; the test body that started it goes on.
#define CO_ASSERT_OK(operation)                          \
  do {                                                   \
    const ErrorCode operationError = co_await operation; \
    CO_ASSERT(!operationError);                          \
  } while (false)

// ---- Frame codec.

TEST(YamuxFrame, EncodesAndDecodesBigEndianHeaders) {
  struct Case {
    FrameHeader header;
    const char* hex;
  };
  // A header is 12 bytes: version, type, two bytes of flags, four of stream id, four of length.
  // The second row, 00 01 0001 00000003 00040000, reads as version 0, window update, SYN, stream
  // 3, delta 0x40000. The last row combines two flags (000c) and sets the top bit of id and
  // length, which a signed conversion would spoil.
  const Case cases[] = {
      {{FrameType::kData, 0, 1, 5}, "000000000000000100000005"},
      {{FrameType::kWindowUpdate, kFlagSyn, 3, 0x40000}, "000100010000000300040000"},
      {{FrameType::kPing, kFlagAck, 0, 0xdeadbeef}, "0002000200000000deadbeef"},
      {{FrameType::kGoAway, 0, 0, 1}, "000300000000000000000001"},
      {{FrameType::kData, kFlagFin | kFlagRst, 0xfffffffe, 0xffffffff}, "0000000cfffffffeffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto encoded = EncodeFrameHeader(c.header);
    EXPECT_EQ(ToHex(encoded), c.hex);
    auto decoded = DecodeFrameHeader(FromHex(c.hex));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, c.header);
  }
}

TEST(YamuxFrame, RejectsBadHeaders) {
  const char* cases[] = {
      "",                          // empty
      "0000000000000001000000",    // 11 bytes
      "010000000000000100000000",  // version 1
      "000400000000000100000000",  // type 4
      "00ff00000000000100000000",  // type 255
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(DecodeFrameHeader(FromHex(hex)));
  }
}

// ---- Helpers for sessions over a memory pipe.

// Position-dependent bytes, so that lost, repeated or reordered data shows.
std::uint8_t patternByte(std::uint64_t seed, std::uint64_t position) {
  // The seed moves the start by a large odd multiple, and the xor-shifts and the multiplication
  // mix high position bits into the low byte that is returned. A plain counter would repeat every
  // 256 bytes and hide data displaced by a multiple of that. The arithmetic is unsigned, so
  // wrapping around is well defined.
  std::uint64_t x = position + seed * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x);
}

asio::awaitable<ErrorCode> writePattern(ByteStream* s, std::uint64_t seed, std::size_t total) {
  // A piece of up to 300 KiB is larger than yamux's initial window of 256 KiB, so one Write may
  // have to wait for credit halfway through. With a total of zero the loop is skipped and the
  // stream is just closed.
  Bytes piece(std::min<std::size_t>(total, 300 * 1024));
  for (std::size_t done = 0; done < total;) {
    const auto n = std::min(piece.size(), total - done);
    for (std::size_t i = 0; i < n; ++i) piece[i] = patternByte(seed, done + i);
    const auto ec = co_await s->Write(asio::buffer(piece.data(), n));
    if (ec) co_return ec;
    done += n;
  }
  co_return co_await s->CloseWrite();
}

struct ReadOutcome {
  ErrorCode end;  // eof when the stream ended cleanly
  std::size_t bytes = 0;
  // Starts true, so a stream that carried nothing also counts as intact; callers compare `bytes`
  // as well.
  bool intact = true;
  std::size_t maxBuffered = 0;  // most bytes `watch` held unread at any read
};

// Reads to the end of the stream, checking every byte against the pattern.
asio::awaitable<ReadOutcome> readPattern(ByteStream* s, std::uint64_t seed, const Session* watch = nullptr) {
  ReadOutcome out;
  std::vector<std::uint8_t> buffer(100 * 1024);
  for (;;) {
    // Sampled before the read, because the read itself takes bytes out of the session's buffer.
    if (watch) out.maxBuffered = std::max(out.maxBuffered, watch->BufferedBytes());
    auto [ec, n] = co_await s->ReadSome(asio::buffer(buffer));
    if (ec) {
      out.end = ec;
      co_return out;
    }
    // out.bytes is still the count before this read, so buffer[i] belongs at stream position
    // out.bytes + i: after 150 bytes, the next read starts checking at position 150. The &= keeps
    // an early mismatch from being covered up by good bytes after it.
    for (std::size_t i = 0; i < n; ++i) out.intact &= buffer[i] == patternByte(seed, out.bytes + i);
    out.bytes += n;
  }
}

asio::awaitable<std::string> readToEnd(ByteStream* s) {
  std::string out;
  std::array<char, 4096> buffer{};
  for (;;) {
    auto [ec, n] = co_await s->ReadSome(asio::buffer(buffer));
    // An end other than eof discards the text gathered so far and returns the error instead, so a
    // test that expects the data cannot pass on a stream that was cut off after delivering it.
    if (ec) co_return ec == asio::error::eof ? out : "error: " + ec.message();
    out.append(buffer.data(), n);
  }
}

// One read, as text.
asio::awaitable<std::string> readSome(ByteStream* s) {
  std::array<char, 64> buffer{};
  auto [ec, n] = co_await s->ReadSome(asio::buffer(buffer));
  co_return ec ? "error: " + ec.message() : std::string(buffer.data(), n);
}

// The text is taken by value so that it lives in the coroutine frame while Write is suspended.
// When the call is spawned and runs later, a reference to the caller's temporary would dangle.
asio::awaitable<ErrorCode> writeText(ByteStream* s, std::string text) { co_return co_await s->Write(asio::buffer(text)); }

// Owns its stream, so leaving the coroutine drops it. When reading ends, for eof or an error,
// CloseWrite lets the opener see its own eof; after a failed write there is nothing left to close
// politely and it just returns.
asio::awaitable<void> echo(ByteStreamPtr s) {
  std::vector<std::uint8_t> buffer(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await s->ReadSome(asio::buffer(buffer));
    if (ec) break;
    const auto failed = co_await s->Write(asio::buffer(buffer.data(), n));
    if (failed) co_return;
  }
  co_await s->CloseWrite();
}

// Accepts until AcceptStream fails, which is what closing the session brings about. Each stream
// gets a coroutine of its own, so one that waits for credit does not keep later ones from being
// accepted.
asio::awaitable<void> serveEcho(std::shared_ptr<Session> session) {
  for (;;) {
    auto s = co_await session->AcceptStream();
    if (!s) co_return;
    asio::co_spawn(session->Executor(), echo(std::move(*s)), asio::detached);
  }
}

// Sends one pattern through an echo stream and checks what comes back.
asio::awaitable<void> echoRoundTrip(std::shared_ptr<Session> session, std::uint64_t seed, std::size_t bytes, int* ok) {
  auto opened = co_await session->OpenStream();
  CO_ASSERT(opened);
  ByteStreamPtr s = std::move(*opened);
  // Writing and reading have to overlap. The echo side stops reading while its own write waits for
  // credit, so sending a large enough transfer in full before reading would stall with both
  // windows used up. The raw pointers stay good because `s` lives in this frame until both halves
  // are done.
  auto [written, read] = co_await (writePattern(s.get(), seed, bytes) && readPattern(s.get(), seed));
  CO_ASSERT(!written);
  CO_ASSERT(read.end == asio::error::eof);
  CO_ASSERT(read.bytes == bytes && read.intact);
  ++*ok;
}

// ---- Raw frames, for a peer driven by hand.

Bytes frame(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length, std::size_t bodyBytes = 0) {
  // `length` goes into the header as given, and bodyBytes alone decides how many filler bytes
  // follow. That allows a window delta of 1000 with no body, or a data header whose real body is
  // joined on by concat.
  const auto header = EncodeFrameHeader({type, flags, id, length});
  Bytes out(header.size() + bodyBytes, 0x5a);
  std::copy(header.begin(), header.end(), out.begin());
  return out;
}
Bytes dataFrame(std::uint32_t id, std::uint32_t length, std::uint16_t flags = 0) {
  return frame(FrameType::kData, flags, id, length, length);
}
Bytes updateFrame(std::uint32_t id, std::uint32_t delta, std::uint16_t flags = 0) {
  return frame(FrameType::kWindowUpdate, flags, id, delta);
}
template <class... Parts>
Bytes concat(const Parts&... parts) {
  Bytes out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// Holds the bytes for as long as the write lasts. The write's error is dropped: a test notices a
// closed connection when it next reads frames.
asio::awaitable<void> sendRaw(ByteStream* s, Bytes bytes) { co_await s->Write(asio::buffer(bytes)); }

struct RawFrame {
  FrameHeader header;
  Bytes body;
};

// The next frame from the session; empty at the end of the connection.
asio::awaitable<std::optional<RawFrame>> readRaw(ByteStream* s) {
  EncodedFrameHeader encoded{};
  const auto headerError = co_await p2p::ReadExactly(*s, asio::buffer(encoded));
  if (headerError) co_return std::nullopt;
  auto header = DecodeFrameHeader(encoded);
  if (!header) co_return std::nullopt;
  RawFrame f{*header, {}};
  // Data frames are the ones with a body. In the other types the length field holds a window
  // delta, a ping value or a go-away code, and reading that many bytes would swallow the frames
  // that follow.
  if (f.header.type == FrameType::kData) {
    f.body.resize(f.header.length);
    const auto bodyError = co_await p2p::ReadExactly(*s, asio::buffer(f.body));
    if (bodyError) co_return std::nullopt;
  }
  co_return f;
}

// Skips frames until one matches.
asio::awaitable<std::optional<RawFrame>> readRawUntil(ByteStream* s, std::function<bool(const FrameHeader&)> match) {
  for (;;) {
    auto f = co_await readRaw(s);
    // An empty result is returned before `match` is called, so waiting for a frame that never
    // comes ends with the connection. Skipped frames are consumed and no later call sees them, so
    // tests have to wait for frames in the order the session sends them.
    if (!f || match(f->header)) co_return f;
  }
}

bool isGoAway(const FrameHeader& h) { return h.type == FrameType::kGoAway; }
// Request and answer share one frame type and differ by flag: SYN marks the request, ACK the
// answer.
bool isPingRequest(const FrameHeader& h) { return h.type == FrameType::kPing && (h.flags & kFlagSyn); }

// A connection that counts itself, to show that a session released it.
class TrackedStream final : public ByteStream {
 public:
  TrackedStream(ByteStreamPtr inner, std::shared_ptr<int> alive) : inner_(std::move(inner)), alive_(std::move(alive)) {
    ++*alive_;
  }
  ~TrackedStream() override { --*alive_; }
  asio::awaitable<std::pair<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer b) override {
    return inner_->ReadSome(b);
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer b) override { return inner_->Write(b); }
  asio::awaitable<ErrorCode> CloseWrite() override { return inner_->CloseWrite(); }
  void Reset() override { inner_->Reset(); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }

 private:
  ByteStreamPtr inner_;
  std::shared_ptr<int> alive_;
};

// Runs both ends on the test's own thread, so nothing moves between calls to the run helpers; that
// is what lets a test assert that an operation is still pending. Tests that connect more than once
// call Shutdown in between, so that the coroutines of the earlier sessions end before their
// pointers are replaced.
class YamuxTest : public ::testing::Test {
 protected:
  void Connect(YamuxConfig clientCfg = {}, YamuxConfig serverCfg = {}) {
    auto [a, b] = net::MakeMemoryPipe(io_.get_executor());
    client_ = startSession(std::move(a), true, clientCfg);
    server_ = startSession(std::move(b), false, serverCfg);
  }

  // One session, and the other end of its connection in raw_ to be driven
  // frame by frame.
  std::shared_ptr<Session> ConnectRaw(bool sessionIsClient, YamuxConfig cfg = {}) {
    auto [a, b] = net::MakeMemoryPipe(io_.get_executor());
    raw_ = std::move(b);
    // A reference to the member, so that Shutdown and TearDown find the session there. The other
    // slot is left as it was, null in a test that has not connected before.
    auto& session = sessionIsClient ? client_ : server_;
    session = startSession(std::move(a), sessionIsClient, cfg);
    return session;
  }

  template <class T>
  std::shared_ptr<std::optional<T>> Spawn(asio::awaitable<T> op) {
    // Shared by the caller and the completion handler, so the handler can still write to it after
    // a test has dropped its pointer. An empty optional means the operation is still running, and
    // tests check has_value() before they look inside. An exception counts as a test failure but
    // fills the slot all the same, so that a loop waiting for it ends.
    auto result = std::make_shared<std::optional<T>>();
    asio::co_spawn(io_, std::move(op), [result](std::exception_ptr e, T value) {
      if (e) ADD_FAILURE() << "coroutine threw";
      *result = std::move(value);
    });
    return result;
  }
  std::shared_ptr<bool> Spawn(asio::awaitable<void> op) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(io_, std::move(op), [done](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "coroutine threw";
      *done = true;
    });
    return done;
  }

  // Runs handlers and timers until done() holds (bounded in time).
  void RunUntil(const std::function<bool()>& done) {
    // A context that ran out of work stays stopped, and run_one_for would then return at once
    // without running anything; restart clears that state. Each turn runs at most one handler or
    // waits up to 20 ms, so done() is looked at again after every handler.
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) io_.run_one_for(20ms);
    // ASSERT_TRUE returns from RunUntil alone. The calling test goes on after a timeout and has to
    // check its own results before using them.
    ASSERT_TRUE(done()) << "timed out";
  }
  template <class F>
  void Run(F&& body) {
    // A coroutine made from a lambda reads its captures through the lambda object, not from its
    // own frame. `body` has to stay alive until the coroutine ends, which holds because Run does
    // not return before `done` is set or the time is up.
    auto done = Spawn(body());
    RunUntil([&] { return *done; });
  }
  // Runs every handler that is ready, without waiting for timers.
  void RunUntilIdle() {
    // poll returns the number of handlers it ran, so zero means that just timers or new input
    // could move things on. As the pipe is in memory, the sessions have by then got as far as they
    // can, and a slot that is still empty belongs to an operation that really waits.
    io_.restart();
    for (int i = 0; i < 10'000'000 && io_.poll() > 0; ++i) {
    }
  }
  void RunFor(std::chrono::milliseconds time) {
    io_.restart();
    io_.run_for(time);
  }

  // Closes the sessions; coroutines reading raw_ see its end before it goes.
  void Shutdown() {
    // A slot may be null, since ConnectRaw fills just one. Close may also reach a session that is
    // closed already, as TearDown repeats what a test did itself, so it has to tolerate that.
    // Suspended coroutines need the first run to finish; the second lets handlers run that the
    // release of raw_ made ready.
    for (auto* s : {&client_, &server_}) {
      if (*s) (*s)->Close();
    }
    RunUntilIdle();
    raw_.reset();
    RunUntilIdle();
  }

  void TearDown() override {
    Shutdown();
    // The fixture gives up its own references before the count is checked, so a count above zero
    // points to a coroutine or handler that still holds a connection.
    client_.reset();
    server_.reset();
    RunUntilIdle();
    // Both sessions ended every coroutine and released the connection,
    // without waiting for any timer.
    EXPECT_EQ(*alive_, 0);
  }

  // Declared first and therefore destroyed last: the sessions and the raw pipe end below run on
  // its executor.
  asio::io_context io_;
  std::shared_ptr<Session> client_;
  std::shared_ptr<Session> server_;
  ByteStreamPtr raw_;

 private:
  std::shared_ptr<Session> startSession(ByteStreamPtr conn, bool isClient, YamuxConfig cfg) {
    auto session = Session::Create(std::make_unique<TrackedStream>(std::move(conn), alive_), isClient, cfg);
    session->Start();
    return session;
  }

  // A shared counter and not a plain int: a connection held by a handler left in io_ would be
  // destroyed together with io_, after this member is gone, and its destructor still counts down.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// ---- Streams between two sessions.

TEST_F(YamuxTest, OpensAcceptsAndEchoes) {
  Connect();
  // The returned flag is not needed: the accept loop runs until TearDown closes server_.
  Spawn(serveEcho(server_));
  Run([&]() -> asio::awaitable<void> {
    auto opened = co_await client_->OpenStream();
    CO_ASSERT(opened);
    ByteStream& s = **opened;
    CO_ASSERT_OK(writeText(&s, "hello"));
    CO_ASSERT_OK(s.CloseWrite());
    const auto echoed = co_await readToEnd(&s);
    EXPECT_EQ(echoed, "hello");
    // Closed both ways on both sides: nothing left open.
    EXPECT_EQ(client_->NumStreams(), 0u);
    EXPECT_EQ(server_->NumStreams(), 0u);
  });
}

TEST_F(YamuxTest, ServerOpensStreamsToo) {
  Connect();
  // The roles are swapped here. A client opens streams with odd ids and a server with even ones,
  // so that both can open without agreeing on a number first.
  Spawn(serveEcho(client_));
  int ok = 0;
  Run([&]() -> asio::awaitable<void> { co_await echoRoundTrip(server_, 1, 1000, &ok); });
  EXPECT_EQ(ok, 1);
}

TEST_F(YamuxTest, HundredConcurrentStreamsKeepTheirOwnData) {
  Connect();
  Spawn(serveEcho(server_));
  constexpr int kStreams = 100;
  int ok = 0;
  // The index is also the pattern seed, so data delivered to the wrong stream fails the check.
  // Sizes run from 1000 to 1000 + 99 * 3000 = 298000 bytes; from i = 88 (265000 bytes) on they
  // pass the default window of 262144.
  for (int i = 0; i < kStreams; ++i) {
    // Sizes up to past the default window, so that some streams wait for credit.
    Spawn(echoRoundTrip(client_, i, 1000 + std::size_t(i) * 3000, &ok));
  }
  // A round trip that fails never raises `ok`, so HasFailure ends the wait at once instead of
  // after the full time limit.
  RunUntil([&] { return ok == kStreams || HasFailure(); });
  EXPECT_EQ(ok, kStreams);
  EXPECT_EQ(client_->NumStreams(), 0u);
}

TEST_F(YamuxTest, LargeTransfersStayWithinTheWindow) {
  struct Case {
    const char* name;
    YamuxConfig receiver;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"default window", {}, 32 * kMiB},
      {"announced larger window", {.initialWindowBytes = 1 * kMiB, .maxWindowBytes = 4 * kMiB}, 8 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect({}, c.receiver);
    Run([&]() -> asio::awaitable<void> {
      auto opened = co_await client_->OpenStream();
      CO_ASSERT(opened);
      ByteStreamPtr sender = std::move(*opened);
      // The writer has to run beside the reader: 32 MiB is 128 default windows, and it cannot
      // finish before the reader frees credit. It borrows `sender`, which stays in this frame
      // until the reader has seen the end.
      auto written = Spawn(writePattern(sender.get(), 42, c.bytes));
      auto accepted = co_await server_->AcceptStream();
      CO_ASSERT(accepted);
      auto read = co_await readPattern(accepted->get(), 42, server_.get());
      EXPECT_EQ(read.end, asio::error::eof);
      EXPECT_EQ(read.bytes, c.bytes);
      EXPECT_TRUE(read.intact);
      EXPECT_LE(read.maxBuffered, c.receiver.maxWindowBytes);
      // The reader's eof comes from the CloseWrite at the end of writePattern, so the writer is
      // expected to be done by now. The left half guards value(); the right half requires an empty
      // error code.
      EXPECT_TRUE(written->has_value() && !written->value());
    });
    Shutdown();
  }
}

TEST_F(YamuxTest, SlowReaderHoldsTheWriterBack) {
  Connect({}, {.maxWindowBytes = kDefaultWindowBytes});  // no auto-tuning
  ByteStreamPtr sender, receiver;
  Run([&]() -> asio::awaitable<void> {
    auto opened = co_await client_->OpenStream();
    auto accepted = co_await server_->AcceptStream();
    CO_ASSERT(opened && accepted);
    sender = std::move(*opened);
    receiver = std::move(*accepted);
  });
  ASSERT_TRUE(sender && receiver);
  // 4 MiB is 16 default windows. With nobody reading, one window gets across and the writer
  // suspends, so RunUntilIdle returns with a sixteenth of the data delivered.
  auto written = Spawn(writePattern(sender.get(), 7, 4 * kMiB));
  RunUntilIdle();
  // The writer waits for credit; the receiver holds exactly the window it gave.
  EXPECT_FALSE(written->has_value());
  EXPECT_EQ(server_->BufferedBytes(), kDefaultWindowBytes);

  auto read = Spawn(readPattern(receiver.get(), 7, server_.get()));
  RunUntil([&] { return read->has_value(); });
  EXPECT_EQ((*read)->bytes, 4 * kMiB);
  EXPECT_TRUE((*read)->intact);
  EXPECT_LE((*read)->maxBuffered, kDefaultWindowBytes);
  ASSERT_TRUE(written->has_value());
  EXPECT_FALSE(written->value());
}

TEST_F(YamuxTest, HalfCloseWorksBothWays) {
  Connect();
  Run([&]() -> asio::awaitable<void> {
    auto opened = co_await client_->OpenStream();
    auto accepted = co_await server_->AcceptStream();
    CO_ASSERT(opened && accepted);
    ByteStream& c = **opened;
    ByteStream& s = **accepted;
    CO_ASSERT_OK(writeText(&c, "question"));
    CO_ASSERT_OK(c.CloseWrite());
    // CloseWrite ends writing in this direction alone: another write fails with broken_pipe, while
    // the reading half stays open for the answer.
    const auto lateWrite = co_await writeText(&c, "more");
    EXPECT_EQ(lateWrite, asio::error::broken_pipe);
    // The server reads to the end, and may still answer.
    const auto question = co_await readToEnd(&s);
    EXPECT_EQ(question, "question");
    // One FIN closes half of the stream, so it still counts as open until the server has sent its
    // own.
    EXPECT_EQ(client_->NumStreams(), 1u);
    CO_ASSERT_OK(writeText(&s, "answer"));
    CO_ASSERT_OK(s.CloseWrite());
    const auto answer = co_await readToEnd(&c);
    EXPECT_EQ(answer, "answer");
    std::array<char, 8> buffer{};
    // readToEnd has already met the end. Reading once more has to report eof again and not wait
    // for data that cannot come.
    auto [ec, n] = co_await c.ReadSome(asio::buffer(buffer));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(client_->NumStreams(), 0u);
    EXPECT_EQ(server_->NumStreams(), 0u);
  });
}

TEST_F(YamuxTest, ResetFailsTheStreamOnBothSides) {
  Connect();
  ByteStreamPtr c, s;
  Run([&]() -> asio::awaitable<void> {
    auto opened = co_await client_->OpenStream();
    auto accepted = co_await server_->AcceptStream();
    CO_ASSERT(opened && accepted);
    c = std::move(*opened);
    s = std::move(*accepted);
  });
  // Lives outside the coroutine because the spawned read writes into it for as long as it is
  // pending.
  std::array<char, 8> buffer{};
  auto pendingRead = Spawn(s->ReadSome(asio::buffer(buffer)));
  RunUntilIdle();
  // The read has to be waiting before the reset. Otherwise the test would show that a new read
  // fails, but not that a suspended one is woken.
  ASSERT_FALSE(pendingRead->has_value());
  c->Reset();
  RunUntilIdle();
  ASSERT_TRUE(pendingRead->has_value());
  EXPECT_EQ((*pendingRead)->first, asio::error::connection_reset);
  auto peerWrite = Spawn(writeText(s.get(), "late"));
  auto localWrite = Spawn(writeText(c.get(), "after"));
  RunUntilIdle();
  // The error tells the sides apart: the peer of the one that called Reset gets connection_reset,
  // the caller itself operation_aborted.
  EXPECT_EQ(*peerWrite, ErrorCode(asio::error::connection_reset));
  EXPECT_EQ(*localWrite, ErrorCode(asio::error::operation_aborted));
  EXPECT_EQ(client_->NumStreams(), 0u);
  EXPECT_EQ(server_->NumStreams(), 0u);
}

TEST_F(YamuxTest, DroppingAStreamClosesItLikeASocket) {
  struct Case {
    const char* name;
    bool closeFirst;
    bool leaveUnread;  // the peer sent data the dropped side never read
    const char* peerReads;
  };
  // As with a TCP socket, dropping a stream whose input was all read still delivers what was
  // written and ends in eof, while dropping it with input unread resets it. Just the start of the
  // text is compared, because the words after "error: " come from the error category.
  const Case cases[] = {
      {"closed, then dropped", true, false, "all of it"},
      {"dropped without closing", false, false, "all of it"},
      {"dropped with data unread", false, true, "error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    ByteStreamPtr dropped, peer;
    Run([&]() -> asio::awaitable<void> {
      auto opened = co_await client_->OpenStream();
      auto accepted = co_await server_->AcceptStream();
      CO_ASSERT(opened && accepted);
      dropped = std::move(*opened);
      peer = std::move(*accepted);
      if (c.leaveUnread) CO_ASSERT_OK(writeText(peer.get(), "unheard"));
      CO_ASSERT_OK(writeText(dropped.get(), "all of it"));
      if (c.closeFirst) CO_ASSERT_OK(dropped->CloseWrite());
    });
    // Lets "unheard" reach the client's buffer before the stream is dropped; without this run the
    // third row might not have any unread data to drop.
    RunUntilIdle();
    dropped.reset();
    RunUntilIdle();
    auto text = Spawn(readToEnd(peer.get()));
    RunUntilIdle();
    ASSERT_TRUE(text->has_value());
    EXPECT_TRUE((*text)->starts_with(c.peerReads)) << **text;
    // Whatever the peer still sends is refused, and the stream is gone.
    Spawn(writeText(peer.get(), "more"));
    RunUntilIdle();
    EXPECT_EQ(client_->NumStreams(), 0u);
    EXPECT_EQ(server_->NumStreams(), 0u);
    Shutdown();
  }
}

TEST_F(YamuxTest, ResetWakesAWriterWaitingForCredit) {
  Connect();
  ByteStreamPtr c, s;
  Run([&]() -> asio::awaitable<void> {
    auto opened = co_await client_->OpenStream();
    auto accepted = co_await server_->AcceptStream();
    CO_ASSERT(opened && accepted);
    c = std::move(*opened);
    s = std::move(*accepted);
  });
  // 1 MiB is four default windows and nobody reads `s`, so the writer is certain to be suspended
  // for credit when the reset comes.
  auto written = Spawn(writePattern(c.get(), 1, kMiB));
  RunUntilIdle();
  ASSERT_FALSE(written->has_value());
  s->Reset();
  RunUntilIdle();
  EXPECT_EQ(*written, ErrorCode(asio::error::connection_reset));
  // The data that did arrive was never read. The reset discards it, and it must stop counting as
  // buffered.
  EXPECT_EQ(server_->BufferedBytes(), 0u);
}

TEST_F(YamuxTest, RefusesStreamsBeyondTheLimits) {
  struct Case {
    const char* name;
    YamuxConfig server;
  };
  // Each row turns the third stream away through a different limit: maxStreams counts open
  // streams, maxAcceptBacklog those not accepted yet. The server therefore accepts nothing until
  // the refusal has been seen, since an accept would make room in the backlog.
  const Case cases[] = {
      {"max streams", {.maxStreams = 2}},
      {"accept backlog", {.maxAcceptBacklog = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect({}, c.server);
    Run([&]() -> asio::awaitable<void> {
      std::vector<ByteStreamPtr> streams;
      for (int i = 0; i < 3; ++i) {
        auto opened = co_await client_->OpenStream();
        // Opening succeeds even for the third stream, because OpenStream does not wait for the
        // peer's answer. The refusal shows up in the first read.
        CO_ASSERT(opened);
        streams.push_back(std::move(*opened));
      }
      // The third is answered with RST.
      std::array<char, 8> buffer{};
      auto [ec, n] = co_await streams[2]->ReadSome(asio::buffer(buffer));
      EXPECT_EQ(ec, asio::error::connection_reset);
      EXPECT_EQ(server_->NumStreams(), 2u);
      for (int i = 0; i < 2; ++i) {
        // Relies on streams being accepted in the order they were opened: what is written to
        // streams[i] is read from the i-th accepted one.
        auto accepted = co_await server_->AcceptStream();
        CO_ASSERT(accepted);
        CO_ASSERT_OK(writeText(streams[i].get(), "ok"));
        CO_ASSERT_OK(streams[i]->CloseWrite());
        const auto received = co_await readToEnd(accepted->get());
        EXPECT_EQ(received, "ok");
      }
    });
    Shutdown();
  }
}

TEST_F(YamuxTest, OpenStreamRespectsLocalLimits) {
  // The two limits act differently. A full ACK backlog clears as soon as the peer accepts, so the
  // next open waits for it; a full stream count makes the open fail without waiting.
  Connect({.maxStreams = 2, .maxAckBacklog = 1});
  // Kept outside the coroutine, because dropping the stream would close it and it would no longer
  // hold its place against the limits.
  ByteStreamPtr first;
  Run([&]() -> asio::awaitable<void> {
    auto opened = co_await client_->OpenStream();
    CO_ASSERT(opened);
    first = std::move(*opened);
  });
  // The peer has not acknowledged the first stream: the second open waits.
  auto second = Spawn(client_->OpenStream());
  RunUntilIdle();
  ASSERT_FALSE(second->has_value());
  auto accepted = Spawn(server_->AcceptStream());  // sends the ACK
  RunUntilIdle();
  ASSERT_TRUE(second->has_value());
  EXPECT_TRUE(second->value());
  // Two streams open: the third fails at once.
  auto third = Spawn(client_->OpenStream());
  RunUntilIdle();
  ASSERT_TRUE(third->has_value());
  EXPECT_FALSE(third->value());
}

TEST_F(YamuxTest, PingMeasuresTheRoundTrip) {
  Connect();
  Run([&]() -> asio::awaitable<void> {
    // The two pings cross on one connection, so each session has to answer the other's request
    // while it waits for its own answer.
    auto [a, b] = co_await (client_->Ping() && server_->Ping());
    EXPECT_TRUE(a) << a.error().message;
    EXPECT_TRUE(b) << b.error().message;
  });
  client_->Close();
  auto late = Spawn(client_->Ping());
  RunUntilIdle();
  ASSERT_TRUE(late->has_value());
  EXPECT_FALSE(late->value());
}

TEST_F(YamuxTest, CloseFailsEveryPendingOperation) {
  // The backlog limit is set on the server, whose single unanswered stream then makes its second
  // OpenStream wait.
  Connect({}, {.maxAckBacklog = 1});
  int clientClosed = 0, serverClosed = 0;
  client_->OnClosed([&] { ++clientClosed; });
  server_->OnClosed([&] { ++serverClosed; });
  ByteStreamPtr c, s, unanswered;
  Run([&]() -> asio::awaitable<void> {
    auto opened = co_await client_->OpenStream();
    auto accepted = co_await server_->AcceptStream();
    auto serverOpened = co_await server_->OpenStream();  // the client never accepts it
    CO_ASSERT(opened && accepted && serverOpened);
    c = std::move(*opened);
    s = std::move(*accepted);
    unanswered = std::move(*serverOpened);
  });
  std::array<char, 8> buffer{};
  auto read = Spawn(c->ReadSome(asio::buffer(buffer)));
  auto written = Spawn(writePattern(c.get(), 3, kMiB));  // waits for credit
  auto accept = Spawn(server_->AcceptStream());
  auto open = Spawn(server_->OpenStream());  // waits for the ACK backlog
  RunUntilIdle();
  // Four different waits are in place: for data and for credit on `c`, for an incoming stream and
  // for an ACK on the server. One that had already ended would prove nothing about Close, so all
  // four must still be pending.
  ASSERT_FALSE(read->has_value() || written->has_value() || accept->has_value() || open->has_value());

  client_->Close();
  RunUntilIdle();
  ASSERT_TRUE(read->has_value() && written->has_value() && accept->has_value() && open->has_value());
  EXPECT_EQ((*read)->first, asio::error::connection_aborted);
  EXPECT_EQ(**written, ErrorCode(asio::error::connection_aborted));
  EXPECT_FALSE(accept->value());
  EXPECT_FALSE(open->value());
  EXPECT_TRUE(client_->IsClosed());
  EXPECT_TRUE(server_->IsClosed());
  // The server learns of the end through the go-away frame that the client's Close sends; kNormal
  // sets it apart from a protocol error.
  EXPECT_EQ(server_->RemoteGoAway(), GoAwayCode::kNormal);
  EXPECT_EQ(clientClosed, 1);
  EXPECT_EQ(serverClosed, 1);
  EXPECT_EQ(client_->NumStreams(), 0u);
}

TEST_F(YamuxTest, DataSentBeforeTheFinOutlivesTheSession) {
  Connect();
  ByteStreamPtr c, s;
  Run([&]() -> asio::awaitable<void> {
    auto opened = co_await client_->OpenStream();
    CO_ASSERT(opened);
    c = std::move(*opened);
    CO_ASSERT_OK(writeText(c.get(), "last words"));
    CO_ASSERT_OK(c->CloseWrite());
    auto accepted = co_await server_->AcceptStream();
    CO_ASSERT(accepted);
    s = std::move(*accepted);
  });
  // The server has accepted the stream but read nothing, so both the text and the FIN are waiting
  // on its side when the session ends. Reading still yields the text and then eof, whereas a write
  // fails, as there is no connection left to carry it.
  client_->Close();
  RunUntilIdle();
  ASSERT_TRUE(server_->IsClosed());
  Run([&]() -> asio::awaitable<void> {
    const auto text = co_await readToEnd(s.get());
    EXPECT_EQ(text, "last words");
  });
  auto reply = Spawn(writeText(s.get(), "reply"));
  RunUntilIdle();
  EXPECT_EQ(*reply, ErrorCode(asio::error::connection_aborted));
}

TEST_F(YamuxTest, KeepAliveEndsASilentSession) {
  const YamuxConfig fast{.keepAliveInterval = 20ms, .keepAliveTimeout = 200ms};
  Connect(fast, fast);
  // 500 ms covers about 25 ping intervals and two and a half timeouts, long enough for a session
  // that ignored the answers to have closed itself.
  RunFor(500ms);
  EXPECT_FALSE(client_->IsClosed());
  EXPECT_FALSE(server_->IsClosed());
  Shutdown();

  // A peer that never answers pings.
  auto session = ConnectRaw(false, fast);
  // raw_ is held open but nobody reads from it or answers, so the session has to end through its
  // own 200 ms timeout, well inside the limit of RunUntil.
  RunUntil([&] { return session->IsClosed(); });
}

// ---- A session against a peer driven frame by frame.

TEST_F(YamuxTest, FramesOnTheWire) {
  auto session = ConnectRaw(true, {.initialWindowBytes = kMiB});
  // In yamux a stream starts with the default window, and a larger one is announced as the
  // difference: 1048576 - 262144 = 786432 bytes of extra credit.
  constexpr std::uint32_t kSurplus = kMiB - kDefaultWindowBytes;
  Run([&]() -> asio::awaitable<void> {
    // Pings and other session frames travel on stream 0 and may come in between at any point, so
    // they are skipped.
    auto isStreamFrame = [](const FrameHeader& h) { return h.streamId != 0; };
    auto opened = co_await session->OpenStream();
    CO_ASSERT(opened);
    // The SYN announces the larger window.
    auto syn = co_await readRawUntil(raw_.get(), isStreamFrame);
    CO_ASSERT(syn);
    EXPECT_EQ(syn->header, (FrameHeader{FrameType::kWindowUpdate, kFlagSyn, 1, kSurplus}));
    // Data may go before the ACK.
    CO_ASSERT_OK(writeText(opened->get(), "early"));
    auto data = co_await readRawUntil(raw_.get(), isStreamFrame);
    CO_ASSERT(data);
    EXPECT_EQ(data->header, (FrameHeader{FrameType::kData, 0, 1, 5}));
    EXPECT_EQ(std::string(data->body.begin(), data->body.end()), "early");
    // A stream the peer opens with data; accepting it sends the ACK.
    co_await sendRaw(raw_.get(), concat(frame(FrameType::kData, kFlagSyn, 2, 3, 0), test::ToBytes("hey")));
    auto accepted = co_await session->AcceptStream();
    CO_ASSERT(accepted);
    // The accepting side announces its larger window in the same way, as a delta on the frame that
    // carries the ACK.
    auto ack = co_await readRawUntil(raw_.get(), isStreamFrame);
    CO_ASSERT(ack);
    EXPECT_EQ(ack->header, (FrameHeader{FrameType::kWindowUpdate, kFlagAck, 2, kSurplus}));
    const auto greeting = co_await readSome(accepted->get());
    EXPECT_EQ(greeting, "hey");
    // Half-close is a FIN on the stream.
    CO_ASSERT_OK((*opened)->CloseWrite());
    auto fin = co_await readRawUntil(raw_.get(), isStreamFrame);
    CO_ASSERT(fin);
    // The frame type is left open, as yamux lets a FIN travel on a data frame or on a window
    // update.
    EXPECT_EQ(fin->header.streamId, 1u);
    EXPECT_TRUE(fin->header.flags & kFlagFin);
  });
}

TEST_F(YamuxTest, ProtocolErrorsEndTheSessionWithGoAway) {
  struct Case {
    const char* name;
    Bytes input;  // from a peer on the client side
  };
  // The first row passes the window by one byte. In the second, 200 KiB fits into 256 KiB and
  // leaves 56 KiB, which the next 100 KiB exceeds, so the session has to keep count across frames.
  // Odd ids belong to the client, which the raw peer plays here, and an id stays used up even
  // after its stream was reset.
  const Case cases[] = {
      {"data beyond the window", concat(updateFrame(1, 0, kFlagSyn), dataFrame(1, kDefaultWindowBytes + 1))},
      {"window exceeded over two frames",
       concat(dataFrame(1, 200 * 1024, kFlagSyn), dataFrame(1, 100 * 1024))},
      {"unknown version", FromHex("010000000000000100000000")},
      {"unknown type", FromHex("000400000000000100000000")},
      {"SYN with the server's parity", updateFrame(2, 0, kFlagSyn)},
      {"SYN on stream 0", updateFrame(0, 0, kFlagSyn)},
      {"SYN for an open stream", concat(updateFrame(1, 0, kFlagSyn), updateFrame(1, 0, kFlagSyn))},
      {"SYN reusing a closed stream",
       concat(updateFrame(1, 0, kFlagSyn), updateFrame(1, 0, kFlagRst), updateFrame(1, 0, kFlagSyn))},
      {"data for a stream never opened", dataFrame(5, 1)},
      {"window update for a stream we never opened", updateFrame(4, 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = ConnectRaw(false);
    int closed = 0;
    session->OnClosed([&] { ++closed; });
    Run([&]() -> asio::awaitable<void> {
      co_await sendRaw(raw_.get(), c.input);
      // A session that merely hung up would give an empty result here and fail the next check: the
      // go-away has to be sent before the connection ends.
      auto goAway = co_await readRawUntil(raw_.get(), isGoAway);
      CO_ASSERT(goAway);
      EXPECT_EQ(goAway->header.length, static_cast<std::uint32_t>(GoAwayCode::kProtocolError));
    });
    EXPECT_TRUE(session->IsClosed());
    // Close callbacks are posted, not called directly. They have to run within this turn of the
    // loop, since the one above captures the local `closed` by reference.
    RunUntilIdle();
    EXPECT_EQ(closed, 1);
    Shutdown();
  }
}

TEST_F(YamuxTest, ToleratesLateFramesAndAnswersPings) {
  // A peer may send frames before it learns that a stream is gone, so frames for ids 1 and 3,
  // which were opened once, are dropped quietly. Data for an id that was never opened ends the
  // session instead, as the test above shows. The bodies of dropped frames must still be skipped,
  // or the ping behind them would be misread.
  auto session = ConnectRaw(false, {.maxAcceptBacklog = 1});
  Run([&]() -> asio::awaitable<void> {
    co_await sendRaw(raw_.get(), concat(updateFrame(1, 0, kFlagSyn),  // accepted into the backlog
                                        dataFrame(3, 10, kFlagSyn),   // refused: backlog full
                                        dataFrame(3, 10),             // late data for the refused stream
                                        updateFrame(1, 0, kFlagRst),  // the peer gives up on stream 1
                                        dataFrame(1, 10),             // late data for it
                                        updateFrame(1, 1000),         // late credit
                                        frame(FrameType::kPing, kFlagSyn, 0, 0xdeadbeef)));
    auto rst = co_await readRawUntil(raw_.get(), [](const FrameHeader& h) { return h.streamId == 3; });
    CO_ASSERT(rst);
    EXPECT_EQ(rst->header, (FrameHeader{FrameType::kWindowUpdate, kFlagRst, 3, 0}));
    // The ping was sent last, so its answer shows that the session got through all the frames
    // before it.
    auto pong = co_await readRawUntil(raw_.get(), [](const FrameHeader& h) {
      return h.type == FrameType::kPing && (h.flags & kFlagAck);
    });
    CO_ASSERT(pong);
    EXPECT_EQ(pong->header, (FrameHeader{FrameType::kPing, kFlagAck, 0, 0xdeadbeef}));
  });
  EXPECT_FALSE(session->IsClosed());
  EXPECT_EQ(session->NumStreams(), 0u);
}

TEST_F(YamuxTest, AStreamFloodCostsOnlyTheBacklog) {
  constexpr std::uint32_t kSyns = 2000;
  constexpr std::size_t kBacklog = 8;
  auto session = ConnectRaw(false, {.maxAcceptBacklog = kBacklog});
  std::size_t resets = 0;
  Run([&]() -> asio::awaitable<void> {
    Bytes flood;
    for (std::uint32_t i = 0; i < kSyns; ++i) {
      // 2 * i + 1 gives 1, 3, 5 and so on up to 3999: the client's odd ids, each used once and in
      // rising order.
      const auto syn = updateFrame(2 * i + 1, 0, kFlagSyn);
      flood.insert(flood.end(), syn.begin(), syn.end());
    }
    // Marks the end of the flood. The loop below counts resets until the answer arrives, which
    // works because the answer comes after the replies to the frames ahead of the ping.
    const auto ping = frame(FrameType::kPing, kFlagSyn, 0, 7);
    flood.insert(flood.end(), ping.begin(), ping.end());
    co_await sendRaw(raw_.get(), std::move(flood));
    for (;;) {
      auto f = co_await readRaw(raw_.get());
      CO_ASSERT(f);
      if (f->header.type == FrameType::kPing && (f->header.flags & kFlagAck)) break;
      if (f->header.flags & kFlagRst) ++resets;
    }
  });
  // The first 8 streams fill the backlog and the other 2000 - 8 = 1992 are reset. Refused streams
  // must not count in NumStreams, and refusing them must not close the session.
  EXPECT_EQ(resets, kSyns - kBacklog);
  EXPECT_EQ(session->NumStreams(), kBacklog);
  EXPECT_FALSE(session->IsClosed());
}

// Whatever ends a session may hold a lock its callbacks take: they run later.
TEST_F(YamuxTest, CloseCallbacksRunAfterWhatEndedTheSession) {
  auto session = ConnectRaw(true);
  bool closing = false;
  int calls = 0;
  session->OnClosed([&] {
    EXPECT_FALSE(closing);
    ++calls;
  });
  // Stands for the lock held by the caller: a callback run from inside Close would see it set and
  // fail.
  closing = true;
  session->Close();
  closing = false;
  EXPECT_EQ(calls, 0);
  RunUntilIdle();
  EXPECT_EQ(calls, 1);
  // Registered after the end: also later, and still once.
  session->OnClosed([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  RunUntilIdle();
  EXPECT_EQ(calls, 2);
}

TEST_F(YamuxTest, GoAwayLetsOpenStreamsFinish) {
  auto session = ConnectRaw(true);
  int closed = 0;
  session->OnClosed([&] { ++closed; });
  Run([&]() -> asio::awaitable<void> {
    auto opened = co_await session->OpenStream();
    CO_ASSERT(opened);
    ByteStream& s = **opened;
    co_await sendRaw(raw_.get(), concat(updateFrame(1, 0, kFlagAck), frame(FrameType::kGoAway, 0, 0, 0),
                                         dataFrame(1, 4)));
    std::array<char, 8> buffer{};
    auto [ec, n] = co_await s.ReadSome(asio::buffer(buffer));
    CO_ASSERT(!ec && n == 4);
    // Frames are handled in order, so once the data has been read, the go-away sent ahead of it
    // has taken effect too.
    EXPECT_EQ(session->RemoteGoAway(), GoAwayCode::kNormal);
    const auto refused = co_await session->OpenStream();
    EXPECT_FALSE(refused);
    // The open stream still works both ways.
    CO_ASSERT_OK(writeText(&s, "bye"));
    CO_ASSERT_OK(s.CloseWrite());
    auto data = co_await readRawUntil(raw_.get(), [](const FrameHeader& h) { return h.type == FrameType::kData; });
    CO_ASSERT(data);
    EXPECT_EQ(std::string(data->body.begin(), data->body.end()), "bye");
    // The FIN just sent ended one half; stream 1 stays open, and the session with it, until the
    // peer's FIN below.
    EXPECT_FALSE(session->IsClosed());
    // Its end is the session's end.
    co_await sendRaw(raw_.get(), updateFrame(1, 0, kFlagFin));
    const auto rest = co_await readToEnd(&s);
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(session->IsClosed());
  });
  RunUntilIdle();  // the close callbacks are posted
  EXPECT_EQ(closed, 1);
}

// The raw peer sends as fast as its credit allows and counts the credit.
struct CreditBook {
  // Starts at the default window, which a stream has without any update. collectCredit adds to it
  // and the sending loop subtracts, so its peak shows how much the session ever allowed at once.
  std::uint64_t credit = kDefaultWindowBytes;
  std::uint64_t maxCredit = 0;
  std::uint32_t maxDelta = 0;
};

// Becomes the sole reader of `raw` and drops everything but credit for stream 1. The pointers
// belong to the caller, so the connection has to end, and this loop with it, before they go.
asio::awaitable<void> collectCredit(ByteStream* raw, CreditBook* book, asio::steady_timer* wake) {
  for (;;) {
    auto f = co_await readRaw(raw);
    if (!f) co_return;
    if (f->header.type != FrameType::kWindowUpdate || f->header.streamId != 1) continue;
    book->credit += f->header.length;
    book->maxCredit = std::max(book->maxCredit, book->credit);
    book->maxDelta = std::max(book->maxDelta, f->header.length);
    // Credit is added first, so a sender woken by this finds it. If nobody is waiting, cancel does
    // nothing.
    wake->cancel();
  }
}

TEST_F(YamuxTest, AutoTuningGrowsTheWindowUpToTheCeiling) {
  struct Case {
    const char* name;
    YamuxConfig cfg;
    std::uint64_t window;  // where growth stops
  };
  // 3 MiB is not the start doubled a whole number of times.
  const Case cases[] = {
      {"stream ceiling", {.maxWindowBytes = 3 * kMiB, .keepAliveInterval = 0ms}, 3 * kMiB},
      {"session ceiling",
       {.maxWindowBytes = 3 * kMiB, .maxSessionWindowBytes = kMiB, .keepAliveInterval = 0ms},
       kMiB},
  };
  // 64 default windows' worth of data, which gives the window time to climb through 256, 512, 1024
  // and 2048 KiB. The next doubling would give 4096 KiB, so in the first row it has to be cut to
  // 3072.
  constexpr std::size_t kTotal = 16 * kMiB;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = ConnectRaw(false, c.cfg);
    // The session is passed as an argument, not captured: this lambda is a temporary that dies
    // before the coroutine runs, while parameters are kept in the coroutine frame.
    auto received = Spawn([](std::shared_ptr<Session> session) -> asio::awaitable<ReadOutcome> {
      auto accepted = co_await session->AcceptStream();
      if (!accepted) co_return ReadOutcome{};
      co_return co_await readPattern(accepted->get(), 0, session.get());
    }(session));
    CreditBook book;
    asio::steady_timer wake(io_);
    Run([&]() -> asio::awaitable<void> {
      // A slow answer to the session's first ping makes the round trip long,
      // so every window update comes "too soon" and the window doubles.
      auto ping = co_await readRawUntil(raw_.get(), isPingRequest);
      CO_ASSERT(ping);
      asio::steady_timer timer(io_, 300ms);
      co_await timer.async_wait(kUse);
      // The answer returns the request's own value in the length field, which is how a ping is
      // matched with its reply.
      co_await sendRaw(raw_.get(), frame(FrameType::kPing, kFlagAck, 0, ping->header.length));

      // Started after the ping has been read, because two coroutines reading raw_ at once would
      // tear frames apart between them.
      Spawn(collectCredit(raw_.get(), &book, &wake));
      co_await sendRaw(raw_.get(), updateFrame(1, 0, kFlagSyn));
      Bytes piece(64 * 1024);
      for (std::size_t sent = 0; sent < kTotal;) {
        if (book.credit == 0) {
          // This deadline never arrives, so the wait ends through cancel. No wake-up is lost: all
          // runs on one thread, and the loop does not suspend between seeing zero credit and
          // starting the wait.
          wake.expires_at(asio::steady_timer::time_point::max());
          co_await wake.async_wait(kUse);
          continue;
        }
        // Bounded by the credit, as a byte too many would be a protocol error and end the session.
        // With 10000 bytes of credit left, 10000 go out even though a piece holds 65536.
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>({piece.size(), book.credit, kTotal - sent}));
        for (std::uint32_t i = 0; i < n; ++i) piece[i] = patternByte(0, sent + i);
        co_await sendRaw(raw_.get(), concat(frame(FrameType::kData, 0, 1, n), Bytes(piece.begin(), piece.begin() + n)));
        book.credit -= n;
        sent += n;
      }
      co_await sendRaw(raw_.get(), updateFrame(1, 0, kFlagFin));
    });
    // Run returns once the FIN is sent, when the reader may still have buffered data to go
    // through.
    RunUntil([&] { return received->has_value(); });
    EXPECT_EQ((*received)->bytes, kTotal);
    EXPECT_TRUE((*received)->intact);
    // An update that merely returned consumed bytes could not exceed the initial window, so a
    // larger delta proves growth.
    EXPECT_GT(book.maxDelta, kDefaultWindowBytes);  // grew
    // Two thirds of 3 MiB is 2 MiB, so a window stuck at its last full doubling fails this check.
    // For 1 MiB the bound is 699050 bytes, above the 524288 of the step before.
    EXPECT_GT(book.maxCredit, c.window * 2 / 3);    // reached the ceiling...
    EXPECT_LE(book.maxCredit, c.window);            // ...and never passed it
    EXPECT_LE((*received)->maxBuffered, c.window);
    Shutdown();  // ends collectCredit while book and wake still exist
  }
}

}  // namespace
}  // namespace p2p::mux
