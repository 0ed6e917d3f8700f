// HTTP between the gateway, the mesh and a local application: requests go to
// the application's address only, as given, without hop-by-hop headers and
// within their time limit; answers come back unfollowed and streamed; and
// requests and answers cross a mesh stream in wire format, bounded.
#include "sites/http_relay.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
#include <vector>

#include "p2p/net/memory_pipe.hpp"
#include "support/io_fixture.hpp"

namespace korvel::sites {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using p2p::testing::IoThreads;
using Clock = std::chrono::steady_clock;

// With this token a co_await yields a tuple led by the error code instead of throwing, so each
// caller has to unpack and check it; a cut connection is an expected outcome in these tests.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// 64 MiB, a whole number of both piece sizes used to generate it: 1024 pieces of 64 KiB in
// producePattern and 64 of 1 MiB in TestApp::serve, whose loop writes full pieces only and so
// depends on this.
constexpr std::uint64_t kBigBytes = 64ull << 20;
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::size_t kKeepBytes = 4096;  // of a body, for the checks

// The period is 251, a prime, so that it does not line up with power-of-two buffers: 65536 = 261 *
// 251 + 25, hence the second 64 KiB piece starts at value 25, not 0. A lost, repeated or swapped
// piece therefore shows up as wrong bytes, not just as a wrong count.
char patternAt(std::uint64_t i) { return static_cast<char>(i % 251); }

// `at` is the offset of the piece within the whole body, which keeps the pattern continuous from
// one piece to the next.
void fillPattern(std::string& piece, std::uint64_t at) {
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = patternAt(at + i);
}

// ---- What reads an answer's body.

struct Drained {
  // Stays a success when the answer has no writeBody; otherwise it is what writeBody returned, so
  // a body that breaks off is reported here and not in the Result that held the answer.
  Result<void> status;
  std::string text;  // the first kKeepBytes
  std::uint64_t bytes = 0;
  // Means something for generated bodies only. A plain text such as "ok" counts as off pattern
  // too, and the tests that expect text do not look at it.
  std::uint64_t offPattern = 0;  // bytes that differ from the generated pattern
};

// Keeps the start of the body for text comparisons and checks the rest on the fly, so a 64 MiB
// body is verified without being held in memory.
asio::awaitable<Result<void>> collect(Drained& d, std::string_view bytes) {
  // Takes only what still fits: with 4000 bytes kept, 96 more; with 4096, none. The min keeps the
  // unsigned subtraction from wrapping.
  d.text.append(bytes.substr(0, kKeepBytes - std::min(kKeepBytes, d.text.size())));
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] != patternAt(d.bytes + i)) ++d.offPattern;
  // Must follow the loop, which uses d.bytes as the offset of this piece's first byte.
  d.bytes += bytes.size();
  co_return Result<void>();
}

// The writer refers to d, so d has to outlive it.
portal::BodyWriter drainInto(Drained& d) {
  return portal::BodyWriter([&d](std::string_view bytes) { return collect(d, bytes); });
}

// Runs the body's producer to its end, or to its first error. An answer without writeBody gives an
// empty Drained with a good status; msg.body() is not consulted.
asio::awaitable<Drained> drain(portal::Response& res) {
  Drained d;
  if (res.writeBody) {
    auto writer = drainInto(d);
    d.status = co_await res.writeBody(writer);
  }
  co_return d;
}

// Writes `total` patterned bytes, the last piece cut to what remains. A total of 0 skips the loop
// and succeeds without a single Write, which the header-only answers rely on. The first failed
// Write ends it and its error goes back to the caller.
asio::awaitable<Result<void>> producePattern(portal::BodyWriter& w, std::uint64_t total) {
  std::string piece(kPieceBytes, '\0');
  for (std::uint64_t at = 0; at < total; at += piece.size()) {
    fillPattern(piece, at);
    const std::string_view bytes(piece.data(), std::min<std::uint64_t>(piece.size(), total - at));
    Result<void> sent = co_await w.Write(bytes);
    if (!sent) co_return sent;
  }
  co_return Result<void>();
}

// The body is set without a Content-Length, so whatever sends the request has to frame it. The
// Host differs from the address really dialled, which lets a test see that it is passed on
// untouched.
HTTPRequest makeRequest(http::verb method, std::string_view target, std::string body = "") {
  HTTPRequest req(method, target, 11);
  req.set(http::field::host, "app.example");
  req.body() = std::move(body);
  return req;
}

std::string header(const portal::Response& res, http::field name) {
  auto it = res.msg.find(name);
  return it == res.msg.end() ? "<none>" : std::string(it->value());
}
std::string header(const portal::Response& res, std::string_view name) {
  auto it = res.msg.find(name);
  return it == res.msg.end() ? "<none>" : std::string(it->value());
}

// ---- A local application.

std::string rawAnswer(std::string_view target) {
  // X-Secret is hop-by-hop only because Connection names it, while Keep-Alive and
  // Proxy-Authenticate are so by themselves; X-Kept is the ordinary header that must survive.
  if (target == "/hop")
    return "HTTP/1.1 200 OK\r\nConnection: close, X-Secret\r\nX-Secret: 1\r\nKeep-Alive: timeout=5\r\n"
           "Proxy-Authenticate: Basic\r\nX-Kept: si\r\nContent-Length: 2\r\n\r\nok";
  if (target == "/redirect") return "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n";
  if (target == "/chunked")
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  // Two answers in a single write: the interim 100 and, right behind it, the real one, which may
  // already sit in the client's buffer.
  if (target == "/continue") return "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // Promises 1000 bytes and sends none, as an answer to HEAD does; a client that expected the body
  // would report it as cut.
  if (target == "/head") return "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
  if (target == "/nocontent") return "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
  // Ten of the hundred bytes promised; serve then holds the connection open, so the client sees
  // silence and not an end.
  if (target == "/stall") return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
  // Header only, here and in the next case; serve writes the body after it.
  if (target == "/big") return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kBigBytes);
  // With neither length nor chunks, the body ends where the connection does, at the shutdown that
  // closes serve.
  if (target == "/big-unframed") return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
}

// Serves one request per connection on 127.0.0.1 and keeps what it saw. It
// runs on the single io thread; tests read `seen` after a Run returns.
class TestApp {
 public:
  // Port 0 lets the system pick a free one, which Port() reads back. The accept loop refers to
  // this object, so the io thread must be stopped before the object goes away.
  explicit TestApp(asio::io_context& ioc) : acceptor_(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached);
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  // The path belongs to the application's address, not to a request; requests carry their own
  // target.
  std::string Url(std::string_view path = "/base") const { return fmt::format("http://127.0.0.1:{}{}", Port(), path); }

  // Counts accepted connections, even those that send no complete request; `seen` holds only
  // requests that were read whole.
  int connections = 0;
  std::vector<HTTPRequest> seen;

 private:
  asio::awaitable<void> acceptLoop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(kUse);
      if (ec) co_return;
      ++connections;
      // Each connection gets its own coroutine, so one held open by /silent or /stall does not
      // keep the loop from accepting the next.
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    HTTPRequest req;
    auto [ec, n] = co_await http::async_read(socket, buffer, req, kUse);
    (void)n;
    if (ec) co_return;
    // Recorded before the answer is written, so a client that has its answer can rely on the
    // request being listed.
    seen.push_back(req);
    const std::string target(req.target());
    if (target != "/silent") {
      const std::string answer = rawAnswer(target);
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(answer), kUse);
      (void)wn;
      if (wec) co_return;
    }
    if (target == "/big" || target == "/big-unframed") {
      std::string piece(1 << 20, '\0');
      for (std::uint64_t at = 0; at < kBigBytes; at += piece.size()) {
        fillPattern(piece, at);
        auto [bec, bn] = co_await asio::async_write(socket, asio::buffer(piece), kUse);
        (void)bn;
        if (bec) co_return;
      }
    }
    if (target == "/silent" || target == "/stall") {
      // Hold the connection until the client gives up.
      char sink[64];
      // Completes when the client closes, or sends anything more; the result does not matter, only
      // that the connection stayed open until then.
      auto [rec, rn] = co_await socket.async_read_some(asio::buffer(sink), kUse);
      (void)rec;
      (void)rn;
    }
    boost::system::error_code ignored;
    // Sends the end of stream after the data already written, which is what finishes
    // /big-unframed. The client may be gone by now, hence the ignored error.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  tcp::acceptor acceptor_;
};

// Starts out as a failure, so a fetch that did not fill it in cannot pass for an answer.
struct Fetched {
  Result<portal::Response> res = Fail("sin respuesta");
  Drained body;
  Clock::duration took{};
};

// Takes url and req by value because the coroutine's frame must own them: `app` is only a view
// into url. The body is drained here too, so `took` covers header and body together.
asio::awaitable<Fetched> fetch(std::string url, HTTPRequest req, Clock::duration timeout = 10s) {
  Fetched f;
  const auto start = Clock::now();
  const boost::urls::url_view app(url);
  f.res = co_await ForwardToApp(app, std::move(req), timeout);
  if (f.res) f.body = co_await drain(*f.res);
  f.took = Clock::now() - start;
  co_return f;
}

// Runs a forward against a live TestApp on one io thread. Members go in reverse order, the app
// before io, so TearDown stops io first, while the app its coroutines refer to still exists.
class RelayForward : public ::testing::Test {
 protected:
  void TearDown() override { io.Stop(); }
  Fetched Fetch(std::string url, HTTPRequest req, Clock::duration timeout = 10s) {
    return io.Run(fetch(std::move(url), std::move(req), timeout));
  }
  IoThreads io{1};
  TestApp app{io.ioc()};
};

TEST_F(RelayForward, SendsTargetMethodAndBodyAsGivenWithoutHopByHopHeaders) {
  auto req = makeRequest(http::verb::post, "/base/a%20b/c?x=1&y=%2F", "hola mundo");
  req.set("X-Custom", "uno");
  // Naming X-Secret here makes that header hop-by-hop as well, so it has to be dropped along with
  // the standard ones.
  req.set(http::field::connection, "keep-alive, X-Secret");
  req.set("X-Secret", "s");
  req.set(http::field::keep_alive, "timeout=5");
  req.set(http::field::proxy_authorization, "Basic eA==");
  req.set(http::field::te, "trailers");
  req.set(http::field::upgrade, "h2c");
  // Contradicts the body, which is not chunked; it must give way to a Content-Length of 10, the
  // size of "hola mundo".
  req.set(http::field::transfer_encoding, "chunked");

  // The address has the path /otra/base while the target begins with /base, so a forwarder that
  // joined or replaced paths would be noticed.
  Fetched f = Fetch(app.Url("/otra/base"), std::move(req));
  ASSERT_TRUE(f.res) << f.res.error().message;
  EXPECT_EQ(f.res->msg.result_int(), 200u);
  EXPECT_EQ(f.body.text, "ok");
  ASSERT_EQ(app.seen.size(), 1u);
  const HTTPRequest& got = app.seen[0];
  EXPECT_EQ(got.method(), http::verb::post);
  EXPECT_EQ(got.target(), "/base/a%20b/c?x=1&y=%2F");  // the app's base path is the caller's business
  EXPECT_EQ(got.body(), "hola mundo");
  EXPECT_EQ(got[http::field::content_length], "10");
  EXPECT_EQ(got[http::field::host], "app.example");
  EXPECT_EQ(got["X-Custom"], "uno");
  // This is the forwarder's own Connection header; the client's value, with its list of names, is
  // gone.
  EXPECT_EQ(got[http::field::connection], "close");
  for (std::string_view gone : {"X-Secret", "Keep-Alive", "Proxy-Authorization", "TE", "Upgrade", "Transfer-Encoding"})
    EXPECT_EQ(got.find(gone), got.end()) << gone;
}

TEST_F(RelayForward, AnswerLosesHopByHopHeadersAndRedirectsComeBackUnfollowed) {
  Fetched hop = Fetch(app.Url(), makeRequest(http::verb::get, "/hop"));
  ASSERT_TRUE(hop.res) << hop.res.error().message;
  EXPECT_EQ(header(*hop.res, "X-Kept"), "si");
  EXPECT_EQ(header(*hop.res, http::field::content_length), "2");
  for (std::string_view gone : {"X-Secret", "Keep-Alive", "Proxy-Authenticate", "Connection"})
    EXPECT_EQ(header(*hop.res, gone), "<none>") << gone;
  EXPECT_EQ(hop.body.text, "ok");

  Fetched moved = Fetch(app.Url(), makeRequest(http::verb::get, "/redirect"));
  ASSERT_TRUE(moved.res) << moved.res.error().message;
  EXPECT_EQ(moved.res->msg.result_int(), 302u);
  EXPECT_EQ(header(*moved.res, http::field::location), "/elsewhere");
  // One request for /hop and one for /redirect. Following the Location would have added a third,
  // for /elsewhere.
  EXPECT_EQ(app.seen.size(), 2u);
  EXPECT_EQ(app.connections, 2);
}

TEST_F(RelayForward, SmallAnswersKeepTheirFraming) {
  struct Case {
    http::verb method;
    const char* target;
    unsigned status;
    const char* body;
    const char* contentLength;
  };
  const Case cases[] = {
      {http::verb::get, "/chunked", 200, "hello world", "<none>"},  // the portal chunks it anew
      {http::verb::get, "/continue", 200, "ok", "2"},               // the interim answer is skipped
      {http::verb::head, "/head", 200, "", "1000"},                 // a HEAD answer has no body to wait for
      {http::verb::get, "/nocontent", 204, "", "0"},
  };
  for (const auto& c : cases) {
    Fetched f = Fetch(app.Url(), makeRequest(c.method, c.target));
    ASSERT_TRUE(f.res) << c.target << ": " << f.res.error().message;
    EXPECT_EQ(f.res->msg.result_int(), c.status) << c.target;
    EXPECT_TRUE(f.body.status) << c.target << ": " << f.body.status.error().message;
    EXPECT_EQ(f.body.text, c.body) << c.target;
    // For HEAD the length stays 1000 though no byte follows: it describes the resource, not what
    // was sent.
    EXPECT_EQ(header(*f.res, http::field::content_length), c.contentLength) << c.target;
    EXPECT_EQ(header(*f.res, http::field::transfer_encoding), "<none>") << c.target;
    // Well under the default limit of 10 s, so an answer that arrived only by waiting for the
    // limit fails here.
    EXPECT_LT(f.took, 5s) << c.target;
  }
}

// With a length the end is known by counting; without one, only by the close of the connection,
// and no length may be made up for it. The longer limit is needed because it covers the body as
// well as the header.
TEST_F(RelayForward, StreamsBigBodiesWithAndWithoutLength) {
  for (const bool framed : {true, false}) {
    Fetched f = Fetch(app.Url(), makeRequest(http::verb::get, framed ? "/big" : "/big-unframed"), 60s);
    ASSERT_TRUE(f.res) << f.res.error().message;
    ASSERT_TRUE(f.body.status) << f.body.status.error().message;
    EXPECT_EQ(f.body.bytes, kBigBytes) << framed;
    EXPECT_EQ(f.body.offPattern, 0u) << framed;
    EXPECT_EQ(header(*f.res, http::field::content_length), framed ? std::to_string(kBigBytes) : "<none>");
  }
}

TEST_F(RelayForward, RefusesBeforeConnecting) {
  struct Case {
    std::string url;
    http::verb method;
    const char* target;
  };
  // All rows give the live application's address, so a failed connection cannot pass for a
  // refusal. The target with a line break would add a header line of its own if written out as it
  // is, and CONNECT is refused whatever form its target has.
  const Case cases[] = {
      {app.Url(), http::verb::get, "http://127.0.0.1:1/x"},  // absolute form would pick another host
      {app.Url(), http::verb::get, "*"},
      {app.Url(), http::verb::get, ""},
      {app.Url(), http::verb::get, "/a b HTTP/1.1\r\nX: y"},
      {app.Url(), http::verb::connect, "127.0.0.1:22"},
      {app.Url(), http::verb::connect, "/x"},
      {fmt::format("ftp://127.0.0.1:{}/", app.Port()), http::verb::get, "/"},
  };
  for (const auto& c : cases) {
    Fetched f = Fetch(c.url, makeRequest(c.method, c.target));
    ASSERT_FALSE(f.res) << c.target;
    EXPECT_EQ(f.res.error().kind, ErrorKind::Invalid) << c.target;
  }
  // One request that goes through, so any stray connection is counted first.
  Fetched ok = Fetch(app.Url(), makeRequest(http::verb::get, "/"));
  ASSERT_TRUE(ok.res) << ok.res.error().message;
  // Only the last, valid request may have connected; a row that had reached the application would
  // raise the count.
  EXPECT_EQ(app.connections, 1);
}

TEST_F(RelayForward, TimeLimitCoversTheAnswerAndItsBody) {
  Fetched silent = Fetch(app.Url(), makeRequest(http::verb::get, "/silent"), 300ms);
  ASSERT_FALSE(silent.res);
  EXPECT_EQ(silent.res.error().kind, ErrorKind::Timeout);
  EXPECT_NE(silent.res.error().message.find("timeout"), std::string::npos) << silent.res.error().message;
  EXPECT_LT(silent.took, 3s);

  // The header arrives in time, so the forward itself succeeds and the limit strikes while the
  // body is read: the error is in body.status, and the ten bytes received before it are still
  // delivered.
  Fetched stalled = Fetch(app.Url(), makeRequest(http::verb::get, "/stall"), 300ms);
  ASSERT_TRUE(stalled.res) << stalled.res.error().message;
  ASSERT_FALSE(stalled.body.status);
  EXPECT_EQ(stalled.body.status.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(stalled.body.bytes, 10u);
  EXPECT_LT(stalled.took, 3s);
}

TEST_F(RelayForward, ClosedPortIsUnavailable) {
  unsigned short port = 0;
  {
    // Binds to a free port only to learn its number; the acceptor closes at the end of the block,
    // leaving a port where nobody listens.
    tcp::acceptor probe(io.ioc(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  Fetched f = Fetch(fmt::format("http://127.0.0.1:{}/", port), makeRequest(http::verb::get, "/"));
  ASSERT_FALSE(f.res);
  EXPECT_EQ(f.res.error().kind, ErrorKind::Unavailable);
  // The wording of the system's message varies by platform, so it is asked for and not spelled
  // out.
  const std::string refused = boost::system::error_code(asio::error::connection_refused).message();
  EXPECT_NE(f.res.error().message.find(refused), std::string::npos) << f.res.error().message;
}

// A certificate no root vouches for.
void selfSigned(asio::ssl::context& ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero: 2 stands for X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid from now for an hour, and below issued to the very host name the test dials, so that
  // missing trust is the one reason left to refuse it.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // Points into the certificate, which keeps ownership: it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject, and signed with its own key, makes it self-signed. Signing comes last
  // because the signature covers the fields set before it.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  // The context holds its own references to certificate and key, so these calls give up only ours.
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Serves a single connection. The arguments are references to the test's locals, which must live
// as long as this coroutine runs.
asio::awaitable<void> serveTLSOnce(tcp::acceptor& acceptor, asio::ssl::context& ctx, int& handshakes, int& requests) {
  auto [ec, socket] = co_await acceptor.async_accept(kUse);
  if (ec) co_return;
  asio::ssl::stream<tcp::socket> tls(std::move(socket), ctx);
  // Counted before the outcome is known, so a handshake that the client breaks off still counts.
  ++handshakes;
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kUse);
  if (hec) co_return;
  beast::flat_buffer buffer;
  HTTPRequest req;
  auto [rec, rn] = co_await http::async_read(tls, buffer, req, kUse);
  (void)rn;
  if (!rec) ++requests;
}

TEST_F(RelayForward, HTTPSRefusesAnUntrustedCertificate) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  selfSigned(ctx);
  tcp::acceptor acceptor(io.ioc(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int handshakes = 0;
  int requests = 0;
  asio::co_spawn(io.ioc(), serveTLSOnce(acceptor, ctx, handshakes, requests), asio::detached);
  Fetched f =
      Fetch(fmt::format("https://localhost:{}/", acceptor.local_endpoint().port()), makeRequest(http::verb::get, "/"));
  ASSERT_FALSE(f.res);
  EXPECT_EQ(f.res.error().kind, ErrorKind::Unavailable) << f.res.error().message;
  // The counters are written on the io thread, so it is stopped before they are read; TearDown
  // then calls Stop a second time.
  io.Stop();
  // One handshake shows that the client did connect and that the refusal came from TLS; no request
  // may have been sent to a server that failed verification.
  EXPECT_EQ(handshakes, 1);
  EXPECT_EQ(requests, 0);
}

// ---- Wire format over a mesh stream.

class RelayWire : public ::testing::Test {
 protected:
  void TearDown() override { io.Stop(); }
  std::pair<p2p::ByteStreamPtr, p2p::ByteStreamPtr> Pipe(std::size_t capacity = 1 << 20) {
    return p2p::net::MakeMemoryPipe(io.ioc().get_executor(), capacity);
  }
  IoThreads io{1};
};

// Writes everything and closes before it starts to read, which suits only requests that fit in the
// pipe. prefixBytes must not exceed the length of the serialised request, or ReadExactly fails.
asio::awaitable<Result<HTTPRequest>> sendAndRead(p2p::ByteStream& out, p2p::ByteStream& in, HTTPRequest req,
                                                 std::size_t prefixBytes) {
  Result<void> sent = co_await WriteRequest(out, std::move(req));
  if (!sent) co_return std::unexpected(sent.error());
  const p2p::ErrorCode closed = co_await out.CloseWrite();
  (void)closed;
  // As after a header frame read past its end.
  std::string buffered(prefixBytes, '\0');
  const p2p::ErrorCode ec = co_await p2p::ReadExactly(in, asio::buffer(buffered));
  if (ec) co_return Fail("prefijo: " + ec.message());
  co_return co_await ReadRequest(in, std::move(buffered));
}

TEST_F(RelayWire, RequestRoundTripStartsWithTheBufferedBytes) {
  auto [a, b] = Pipe();
  auto req = makeRequest(http::verb::post, "/x/y?z=1", "cuerpo");
  req.set("X-Korvel-Peer", "12D3KooWabc");
  req.set(http::field::connection, "close, X-Gone");
  req.set("X-Gone", "1");
  // Seven bytes are "POST /x", so the request line itself is split between the buffered string and
  // the stream, and the reader has to join the two without losing or repeating a byte.
  Result<HTTPRequest> got = io.Run(sendAndRead(*a, *b, std::move(req), 7));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->method(), http::verb::post);
  EXPECT_EQ(got->target(), "/x/y?z=1");
  EXPECT_EQ(got->body(), "cuerpo");
  EXPECT_EQ((*got)["X-Korvel-Peer"], "12D3KooWabc");
  EXPECT_EQ((*got)[http::field::host], "app.example");
  EXPECT_EQ(got->find("X-Gone"), got->end());
}

// Sends the bytes as they are, past any serialiser, so that malformed requests can be tried.
asio::awaitable<Result<HTTPRequest>> readRaw(p2p::ByteStream& out, p2p::ByteStream& in, std::string raw) {
  const p2p::ErrorCode wrote = co_await out.Write(asio::buffer(raw));
  if (wrote) co_return Fail("escritura: " + wrote.message());
  const p2p::ErrorCode closed = co_await out.CloseWrite();
  (void)closed;
  co_return co_await ReadRequest(in, std::string());
}

TEST_F(RelayWire, RequestsBeyondTheLimitsAreRefused) {
  // One byte over the limit, the smallest body that must be refused.
  const std::size_t overBody = kMaxForwardedBodyBytes + 1;
  struct Case {
    const char* name;
    std::string raw;
    std::string error;  // part of the message; empty for any
  };
  const Case cases[] = {
      {"header", "GET / HTTP/1.1\r\nX-Big: " + std::string(kMaxHTTPHeaderBytes + 10, 'a') + "\r\n\r\n", "cabecera"},
      // Refused on its Content-Length alone: nothing of the body is sent.
      {"declared body", fmt::format("POST / HTTP/1.1\r\nContent-Length: {}\r\n\r\n", overBody),
       std::string(portal::kBodyTooLarge)},
      {"chunked body",
       fmt::format("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", overBody,
                   std::string(overBody, 'b')),
       std::string(portal::kBodyTooLarge)},
      {"cut body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    // readRaw does not read until the whole request is written, so the pipe needs room for the
    // large rows.
    auto [a, b] = Pipe(32 << 20);
    Result<HTTPRequest> got = io.Run(readRaw(*a, *b, c.raw));
    ASSERT_FALSE(got) << c.name;
    // Searching for an empty string finds it at position 0, so rows without an expected text
    // accept any message.
    EXPECT_NE(got.error().message.find(c.error), std::string::npos) << c.name << ": " << got.error().message;
  }
}

// Closes even when the write failed, so that the reader meets an end instead of waiting for more;
// the result returned is that of the write.
asio::awaitable<Result<void>> writeAndClose(p2p::ByteStream& out, portal::Response res) {
  Result<void> written = co_await WriteResponse(out, std::move(res));
  const p2p::ErrorCode closed = co_await out.CloseWrite();
  (void)closed;
  co_return written;
}

struct ReadBack {
  Result<portal::Response> res = Fail("sin respuesta");
  Drained body;
};

// Hands the stream over to ReadResponse, because the body is still on it when the header has been
// read; drain then pulls it through.
asio::awaitable<ReadBack> readBack(p2p::ByteStreamPtr in) {
  ReadBack r;
  r.res = co_await ReadResponse(std::move(in));
  if (r.res) r.body = co_await drain(*r.res);
  co_return r;
}

// Writes res on one end while the other reads it back, as two nodes would.
asio::awaitable<std::pair<Result<void>, ReadBack>> roundTrip(p2p::ByteStreamPtr out, p2p::ByteStreamPtr in,
                                                             portal::Response res) {
  using namespace asio::experimental::awaitable_operators;
  auto writing = writeAndClose(*out, std::move(res));
  auto reading = readBack(std::move(in));
  // Neither coroutine starts before this await, and && runs both together. One after the other
  // would not do: a 64 MiB body does not fit in a 1 MiB pipe, so the writer needs a reader at
  // work.
  auto [written, read] = co_await (std::move(writing) && std::move(reading));
  co_return std::make_pair(std::move(written), std::move(read));
}

TEST_F(RelayWire, StreamedAnswersCrossWhole) {
  for (const bool framed : {true, false}) {
    auto [a, b] = Pipe();
    portal::Response res;
    res.msg.result(http::status::ok);
    res.msg.set(http::field::content_type, "application/octet-stream");
    // Without this header the length is unknown when the header goes out, and the body has to
    // cross in chunks.
    if (framed) res.msg.set(http::field::content_length, std::to_string(kBigBytes));
    res.writeBody = [](portal::BodyWriter& w) { return producePattern(w, kBigBytes); };
    auto [written, read] = io.Run(roundTrip(std::move(a), std::move(b), std::move(res)), 120s);
    ASSERT_TRUE(written) << written.error().message;
    ASSERT_TRUE(read.res) << read.res.error().message;
    ASSERT_TRUE(read.body.status) << read.body.status.error().message;
    EXPECT_EQ(read.body.bytes, kBigBytes) << framed;
    EXPECT_EQ(read.body.offPattern, 0u) << framed;
    EXPECT_EQ(header(*read.res, http::field::content_type), "application/octet-stream");
    // A chunked body arrives de-chunked, for the portal to frame anew.
    EXPECT_EQ(header(*read.res, http::field::content_length), framed ? std::to_string(kBigBytes) : "<none>");
    EXPECT_EQ(header(*read.res, http::field::transfer_encoding), "<none>");
  }
}

TEST_F(RelayWire, WholeAndHeaderOnlyAnswers) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;        // msg.body()
    const char* length;      // Content-Length set on the answer, if any
    bool streamedEmpty;      // a writeBody that writes nothing (the answer to a HEAD)
    const char* wantLength;  // as read back
  };
  // Where no length is set, it comes from the body: "hola" gives 4 and an empty 404 gives 0. A 204
  // or 304 carries no body by definition, so no length may appear.
  const Case cases[] = {
      {"whole", 200, "hola", nullptr, false, "4"},      {"empty", 404, "", nullptr, false, "0"},
      {"no content", 204, "", nullptr, true, "<none>"}, {"not modified", 304, "", nullptr, false, "<none>"},
      {"head", 200, "", "1000", true, "1000"},
  };
  for (const auto& c : cases) {
    auto [a, b] = Pipe();
    portal::Response res;
    res.msg.result(c.status);
    res.msg.body() = c.body;
    // Makes X-Secret hop-by-hop on the mesh stream too: it must be gone on the far side, while
    // X-Kept crosses.
    res.msg.set(http::field::connection, "X-Secret");
    res.msg.set("X-Secret", "1");
    res.msg.set("X-Kept", "si");
    if (c.length) res.msg.set(http::field::content_length, c.length);
    if (c.streamedEmpty) res.writeBody = [](portal::BodyWriter& w) { return producePattern(w, 0); };
    auto [written, read] = io.Run(roundTrip(std::move(a), std::move(b), std::move(res)));
    ASSERT_TRUE(written) << c.name << ": " << written.error().message;
    ASSERT_TRUE(read.res) << c.name << ": " << read.res.error().message;
    EXPECT_EQ(read.res->msg.result_int(), c.status) << c.name;
    EXPECT_EQ(header(*read.res, http::field::content_length), c.wantLength) << c.name;
    EXPECT_EQ(header(*read.res, "X-Kept"), "si") << c.name;
    EXPECT_EQ(header(*read.res, "X-Secret"), "<none>") << c.name;
    EXPECT_EQ(read.body.text, c.body) << c.name;
  }
}

// The raw answer and then the end of the stream: a clean close, or a reset
// once the header is read.
asio::awaitable<ReadBack> cutAnswer(p2p::ByteStreamPtr out, p2p::ByteStreamPtr in, std::string raw,
                                    bool reset) {
  const p2p::ErrorCode wrote = co_await out->Write(asio::buffer(raw));
  (void)wrote;
  // In the reset case the stream is left open for now, so that the header can be read first.
  if (!reset) {
    const p2p::ErrorCode closed = co_await out->CloseWrite();
    (void)closed;
  }
  ReadBack r;
  r.res = co_await ReadResponse(std::move(in));
  // Placed between header and body: any earlier it could cost the header, and after the drain
  // there would be nothing left to interrupt.
  if (reset) out->Reset();
  if (r.res) r.body = co_await drain(*r.res);
  co_return r;
}

TEST_F(RelayWire, AnswersCutShortFail) {
  struct Case {
    const char* name;
    std::string raw;
    bool reset;
    bool headerFails;
  };
  // The framed rows deliver 10 of 100 bytes and the chunked one 3 of a chunk of 5, so in each the
  // header is good and the end comes too soon. In the last two the header itself is unfinished or
  // too long.
  const Case cases[] = {
      {"framed", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false, false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", false, false},
      {"reset", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true, false},
      {"no header end", "HTTP/1.1 200 OK\r\nX-A: b\r\n", false, true},
      {"header too big", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kMaxHTTPHeaderBytes + 10, 'a') + "\r\n\r\n", false,
       true},
  };
  for (const auto& c : cases) {
    auto [a, b] = Pipe();
    ReadBack r = io.Run(cutAnswer(std::move(a), std::move(b), c.raw, c.reset));
    if (c.headerFails) {
      EXPECT_FALSE(r.res) << c.name;
      continue;
    }
    ASSERT_TRUE(r.res) << c.name << ": " << r.res.error().message;
    ASSERT_FALSE(r.body.status) << c.name;
    // A body cut by the peer is Unavailable, unlike one that merely stalls, which ends as Timeout.
    // What matters is that it does not pass for a complete, shorter body.
    EXPECT_EQ(r.body.status.error().kind, ErrorKind::Unavailable) << c.name;
  }
}

}  // namespace
}  // namespace korvel::sites
