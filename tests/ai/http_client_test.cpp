// The outbound HTTP client: requests leave exactly as built, answers arrive as
// they are sent, limits and refusals hold, and a caller that leaves takes its
// transfer with it.
#include "ai/http_client.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "ai/fake_upstream.hpp"
#include "support/eventually.hpp"
#include "support/io_fixture.hpp"

namespace korvel::ai {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korvel::testing::FakeUpstream;
using korvel::testing::ScriptedAnswer;
using p2p::testing::Eventually;
using p2p::testing::IoThreads;

// Bytes of every value, NUL, CR and LF among them, in no repeating order.
std::string binaryBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return out;
}

// An answer that takes seconds, so a client can leave in the middle of it.
ScriptedAnswer slowAnswer() {
  return ScriptedAnswer{.headers = {{"Content-Type", "text/plain"}},
                        .pieces = std::vector<std::string>(500, std::string(100, 'x')),
                        .gap = 20ms};
}

struct StreamOutcome {
  long status = 0;
  std::string contentType;
  std::string body;
  std::size_t largestPiece = 0;
  std::optional<Error> error;
};

// Reads the whole stream with pieces of at most maxPiece bytes.
asio::awaitable<void> readAll(HTTPStream& stream, std::size_t maxPiece, StreamOutcome& out) {
  for (;;) {
    auto piece = co_await stream.Read(maxPiece);
    if (!piece) {
      out.error = piece.error();
      co_return;
    }
    if (piece->empty()) co_return;
    out.largestPiece = std::max(out.largestPiece, piece->size());
    out.body += *piece;
  }
}

asio::awaitable<StreamOutcome> openAndRead(HTTPClient& client, HTTPRequest req, std::size_t maxPiece,
                                           std::chrono::milliseconds readerStartsAfter) {
  StreamOutcome out;
  auto stream = co_await client.Open(std::move(req));
  if (!stream) {
    out.error = stream.error();
    co_return out;
  }
  out.status = (*stream)->Status();
  out.contentType = (*stream)->ContentType();
  asio::steady_timer timer(co_await asio::this_coro::executor, readerStartsAfter);
  co_await timer.async_wait(asio::use_awaitable);
  co_await readAll(**stream, maxPiece, out);
  co_return out;
}

class HTTPClientTest : public ::testing::Test {
 protected:
  HTTPRequest request(const std::string& path, std::string method = "GET") const {
    HTTPRequest req;
    req.method = std::move(method);
    req.url = fake.BaseURL() + path;
    return req;
  }
  Result<HTTPResponse> fetch(HTTPRequest req) { return io.Run(client.Fetch(std::move(req))); }

  FakeUpstream fake;
  HTTPClient client;
  IoThreads io{2};
};

TEST_F(HTTPClientTest, RequestsLeaveWithTheirExactMethodBodyAndHeaders) {
  fake.On("*", "/v1/", ScriptedAnswer{.headers = {{"Content-Type", "application/json"}}, .pieces = {R"({"ok":true})"}});
  struct Case {
    std::string method, body, contentType;
  };
  const std::vector<Case> cases = {
      {"GET", "", ""},
      {"POST", binaryBytes(3 << 19),
       "application/octet-stream"},  // past the size where curl would ask for 100-continue
      {"POST", "", ""},
      {"PUT", R"({"a":1})", "application/json"},
      {"DELETE", "", ""},
      {"PATCH", "a=1", ""},  // no type given, none invented
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    HTTPRequest req = request("/v1/thing?n=" + std::to_string(i), cases[i].method);
    req.body = cases[i].body;
    req.headers = {{"Authorization", "Bearer sk-secreto"}, {"X-Korvel", "sí"}};
    if (!cases[i].contentType.empty()) req.headers.emplace_back("Content-Type", cases[i].contentType);
    auto res = fetch(req);
    ASSERT_TRUE(res) << cases[i].method << ": " << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->contentType, "application/json");
    EXPECT_EQ(res->body, R"({"ok":true})");
  }
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].method + " " + std::to_string(i));
    EXPECT_EQ(seen[i].method, cases[i].method);
    EXPECT_EQ(seen[i].target, "/v1/thing?n=" + std::to_string(i));
    EXPECT_TRUE(seen[i].body == cases[i].body) << "body of " << seen[i].body.size() << " bytes";
    EXPECT_EQ(seen[i].headers["authorization"], "Bearer sk-secreto");
    EXPECT_EQ(seen[i].headers["x-korvel"], "sí");
    EXPECT_EQ(seen[i].headers.count("content-type") ? seen[i].headers["content-type"] : "", cases[i].contentType);
    EXPECT_FALSE(seen[i].headers.contains("expect"));
    EXPECT_FALSE(seen[i].headers.contains("accept-encoding"));
  }
}

TEST_F(HTTPClientTest, HeadersThatWouldSplitTheRequestAreRefused) {
  HTTPRequest req = request("/v1/x");
  req.headers = {{"Authorization", "Bearer a\r\nX-Otra: b"}};
  auto res = fetch(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "cabecera HTTP no válida");
  EXPECT_EQ(fake.ConnectionsAccepted(), 0);
}

// Arguments of the gated stream test, shared with the server's thread.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> lastSent{false};
};

asio::awaitable<StreamOutcome> readPastGate(HTTPClient& client, HTTPRequest req, Gate& gate, bool& lastSentEarly) {
  StreamOutcome out;
  auto stream = co_await client.Open(std::move(req));
  if (!stream) {
    out.error = stream.error();
    co_return out;
  }
  out.status = (*stream)->Status();
  out.contentType = (*stream)->ContentType();
  while (out.body.size() < std::string("uno dos ").size()) {
    auto piece = co_await (*stream)->Read();
    if (!piece || piece->empty()) {
      out.error = piece ? Error{"fin antes de tiempo"} : piece.error();
      gate.open.set_value();
      co_return out;
    }
    out.body += *piece;
  }
  lastSentEarly = gate.lastSent.load();
  gate.open.set_value();
  co_await readAll(**stream, 4096, out);
  co_return out;
}

TEST_F(HTTPClientTest, AStreamedAnswerArrivesPieceByPiece) {
  Gate gate;
  ScriptedAnswer answer{.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}},
                        .pieces = {"uno ", "dos ", "tres"},
                        .gap = 20ms,
                        .interim = {103}};
  // The last piece waits until the client has read the first two.
  answer.beforePiece = [&gate](std::size_t i) {
    if (i != 2) return;
    gate.opened.wait_for(5s);
    gate.lastSent = true;
  };
  fake.On("POST", "/stream", answer);
  HTTPRequest req = request("/stream", "POST");
  req.body = R"({"stream":true})";
  bool lastSentEarly = true;
  auto out = io.Run(readPastGate(client, req, gate, lastSentEarly));
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_FALSE(lastSentEarly);
  EXPECT_EQ(out.status, 200);  // not the interim 103
  EXPECT_EQ(out.contentType, "text/event-stream; charset=utf-8");
  EXPECT_EQ(out.body, "uno dos tres");
}

TEST_F(HTTPClientTest, ASlowReaderGetsEveryByteOnceInBoundedPieces) {
  // Far more than the client buffers for a reader that does not keep up.
  const std::string body = binaryBytes(3 << 20);
  ScriptedAnswer answer;
  for (std::size_t at = 0; at < body.size(); at += 64 << 10) answer.pieces.push_back(body.substr(at, 64 << 10));
  fake.On("GET", "/big", answer);
  auto out = io.Run(openAndRead(client, request("/big"), 1000, 300ms));
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_LE(out.largestPiece, 1000u);
  EXPECT_TRUE(out.body == body) << "got " << out.body.size() << " of " << body.size() << " bytes";
}

TEST_F(HTTPClientTest, ConcurrentStreamsEachGetTheirOwnAnswer) {
  fake.On("GET", "/s/", [](const korvel::testing::RecordedRequest& r) {
    return ScriptedAnswer{.pieces = {r.target, "|", r.target}, .gap = 10ms};
  });
  constexpr int kStreams = 100;
  std::vector<std::future<StreamOutcome>> outcomes;
  for (int i = 0; i < kStreams; ++i)
    outcomes.push_back(asio::co_spawn(asio::make_strand(io.ioc()),
                                      openAndRead(client, request("/s/" + std::to_string(i)), 4096, 0ms),
                                      asio::use_future));
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_EQ(outcomes[i].wait_for(30s), std::future_status::ready) << i;
    auto out = outcomes[i].get();
    ASSERT_FALSE(out.error) << i << ": " << out.error->message;
    const std::string target = "/s/" + std::to_string(i);
    EXPECT_EQ(out.body, target + "|" + target);
  }
}

TEST_F(HTTPClientTest, TheBodyLimitHoldsWhateverTheFraming) {
  constexpr std::size_t kLimit = 1000;
  fake.On("GET", "/exact", ScriptedAnswer{.pieces = {std::string(kLimit, 'a')}});
  fake.On("GET", "/sized", ScriptedAnswer{.pieces = {std::string(kLimit + 1, 'a')}});
  fake.On("GET", "/chunked", ScriptedAnswer{.pieces = std::vector<std::string>(10, std::string(101, 'a'))});
  struct Case {
    std::string path;
    bool fits;
  };
  for (const auto& c : {Case{"/exact", true}, Case{"/sized", false}, Case{"/chunked", false}}) {
    HTTPRequest req = request(c.path);
    req.maxBody = kLimit;
    auto res = fetch(req);
    ASSERT_EQ(res.has_value(), c.fits) << c.path;
    if (c.fits)
      EXPECT_EQ(res->body.size(), kLimit);
    else
      EXPECT_EQ(res.error().message, kAnswerTooLarge) << c.path;
  }

  // Read as a stream the limit counts across pieces.
  HTTPRequest req = request("/chunked");
  req.maxBody = kLimit;
  auto out = io.Run(openAndRead(client, req, 64, 0ms));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, kAnswerTooLarge);
  EXPECT_LE(out.body.size(), kLimit);
}

TEST_F(HTTPClientTest, AnAnswerPastTheLimitIsCutOffNotReadToTheEnd) {
  FakeUpstream slow;
  slow.On("GET", "/", slowAnswer());
  HTTPRequest req;
  req.url = slow.BaseURL() + "/";
  req.maxBody = 1000;
  auto res = fetch(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, kAnswerTooLarge);
  EXPECT_TRUE(Eventually([&] { return slow.SawClientGoAway(); }));
}

TEST_F(HTTPClientTest, OnlyPlainHTTPURLsWithAHostAndNoUserInfoAreUsed) {
  const std::string port = std::to_string(fake.Port());
  struct Case {
    std::string url, error;  // no error: accepted
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/v1/models", ""},
      {"https://api.example.com/v1/chat/completions?x=1", ""},
      {"ftp://127.0.0.1:" + port + "/", "sólo se admiten URL http o https"},
      {"file:///etc/passwd", "sólo se admiten URL http o https"},
      {"gopher://127.0.0.1:" + port + "/", "sólo se admiten URL http o https"},
      {"http://user:pass@127.0.0.1:" + port + "/", "la URL no puede llevar usuario ni contraseña"},
      {"http://user@127.0.0.1:" + port + "/", "la URL no puede llevar usuario ni contraseña"},
      {"http:///v1/models", "URL no válida: falta el servidor"},
      {"http:v1/models", "URL no válida: falta el servidor"},
      {"http://127.0.0.1:" + port + "/a b", "URL no válida: sintaxis incorrecta"},
      {"", "URL no válida: sintaxis incorrecta"},
  };
  for (const auto& c : cases) {
    auto checked = CheckURL(c.url);
    EXPECT_EQ(checked ? "" : checked.error().message, c.error) << c.url;
    if (c.error.empty()) continue;
    HTTPRequest req;
    req.url = c.url;
    auto fetched = fetch(req);
    ASSERT_FALSE(fetched) << c.url;
    EXPECT_EQ(fetched.error().message, c.error);
    auto opened = io.Run(client.Open(req));
    ASSERT_FALSE(opened) << c.url;
    EXPECT_EQ(opened.error().message, c.error);
  }
  EXPECT_EQ(fake.ConnectionsAccepted(), 0);
}

TEST_F(HTTPClientTest, ARedirectIsReturnedNotFollowed) {
  fake.On("GET", "/moved", ScriptedAnswer{.status = 302, .headers = {{"Location", "/final"}}});
  fake.On("GET", "/final", ScriptedAnswer{.pieces = {"followed"}});
  auto res = fetch(request("/moved"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST_F(HTTPClientTest, SequentialRequestsShareOneConnection) {
  fake.On("GET", "/", ScriptedAnswer{.pieces = {"hola"}});
  for (int i = 0; i < 2; ++i) {
    auto res = fetch(request("/"));
    ASSERT_TRUE(res) << res.error().message;
  }
  EXPECT_EQ(fake.ConnectionsAccepted(), 1);
  EXPECT_EQ(client.ConnectionsOpened(), 1);
}

// A caller that leaves in the middle of an answer: the client drops the
// connection, and the server sees it go.
asio::awaitable<void> readOnceThenDrop(HTTPClient& client, HTTPRequest req) {
  auto stream = co_await client.Open(std::move(req));
  if (!stream) co_return;
  auto piece = co_await (*stream)->Read();
  (void)piece;
}

// True when the timer won: the fetch was cancelled.
asio::awaitable<bool> fetchAgainstTimer(HTTPClient& client, HTTPRequest req) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, 200ms);
  auto fetching = client.Fetch(std::move(req));
  auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto winner = co_await (std::move(fetching) || std::move(waiting));
  co_return winner.index() == 1;
}

TEST_F(HTTPClientTest, ACallerThatLeavesEndsTheTransfer) {
  {
    FakeUpstream slow;
    slow.On("GET", "/", slowAnswer());
    HTTPRequest req;
    req.url = slow.BaseURL() + "/";
    io.Run(readOnceThenDrop(client, req));
    EXPECT_TRUE(Eventually([&] { return slow.SawClientGoAway(); })) << "dropped stream";
  }
  {
    FakeUpstream slow;
    slow.On("GET", "/", slowAnswer());
    HTTPRequest req;
    req.url = slow.BaseURL() + "/";
    EXPECT_TRUE(io.Run(fetchAgainstTimer(client, req)));
    EXPECT_TRUE(Eventually([&] { return slow.SawClientGoAway(); })) << "cancelled fetch";
  }
}

TEST_F(HTTPClientTest, ClosingTheClientFailsTheRequestsInFlight) {
  auto own = std::make_unique<HTTPClient>();
  fake.On("GET", "/", slowAnswer());
  auto pending = asio::co_spawn(io.ioc(), own->Fetch(request("/")), asio::use_future);
  ASSERT_TRUE(fake.WaitRequests(1, 5s));
  own.reset();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto res = pending.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "el cliente HTTP se ha cerrado");
  EXPECT_TRUE(Eventually([&] { return fake.SawClientGoAway(); }));
}

TEST_F(HTTPClientTest, TransportFailuresComeBackAsMessages) {
  unsigned short closedPort = 0;
  {
    asio::io_context scratch;
    asio::ip::tcp::acceptor a(scratch, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = a.local_endpoint().port();
  }
  HTTPRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
  refused.timeout = 20s;
  auto res = fetch(refused);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::Unavailable);
  EXPECT_FALSE(res.error().message.empty());

  fake.On("GET", "/slow", slowAnswer());
  HTTPRequest slow = request("/slow");
  slow.timeout = 300ms;
  res = fetch(slow);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::Timeout);
  EXPECT_FALSE(res.error().message.empty());
}

// A TLS server whose certificate nobody trusts; it only shakes hands.
class UntrustedTLSServer {
 public:
  UntrustedTLSServer() {
    gnutls_global_init();
    ready_ = makeCredentials() && listenOnLoopback();
    if (ready_) thread_ = std::thread([this] { shakeOneHand(); });
  }
  ~UntrustedTLSServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
    if (cert_ != nullptr) gnutls_x509_crt_deinit(cert_);
    if (key_ != nullptr) gnutls_x509_privkey_deinit(key_);
    gnutls_global_deinit();
  }
  bool Ready() const { return ready_; }
  unsigned short Port() const { return port_; }

 private:
  bool makeCredentials() {
    const auto now = std::time(nullptr);
    const unsigned char serial = 1;
    const unsigned char loopback[4] = {127, 0, 0, 1};
    return gnutls_x509_privkey_init(&key_) == 0 &&
           gnutls_x509_privkey_generate(key_, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) ==
               0 &&
           gnutls_x509_crt_init(&cert_) == 0 && gnutls_x509_crt_set_version(cert_, 3) == 0 &&
           gnutls_x509_crt_set_serial(cert_, &serial, 1) == 0 &&
           gnutls_x509_crt_set_activation_time(cert_, now - 3600) == 0 &&
           gnutls_x509_crt_set_expiration_time(cert_, now + 86400) == 0 &&
           gnutls_x509_crt_set_dn_by_oid(cert_, GNUTLS_OID_X520_COMMON_NAME, 0, "127.0.0.1", 9) == 0 &&
           gnutls_x509_crt_set_subject_alt_name(cert_, GNUTLS_SAN_IPADDRESS, loopback, 4, GNUTLS_FSAN_SET) == 0 &&
           gnutls_x509_crt_set_key(cert_, key_) == 0 &&
           gnutls_x509_crt_sign2(cert_, cert_, key_, GNUTLS_DIG_SHA256, 0) == 0 &&
           gnutls_certificate_allocate_credentials(&cred_) == 0 &&
           gnutls_certificate_set_x509_key(cred_, &cert_, 1, key_) == 0;
  }

  bool listenOnLoopback() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listenFd_, 4) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return false;
    port_ = ntohs(at.sin_port);
    return true;
  }

  void shakeOneHand() {
    pollfd p{listenFd_, POLLIN, 0};
    for (int waited = 0; !stop_ && waited < 10000; waited += 50)
      if (::poll(&p, 1, 50) > 0) break;
    if ((p.revents & POLLIN) == 0) return;
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    gnutls_session_t session = nullptr;
    if (gnutls_init(&session, GNUTLS_SERVER) == 0) {
      gnutls_set_default_priority(session);
      gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred_);
      gnutls_transport_set_int(session, fd);
      gnutls_handshake_set_timeout(session, 10000);
      int rc = 0;
      do rc = gnutls_handshake(session);
      while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
      gnutls_deinit(session);
    }
    ::close(fd);
  }

  gnutls_x509_privkey_t key_ = nullptr;
  gnutls_x509_crt_t cert_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  int listenFd_ = -1;
  unsigned short port_ = 0;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(HTTPClientTest, HTTPSFailsWithoutATrustedServer) {
  HTTPRequest plain;
  plain.url = "https://127.0.0.1:" + std::to_string(fake.Port()) + "/";
  auto res = fetch(plain);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::Unavailable);
  EXPECT_TRUE(fake.Requests().empty());

  UntrustedTLSServer untrusted;
  ASSERT_TRUE(untrusted.Ready());
  HTTPRequest selfSigned;
  selfSigned.url = "https://127.0.0.1:" + std::to_string(untrusted.Port()) + "/";
  res = fetch(selfSigned);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message.find("certificate"), std::string::npos) << res.error().message;
}

}  // namespace
}  // namespace korvel::ai
