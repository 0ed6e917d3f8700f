// QUIC endpoints over real loopback UDP: the handshake proves both peers,
// streams carry bytes both ways with flow control, the peer's stream limit
// holds, and spoofed Initial packets under load cost no state.
#include "p2p/net/quic/endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <thread>

#include "../support/io_fixture.hpp"
#include "p2p/net/async_util.hpp"

namespace p2p::net::quic {
namespace {

namespace asio = boost::asio;
using p2p::testing::IoThreads;
using namespace std::chrono_literals;

// The seed byte is repeated 32 times, so the same seed gives the same key on every call. That lets
// a test name a peer with peerOf(1) without asking the endpoint opened with seed 1.
crypto::PrivateKey keyOf(std::uint8_t seed) { return crypto::PrivateKey::Ed25519FromSeed(Bytes(32, seed)).value(); }

// Port 0 lets the system pick a free port; the tests read the real one from LocalEndpoint.
udp::endpoint loopback() { return udp::endpoint(asio::ip::make_address("127.0.0.1"), 0); }

std::shared_ptr<Endpoint> open(IoThreads& io, std::uint8_t seed, QuicConfig config = {}) {
  auto e = Endpoint::Open(io.ioc(), loopback(), keyOf(seed), true, config);
  if (!e) throw std::runtime_error(e.error().message);
  return *e;
}

PeerId peerOf(std::uint8_t seed) { return PeerId::FromPublicKey(keyOf(seed).Public()); }

// Reads until ReadSome reports an error, which includes the normal end of the stream, so callers
// judge success by comparing the text. The limit is tested after appending, so the result can
// exceed it by up to one 4096-byte buffer.
asio::awaitable<std::string> readAll(ByteStream& s, std::size_t limit = 1 << 20) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.ReadSome(asio::buffer(buf));
    if (ec) break;
    out.append(buf, n);
    if (out.size() > limit) break;
  }
  co_return out;
}

// Answers every stream of the connection with what it read, then ends it.
asio::awaitable<void> echoStreams(std::shared_ptr<Conn> conn) {
  for (;;) {
    auto stream = co_await conn->AcceptStream();
    if (!stream) co_return;
    // Each stream gets its own coroutine, so a slow one does not hold up the next accept. The
    // stream is passed as a parameter, not captured, because the coroutine frame keeps parameters
    // alive after the temporary lambda is gone.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](ByteStreamPtr s) -> asio::awaitable<void> {
          char buf[16384];
          for (;;) {
            auto [ec, n] = co_await s->ReadSome(asio::buffer(buf));
            if (ec) break;
            if (co_await s->Write(asio::buffer(buf, n))) co_return;
          }
          // Readers at the other end loop until the stream ends, so without this they would wait
          // on after the last echoed byte.
          co_await s->CloseWrite();
        }(std::move(*stream)),
        asio::detached);
  }
}

// Results that cannot be default-constructed, made fit for co_spawn.
template <class T>
asio::awaitable<std::shared_ptr<T>> boxed(asio::awaitable<T> op) {
  co_return std::make_shared<T>(co_await std::move(op));
}

Result<Established> dial(IoThreads& io, Endpoint& client, udp::endpoint to, std::optional<PeerId> expected) {
  return std::move(*io.Run(boxed(client.Dial(to, std::move(expected), 10s))));
}

// Runs op on the connection's strand, where all of a connection's work
// belongs, and waits for it.
template <class T>
T onConn(Conn& conn, asio::awaitable<T> op, std::chrono::seconds limit = 60s) {
  // Blocks the calling thread, so it must be called from the test thread and not from the
  // connection's strand, where op could then never run. An exception thrown in op comes out of
  // get().
  auto future = asio::co_spawn(conn.Executor(), std::move(op), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test coroutine timed out");
  return future.get();
}

// Dials and accepts at once; returns both ends.
std::pair<Established, Established> connect(IoThreads& io, Endpoint& client, Endpoint& server,
                                            std::optional<PeerId> expected) {
  // The accept is started first because dial blocks this thread until the handshake has succeeded
  // or failed.
  auto accepted = asio::co_spawn(asio::make_strand(io.ioc()), boxed(server.Accept()), asio::use_future);
  auto dialed = dial(io, client, server.LocalEndpoint(), std::move(expected));
  if (!dialed) throw std::runtime_error(dialed.error().message);
  if (accepted.wait_for(10s) != std::future_status::ready) throw std::runtime_error("nothing accepted");
  auto got = accepted.get();
  if (!*got) throw std::runtime_error(got->error().message);
  return {std::move(*dialed), std::move(**got)};
}

TEST(Quic, TheHandshakeProvesBothPeersAndStreamsGoBothWays) {
  IoThreads io;
  auto server = open(io, 1);
  auto client = open(io, 2);
  auto [out, in] = connect(io, *client, *server, peerOf(1));
  EXPECT_EQ(out.remote, peerOf(1));
  // The server was given no expected peer, so this identity can only have come from the handshake.
  EXPECT_EQ(in.remote, peerOf(2));
  EXPECT_EQ(in.remoteAddr, client->LocalEndpoint());

  asio::co_spawn(in.conn->Executor(), echoStreams(in.conn), asio::detached);
  asio::co_spawn(out.conn->Executor(), echoStreams(out.conn), asio::detached);
  // Each side opens a stream to the other.
  for (auto* conn : {out.conn.get(), in.conn.get()}) {
    // Failures come back as text, so the comparison below prints the reason. The raw pointer stays
    // valid because onConn waits while out and in hold the connection.
    std::string back = onConn(*conn, [](Conn* c) -> asio::awaitable<std::string> {
      auto s = co_await c->OpenStream();
      if (!s) co_return "open: " + s.error().message;
      std::string_view hello = "hola por QUIC";
      if (auto ec = co_await (*s)->Write(asio::buffer(hello.data(), hello.size()))) co_return ec.message();
      // The echo side ends its stream only after seeing ours end, so the write side must be closed
      // before reading everything back.
      co_await (*s)->CloseWrite();
      co_return co_await readAll(**s);
    }(conn));
    EXPECT_EQ(back, "hola por QUIC");
  }
  client->Close();
  server->Close();
}

TEST(Quic, ADialToSomeoneElseFailsAndNothingIsAccepted) {
  IoThreads io;
  auto server = open(io, 1);
  auto client = open(io, 2);
  auto accepted = asio::co_spawn(asio::make_strand(io.ioc()), boxed(server->Accept()), asio::use_future);
  // The server holds key 1 while the dial insists on peer 9.
  auto dialed = dial(io, *client, server->LocalEndpoint(), peerOf(9));
  ASSERT_FALSE(dialed);
  // A timeout means the accept is still waiting, so the failed dial was not handed over as a
  // connection.
  EXPECT_EQ(accepted.wait_for(500ms), std::future_status::timeout);
  // The same endpoints still connect when the dial names the right peer.
  auto good = dial(io, *client, server->LocalEndpoint(), peerOf(1));
  EXPECT_TRUE(good) << good.error().message;
  client->Close();
  server->Close();
  // Gives the pending accept time to finish before the endpoints and the io threads are destroyed.
  accepted.wait_for(2s);
}

TEST(Quic, ManyStreamsAndABigTransferArriveWholeAndInOrder) {
  constexpr std::size_t kBig = 64 << 20;
  constexpr int kStreams = 100;
  IoThreads io;
  auto server = open(io, 1);
  auto client = open(io, 2);
  auto [out, in] = connect(io, *client, *server, peerOf(1));
  asio::co_spawn(in.conn->Executor(), echoStreams(in.conn), asio::detached);

  // One big stream: written and read at once, compared by pattern.
  auto big = onConn(
      *out.conn,
      [](std::shared_ptr<Conn> c) -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
        auto s = co_await c->OpenStream();
        // Zero bytes and one error make both checks below fail if the stream could not be opened.
        if (!s) co_return std::make_pair(std::size_t{0}, std::size_t{1});
        // Shared because the writer coroutine and the reading loop below both use the stream.
        std::shared_ptr<ByteStream> stream(std::move(*s));
        // Writing and reading have to overlap. The echo stops reading while its own write is
        // blocked, so if nothing were read here until all 64 MiB were sent, flow control could
        // stall both directions.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](std::shared_ptr<ByteStream> st) -> asio::awaitable<void> {
              std::vector<std::uint8_t> piece(256 * 1024);
              for (std::size_t at = 0; at < kBig; at += piece.size()) {
                // 251 does not divide the power-of-two buffer sizes, so lost or swapped blocks
                // show up. The second piece starts at offset 262144, where the pattern value is
                // 100, not 0.
                for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>((at + i) % 251);
                if (co_await st->Write(asio::buffer(piece))) co_return;
              }
              co_await st->CloseWrite();
            }(stream),
            asio::detached);
        std::vector<std::uint8_t> buf(65536);
        std::size_t got = 0;
        std::size_t wrong = 0;
        for (;;) {
          auto [ec, n] = co_await stream->ReadSome(asio::buffer(buf));
          if (ec) break;
          for (std::size_t i = 0; i < n; ++i)
            if (buf[i] != static_cast<std::uint8_t>((got + i) % 251)) ++wrong;
          // Reads may return any size, so the running total gives the offset from which the
          // expected pattern is computed.
          got += n;
        }
        co_return std::make_pair(got, wrong);
      }(out.conn),
      120s);
  EXPECT_EQ(big.first, kBig);
  EXPECT_EQ(big.second, 0u);

  // A hundred streams at once, each with its own text.
  std::atomic<int> right{0};
  onConn(
      *out.conn,
      [](std::shared_ptr<Conn> c, std::atomic<int>* ok) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::future<void>> all;
        for (int i = 0; i < kStreams; ++i) {
          all.push_back(asio::co_spawn(
              ex,
              [](std::shared_ptr<Conn> conn, int n, std::atomic<int>* good) -> asio::awaitable<void> {
                auto s = co_await conn->OpenStream();
                if (!s) co_return;
                // The number sets both text and length: stream 0 sends 7 bytes and stream 99 sends
                // 9611, so mixed-up streams cannot compare equal and the longer ones need several
                // reads.
                const std::string text = "flujo " + std::to_string(n) + std::string(static_cast<std::size_t>(n) * 97, 'x');
                if (co_await (*s)->Write(asio::buffer(text))) co_return;
                co_await (*s)->CloseWrite();
                if (co_await readAll(**s) == text) ++*good;
              }(c, i, ok),
              asio::use_future));
        }
        // The stream coroutines run on this same strand, so blocking on a future here would stop
        // them. Polling with a zero wait and sleeping on the timer gives the strand back between
        // checks.
        asio::steady_timer wait(ex);
        for (auto& f : all)
          while (f.wait_for(0s) != std::future_status::ready) {
            wait.expires_after(5ms);
            co_await wait.async_wait(asio::use_awaitable);
          }
      }(out.conn, &right),
      60s);
  EXPECT_EQ(right.load(), kStreams);
  client->Close();
  server->Close();
}

TEST(Quic, APeerCannotOpenMoreStreamsThanWeAllow) {
  IoThreads io;
  QuicConfig config;
  config.maxStreams = 8;
  auto server = open(io, 1, config);
  auto client = open(io, 2, config);
  auto [out, in] = connect(io, *client, *server, peerOf(1));
  // Nobody accepts on the server: the ninth open waits for room.
  auto opened = onConn(*out.conn, [](std::shared_ptr<Conn> c) -> asio::awaitable<int> {
    int n = 0;
    std::vector<ByteStreamPtr> keep;
    for (int i = 0; i < 20; ++i) {
      // An open that waits for room does not fail by itself; the timeout turns the wait into an
      // error that ends the loop. Twenty attempts are well above the limit of 8, so the limit and
      // not the loop count decides the result.
      auto s = co_await WithTimeout(c->OpenStream(), 300ms, "open");
      if (!s) break;
      // A stream exists for the peer once something was sent on it.
      co_await (*s)->Write(asio::buffer(std::string_view("x")));
      // Held until the end so that no finished stream makes room for another.
      keep.push_back(std::move(*s));
      ++n;
    }
    co_return n;
  }(out.conn));
  EXPECT_EQ(opened, 8);
  client->Close();
  server->Close();
}

// Drains what came back to the socket without waiting.
std::size_t drain(udp::socket& s) {
  // The socket must be non-blocking: the loop ends on the error that receive_from gives when
  // nothing is queued. The result counts datagrams, not bytes.
  std::size_t n = 0;
  std::vector<std::uint8_t> buffer(2048);
  for (;;) {
    ErrorCode ec;
    udp::endpoint sender;
    s.receive_from(asio::buffer(buffer), sender, 0, ec);
    if (ec) return n;
    ++n;
  }
}

TEST(Quic, FloodedInitialsCostBoundedStateAndRealClientsStillGetIn) {
  IoThreads io;
  QuicConfig config;
  config.retryAbove = 2;
  auto server = open(io, 1, config);

  // Real first datagrams of many clients, caught by a plain socket: each
  // dial picks its own connection id.
  constexpr int kCaught = 40;
  // Nothing here ever answers, so the dials sent to this socket run into their one-second timeout.
  udp::socket catcher(io.ioc(), loopback());
  auto dialer = open(io, 2, config);
  std::vector<std::future<std::shared_ptr<Result<Established>>>> dials;
  for (int i = 0; i < kCaught; ++i)
    dials.push_back(asio::co_spawn(asio::make_strand(io.ioc()),
                                   boxed(dialer->Dial(catcher.local_endpoint(), std::nullopt, 1s)), asio::use_future));
  std::map<std::array<std::uint8_t, 16>, std::vector<std::uint8_t>> initials;  // by destination id
  // Clients resend unanswered Initials, so the loop counts distinct ids rather than packets;
  // emplace keeps the first packet seen for each id.
  while (initials.size() < kCaught) {
    std::vector<std::uint8_t> packet(2048);
    udp::endpoint from;
    packet.resize(catcher.receive_from(asio::buffer(packet), from));
    // QUIC requires clients to pad datagrams that carry an Initial to at least 1200 bytes.
    ASSERT_GE(packet.size(), 1200u);
    // In a long header one flag byte and four version bytes come first, so byte 5 is the length of
    // the destination id and the id itself fills bytes 6 to 21.
    ASSERT_EQ(packet[5], 16);
    std::array<std::uint8_t, 16> dcid{};
    std::copy_n(packet.begin() + 6, dcid.size(), dcid.begin());
    initials.emplace(dcid, packet);
  }

  // Replayed from one socket that never answers, as from forged addresses:
  // beyond the first few, each gets a stateless Retry and no connection.
  udp::socket flooder(io.ioc(), loopback());
  flooder.non_blocking(true);
  for (const auto& [dcid, packet] : initials) flooder.send_to(asio::buffer(packet), server->LocalEndpoint());
  // Garbage dressed as Initials: new ids on a real packet, so they fail to decrypt.
  std::vector<std::uint8_t> garbage = initials.begin()->second;
  for (int i = 0; i < 2000; ++i) {
    // Initial keys are derived from the destination id, so changing it breaks decryption. Byte 6
    // is then replaced by i >> 8, and byte 7 takes a different value for each i within a block of
    // 256, so all 2000 ids differ: i = 0 and i = 256 share byte 7 but have 0 and 1 in byte 6.
    for (std::size_t k = 0; k < 16; ++k) garbage[6 + k] = static_cast<std::uint8_t>((i * 131 + k * 7) & 0xff);
    garbage[6] = static_cast<std::uint8_t>(i >> 8);
    ErrorCode ec;
    // The error is ignored, since a full send buffer on this non-blocking socket only means one
    // garbage packet fewer.
    flooder.send_to(asio::buffer(garbage), server->LocalEndpoint(), 0, ec);
    // Samples the bound while the flood is running, not just after it has settled.
    if (i % 100 == 0) {
      EXPECT_LE(server->PendingHandshakes(), config.retryAbove);
    }
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(server->PendingHandshakes(), config.retryAbove);
  // Of the 40 replayed Initials at most 2 may hold a handshake, so at least 38 answers must have
  // come back.
  EXPECT_GE(drain(flooder), kCaught - config.retryAbove);

  // A real client proves its address with the Retry round trip and gets in.
  auto other = open(io, 3, config);
  auto [out, in] = connect(io, *other, *server, peerOf(1));
  // Seed 3 belongs to the new client, while the replayed packets came from seed 2, so this cannot
  // be a flooded handshake that got through.
  EXPECT_EQ(in.remote, peerOf(3));
  // Lets the unanswered dials reach their timeout before their endpoint is closed.
  for (auto& d : dials) d.wait_for(3s);
  for (auto* e : {server.get(), dialer.get(), other.get()}) e->Close();
}

TEST(Quic, AnIdleConnectionEndsUnlessKeptAlive) {
  for (bool keepAlive : {false, true}) {
    SCOPED_TRACE(keepAlive ? "kept alive" : "idle");
    IoThreads io;
    QuicConfig config;
    config.idleTimeout = 600ms;
    // A keep-alive every 200 ms falls well inside the 600 ms idle timeout, while one of 60 seconds
    // cannot fire during the two-second sleep below.
    config.keepAlive = keepAlive ? std::chrono::milliseconds(200) : std::chrono::milliseconds(60'000);
    auto server = open(io, 1, config);
    auto client = open(io, 2, config);
    auto [out, in] = connect(io, *client, *server, peerOf(1));
    // Atomic because the callback sets it from an io thread while the test thread reads it.
    std::atomic<bool> ended{false};
    out.conn->OnClosed([&] { ended = true; });
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(ended.load(), !keepAlive);
    client->Close();
    server->Close();
    // The callback refers to the local flag, so the pause gives the closing connections time to
    // finish before this scope ends.
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace
}  // namespace p2p::net::quic
