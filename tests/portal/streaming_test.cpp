// Bodies too big for memory through the real server: streaming routes read
// their bodies piece by piece, replies are written as they are produced, and
// files are served from disk with ranges and validators.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/beast/http/buffer_body.hpp>
#include <fstream>
#include <mutex>

#include "portal_fixture.hpp"

namespace korvel::portal {
namespace {

namespace asio = boost::asio;
using testing::Portal;
using testing::RawClient;

// Four times the growth allowed below, so holding the body even once would break the memory
// checks.
constexpr std::uint64_t kBigBytes = 64 << 20;
constexpr std::uint64_t kSmallLimit = 1 << 20;
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::size_t kSendPieceBytes = 1 << 20;
// What a 64 MiB body or reply may add to the process's peak memory.
constexpr long kMaxGrowthKiB = 16 * 1024;

// The value depends on the position in two ways, so a lost, repeated or moved block shows up. The
// remainder alone repeats every 251 bytes; the second term adds one every 4093. Offset 0 gives 0,
// offset 251 gives 0 again, but offset 65536 gives 25 + 16 = 41. The cast keeps the low eight
// bits.
char patternAt(std::uint64_t i) { return static_cast<char>((i % 251) + (i / 4093)); }

// `at` is the offset of the piece within the whole body, not within the piece, so consecutive
// pieces continue one pattern.
void fillPattern(std::vector<char>& piece, std::uint64_t at) {
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = patternAt(at + i);
}

// Reads the kernel's high-water mark of resident memory, in KiB. `stol` skips the blanks after the
// six characters of "VmHWM:" and stops at the unit. The client and the server share this process,
// so the figure includes what the test itself holds.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// The peak becomes the present size, so the growth seen is this test's own.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// What the upload routes saw, for the test to check.
struct Seen {
  // Handlers write these fields while the test runs on another thread, so both sides take this
  // lock.
  std::mutex mu;
  // Adds up over all requests, whereas the fields below are overwritten and describe the latest
  // call only.
  int calls = 0;
  std::uint64_t bytes = 0;
  std::uint64_t mismatches = 0;
  std::size_t largestPiece = 0;
  std::string error;
};

// Reads until the body ends, a read fails or, with `oneOnly`, the first piece has come. The
// tallies stay local while reading, so the lock is never held across a `co_await`. `seen` is taken
// by value so that the coroutine owns a share of it.
asio::awaitable<Response> readUpload(Request& req, std::shared_ptr<Seen> seen, bool oneOnly) {
  std::vector<char> buf(kPieceBytes);
  std::uint64_t bytes = 0;
  std::uint64_t mismatches = 0;
  std::size_t largest = 0;
  std::string error;
  while (true) {
    Result<std::size_t> got = co_await req.body.Read(buf);
    if (!got) {
      error = got.error().message;
      break;
    }
    // A successful read of zero bytes marks the end of the body.
    if (*got == 0) break;
    for (std::size_t i = 0; i < *got; ++i)
      if (buf[i] != patternAt(bytes + i)) ++mismatches;
    // Advances only after the comparison above, which needs the offset where this piece began.
    bytes += *got;
    largest = std::max(largest, *got);
    if (oneOnly) break;
  }
  {
    // The results are stored before the reply is produced, so a test that has received the reply
    // finds them complete. They are stored on a failed read too, when the client may get no reply
    // at all.
    std::lock_guard lock(seen->mu);
    ++seen->calls;
    seen->bytes = bytes;
    seen->mismatches = mismatches;
    seen->largestPiece = largest;
    seen->error = error;
  }
  if (!error.empty()) co_return fail(400, error);
  boost::json::object o;
  o["bytes"] = bytes;
  o["mismatches"] = mismatches;
  co_return writeJSON(200, o);
}

// Produces the reply in writes of 1 MiB, 64 of them for the big size. The last piece is not
// shortened, so `total` must be a multiple of `kSendPieceBytes`.
asio::awaitable<Result<void>> writePattern(std::uint64_t total, BodyWriter& out) {
  std::vector<char> piece(kSendPieceBytes);
  for (std::uint64_t at = 0; at < total; at += piece.size()) {
    fillPattern(piece, at);
    Result<void> sent = co_await out.Write(std::string_view(piece.data(), piece.size()));
    // Stops at the first failed write and passes the error on, rather than producing the rest for
    // a client that is gone.
    if (!sent) co_return sent;
  }
  co_return Result<void>();
}

// Call it before sending any request to these routes. The three upload routes share one `Seen`,
// which the handlers and the caller own together.
std::shared_ptr<Seen> addTestRoutes(Portal& p) {
  auto seen = std::make_shared<Seen>();
  auto upload = [seen](bool oneOnly) -> Handler {
    return [seen, oneOnly](Request& req) { return readUpload(req, seen, oneOnly); };
  };
  // The limit is 128 MiB, twice the largest body sent here, so this route does not refuse on size.
  p.server->handleStreaming("POST /api/prueba/subida", upload(false), 2 * kBigBytes);
  p.server->handleStreaming("POST /api/prueba/pequena", upload(false), kSmallLimit);
  p.server->handleStreaming("POST /api/prueba/mitad", upload(true), 2 * kBigBytes);
  p.server->handle("GET /api/prueba/descarga", [](Request& req) -> asio::awaitable<Response> {
    Response r;
    r.msg.result(http::status::ok);
    r.msg.set(http::field::content_type, "application/octet-stream");
    // Only this mode declares the length up front. Without it the reply is expected to go out
    // chunked.
    if (req.Query("modo") == "largo") r.msg.content_length(kBigBytes);
    r.writeBody = [](BodyWriter& out) { return writePattern(kBigBytes, out); };
    co_return r;
  });
  return seen;
}

// Builds a complete header block, ending in the blank line. `extra` must consist of whole lines,
// each with its own CRLF. With `token` false the request carries no credentials.
std::string head(const Portal& p, std::string_view requestLine, std::string_view extra = "", bool token = true) {
  std::string out = std::string(requestLine) + " HTTP/1.1\r\nHost: " + p.hostHeader() + "\r\n";
  if (token) out += "X-Korvel-Token: " + p.token() + "\r\n";
  return out + std::string(extra) + "\r\n";
}

// Sends `total` pattern bytes, as they are or as chunks of `chunk` bytes.
void sendPattern(RawClient& c, std::uint64_t total, std::optional<std::size_t> chunk) {
  // One buffer is reused for all pieces, so the client adds about one piece to the memory being
  // measured.
  std::vector<char> piece(chunk.value_or(kSendPieceBytes));
  boost::system::error_code ec;
  for (std::uint64_t at = 0; at < total && !ec; at += piece.size()) {
    // Trims the last piece to what is left: for 5000 bytes the 1 MiB buffer shrinks to 5000, and
    // the loop step then lands exactly on `total`.
    piece.resize(std::min<std::uint64_t>(piece.size(), total - at));
    fillPattern(piece, at);
    // A chunk is its size in hexadecimal, CRLF, the data, CRLF; 64 KiB is announced as "10000".
    // Errors end the sending quietly, since the server may hang up on a body it refuses, and the
    // callers judge by the reply.
    if (chunk) asio::write(c.socket, asio::buffer(fmt::format("{:x}\r\n", piece.size())), ec);
    if (!ec) asio::write(c.socket, asio::buffer(piece), ec);
    if (chunk && !ec) asio::write(c.socket, asio::buffer(std::string_view("\r\n")), ec);
  }
  // The zero-sized chunk ends the body; without it the server would go on waiting for more.
  if (chunk && !ec) asio::write(c.socket, asio::buffer(std::string_view("0\r\n\r\n")), ec);
}

// A read may take in bytes of the following reply. They stay in `buffer`, so the same one must be
// passed for as long as the connection is used.
http::response<http::string_body> readReply(RawClient& c, boost::beast::flat_buffer& buffer, bool isHead = false) {
  http::response_parser<http::string_body> parser;
  // The reply to a HEAD may announce a length that no body follows; without this the parser would
  // wait for it.
  parser.skip(isHead);
  http::read(c.socket, buffer, parser);
  return parser.release();
}

// True only if the server closes within 3 s and sends nothing more before that, so a stray second
// reply also counts as a failure.
bool closesSoon(RawClient& c) {
  bool closed = false;
  std::string rest = c.ReadUntilClosed(std::chrono::seconds(3), &closed);
  // Restores blocking mode, so that later plain reads and writes wait instead of failing at once.
  c.socket.non_blocking(false);
  return closed && rest.empty();
}

// A body without an `error` field yields a marker containing the body, so a failed comparison
// shows what came instead.
std::string errorOf(const http::response<http::string_body>& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body(), ec);
  if (ec || !v.is_object() || !v.as_object().contains("error")) return "<no error: " + r.body() + ">";
  return std::string(v.at("error").as_string());
}

TEST(StreamedRequests, A64MiBBodyIsReadInPiecesWithoutBeingHeld) {
  Portal p;
  auto seen = addTestRoutes(p);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    // The reset has to come before `before` is read, and again for each framing, or the first
    // round's peak would hide growth in the second.
    resetPeak();
    const long before = peakKiB();
    RawClient c(p.server->Port());
    std::string framing = chunked ? "Transfer-Encoding: chunked\r\n" : fmt::format("Content-Length: {}\r\n", kBigBytes);
    c.Send(head(p, "POST /api/prueba/subida", framing));
    // Chunks of 1048575 bytes do not line up with the handler's 64 KiB buffer, so chunk borders
    // fall inside its reads.
    sendPattern(c, kBigBytes, chunked ? std::optional<std::size_t>(kSendPieceBytes - 1) : std::nullopt);
    boost::beast::flat_buffer buffer;
    auto reply = readReply(c, buffer);
    EXPECT_EQ(reply.result_int(), 200u) << reply.body();
    EXPECT_LT(peakKiB() - before, kMaxGrowthKiB);
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->bytes, kBigBytes);
    EXPECT_EQ(seen->mismatches, 0u);
    EXPECT_LE(seen->largestPiece, kPieceBytes);
    EXPECT_EQ(seen->error, "");
  }
}

TEST(StreamedRequests, ABodyPastTheLimitIsRefusedAndIsNotReadFurther) {
  Portal p;
  auto seen = addTestRoutes(p);
  struct Case {
    const char* name;
    std::string framing;
    std::uint64_t sent;  // body bytes the client sends
    bool chunked;
    unsigned status;
    std::uint64_t handlerBytes;  // at most, for a refused body
  };
  // `handlerBytes` is an upper bound for the refused bodies and the exact count for the accepted
  // one. The limit itself is allowed: 1048576 bytes pass and 1048577 do not.
  const std::vector<Case> cases = {
      {"exactly the limit", fmt::format("Content-Length: {}\r\n", kSmallLimit), kSmallLimit, false, 200, kSmallLimit},
      // Refused from the declared length: not a byte is read.
      {"declared one byte over", fmt::format("Content-Length: {}\r\n", kSmallLimit + 1), 1000, false, 400, 0},
      {"chunked past the limit", "Transfer-Encoding: chunked\r\n", 2 * kSmallLimit, true, 400, kSmallLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(p.server->Port());
    client.Send(head(p, "POST /api/prueba/pequena", c.framing));
    // From a thread of its own: the server stops reading what it refuses.
    auto chunk = c.chunked ? std::optional<std::size_t>(kPieceBytes) : std::nullopt;
    std::thread sender([&] { sendPattern(client, c.sent, chunk); });
    boost::beast::flat_buffer buffer;
    auto reply = readReply(client, buffer);
    // Joined before anything that the thread uses by reference goes out of scope.
    sender.join();
    EXPECT_EQ(reply.result_int(), c.status);
    std::lock_guard lock(seen->mu);
    EXPECT_LE(seen->bytes, c.handlerBytes);
    if (c.status == 200) {
      EXPECT_EQ(seen->bytes, c.handlerBytes);
    } else {
      EXPECT_EQ(errorOf(reply), "cuerpo de la petición demasiado grande");
      // The handler did run, even for the length declared too large: the refusal reached it as a
      // failed read, and it passed the text on in its reply.
      EXPECT_EQ(seen->error, "cuerpo de la petición demasiado grande");
      EXPECT_EQ(reply[http::field::cache_control], "no-store");
      // The rest of the refused body may still be arriving and could be taken for a new request,
      // so the connection must not be reused.
      EXPECT_FALSE(reply.keep_alive());
    }
  }
}

TEST(StreamedRequests, ABodyThatStopsArrivingEndsTheRequest) {
  testing::PortalSetup setup;
  setup.opts.bodyStallTimeout = std::chrono::milliseconds(300);
  Portal p(setup);
  auto seen = addTestRoutes(p);
  RawClient client(p.server->Port());
  client.Send(head(p, "POST /api/prueba/subida", fmt::format("Content-Length: {}\r\n", kSmallLimit)));
  // Half of the announced 1 MiB, so the handler is left waiting in a read when the 300 ms run out.
  sendPattern(client, kSmallLimit / 2, std::nullopt);  // then nothing more, the socket left open
  // The stalled client is hung up on: its handler's read fails and the
  // connection closes, with nothing more to say to it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closesSoon(client));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->calls, 1);
  // All 524288 bytes that arrived were handed over before the read failed.
  EXPECT_EQ(seen->bytes, kSmallLimit / 2);
  EXPECT_FALSE(seen->error.empty());
}

TEST(StreamedRequests, ARefusedRequestNeverHasItsBodyRead) {
  Portal p;
  auto seen = addTestRoutes(p);
  struct Case {
    const char* name;
    std::string extra;
  };
  const std::vector<Case> cases = {
      {"body on its way", ""},
      {"waiting for 100 Continue", "Expect: 100-continue\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(p.server->Port());
    // One MiB announced, ten bytes sent: a server reading the body would wait.
    client.Send(head(p, "POST /api/prueba/subida", "Content-Length: 1048576\r\n" + c.extra, false));
    // In the other case the client holds its body back, waiting for leave to send it.
    if (c.extra.empty()) client.Send("0123456789");
    boost::beast::flat_buffer buffer;
    auto reply = readReply(client, buffer);
    // An interim 100 would be parsed here as the first reply, so seeing 401 shows that none was
    // sent.
    EXPECT_EQ(reply.result_int(), 401u) << "no 100 Continue before a refusal";
    EXPECT_EQ(errorOf(reply), "sesión no válida: inicia sesión en el portal");
    EXPECT_FALSE(reply.keep_alive());
    EXPECT_TRUE(closesSoon(client));
  }
  std::lock_guard lock(seen->mu);
  // Both refusals were decided before the handler was called.
  EXPECT_EQ(seen->calls, 0);
}

TEST(StreamedRequests, ExpectContinueIsAnsweredWhenTheHandlerFirstReads) {
  Portal p;
  auto seen = addTestRoutes(p);
  RawClient c(p.server->Port());
  c.Send(head(p, "POST /api/prueba/subida", "Content-Length: 11\r\nExpect: 100-continue\r\n"));
  // Returns what arrived in half a second, with the connection still open. Not a byte of the body
  // has been sent, so the handler's first read must have brought this answer about.
  EXPECT_EQ(c.ReadUntilClosed(std::chrono::milliseconds(500)), "HTTP/1.1 100 Continue\r\n\r\n");
  c.socket.non_blocking(false);
  std::vector<char> body(11);
  fillPattern(body, 0);
  c.Send(std::string_view(body.data(), body.size()));
  boost::beast::flat_buffer buffer;
  auto reply = readReply(c, buffer);
  EXPECT_EQ(reply.result_int(), 200u) << reply.body();
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->bytes, 11u);
  EXPECT_EQ(seen->mismatches, 0u);
}

TEST(StreamedRequests, TheConnectionStaysOnlyAfterAWholeBody) {
  Portal p;
  auto seen = addTestRoutes(p);
  RawClient c(p.server->Port());
  // Shared by all three replies on this connection, because a read can run past the end of one.
  boost::beast::flat_buffer buffer;
  for (int i = 0; i < 2; ++i) {
    c.Send(head(p, "POST /api/prueba/subida", "Content-Length: 5000\r\n"));
    sendPattern(c, 5000, std::nullopt);
    auto whole = readReply(c, buffer);
    EXPECT_EQ(whole.result_int(), 200u);
    EXPECT_TRUE(whole.keep_alive());
  }
  // The handler reads one piece of 256 KiB and answers.
  c.Send(head(p, "POST /api/prueba/mitad", "Content-Length: 262144\r\n"));
  // The handler stops after one piece, so the server may leave the rest unread and a write on this
  // thread could block before the reply is read.
  std::thread sender([&] { sendPattern(c, 262144, std::nullopt); });
  auto partial = readReply(c, buffer);
  sender.join();
  EXPECT_EQ(partial.result_int(), 200u);
  EXPECT_FALSE(partial.keep_alive());
  EXPECT_TRUE(closesSoon(c));
  std::lock_guard lock(seen->mu);
  // Two whole uploads and the partial one.
  EXPECT_EQ(seen->calls, 3);
  // `bytes` belongs to the last call, which took at most one 64 KiB buffer of the 256 KiB.
  EXPECT_LT(seen->bytes, 262144u);
}

// A header missing from the reply is kept as an empty string, which is how the cases say that a
// field must be absent.
struct StreamedReply {
  unsigned status = 0;
  std::string contentLength;
  std::string transferEncoding;
  std::string cacheControl;
  std::string nosniff;
  bool keepAlive = false;
  std::uint64_t bytes = 0;
  std::uint64_t mismatches = 0;
};

// Reads a reply piece by piece, checking its bytes against the pattern.
StreamedReply readStreamed(RawClient& c, boost::beast::flat_buffer& buffer, bool isHead) {
  http::response_parser<http::buffer_body> parser;
  // Beast limits a response body to 8 MiB by default, well below the size read here.
  parser.body_limit(boost::none);
  parser.skip(isHead);
  http::read_header(c.socket, buffer, parser);
  StreamedReply out;
  const auto& m = parser.get();
  out.status = m.result_int();
  out.contentLength = std::string(m[http::field::content_length]);
  out.transferEncoding = std::string(m[http::field::transfer_encoding]);
  out.cacheControl = std::string(m[http::field::cache_control]);
  out.nosniff = std::string(m["X-Content-Type-Options"]);
  out.keepAlive = m.keep_alive();
  std::vector<char> piece(kPieceBytes);
  // With `skip` set for a HEAD the parser is done after the header, so the loop does not run and
  // `bytes` stays 0.
  while (!parser.is_done()) {
    // The parser writes into this buffer and lowers `size` to the space left, so both fields must
    // be set again before each read.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    boost::system::error_code ec;
    http::read(c.socket, buffer, parser, ec);
    // `need_buffer` only says that the piece is full; the loop empties it and goes on. Any other
    // error is a real failure.
    if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
    std::size_t n = piece.size() - parser.get().body().size;
    for (std::size_t i = 0; i < n; ++i)
      if (piece[i] != patternAt(out.bytes + i)) ++out.mismatches;
    out.bytes += n;
  }
  return out;
}

TEST(StreamedResponses, A64MiBReplyGoesOutAsItIsWritten) {
  Portal p;
  addTestRoutes(p);
  RawClient c(p.server->Port());
  boost::beast::flat_buffer buffer;
  struct Case {
    const char* method;
    const char* mode;
    std::string contentLength;
    std::string transferEncoding;
    std::uint64_t bytes;
  };
  const std::string big = std::to_string(kBigBytes);
  // A HEAD must announce the same framing as the matching GET while sending no body bytes.
  const std::vector<Case> cases = {
      {"GET", "largo", big, "", kBigBytes},
      {"GET", "trozos", "", "chunked", kBigBytes},
      {"HEAD", "largo", big, "", 0},
      {"HEAD", "trozos", "", "chunked", 0},
  };
  // All on one connection: after a HEAD nothing but the header was sent.
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.mode);
    resetPeak();
    const long before = peakKiB();
    c.Send(head(p, fmt::format("{} /api/prueba/descarga?modo={}", k.method, k.mode)));
    StreamedReply r = readStreamed(c, buffer, std::string_view(k.method) == "HEAD");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.contentLength, k.contentLength);
    EXPECT_EQ(r.transferEncoding, k.transferEncoding);
    EXPECT_EQ(r.cacheControl, "no-store");
    EXPECT_EQ(r.nosniff, "nosniff");
    // The next case uses this connection, so it has to stay open after each reply.
    EXPECT_TRUE(r.keepAlive);
    EXPECT_EQ(r.bytes, k.bytes);
    EXPECT_EQ(r.mismatches, 0u);
    EXPECT_LT(peakKiB() - before, kMaxGrowthKiB);
  }
}

// A whole reply much larger than the socket's buffer: the first write takes
// only part of it and the rest must follow in order, with a pipelined
// request answered after it and an HTTP/1.0 request answered as 1.0.
TEST(WholeResponses, ALargeReplyGoesOutWholeAndInOrder) {
  constexpr std::size_t kWholeBytes = 8 << 20;
  Portal p;
  p.server->handle("GET /api/prueba/entero", [](Request& req) -> asio::awaitable<Response> {
    Response r;
    r.msg.result(http::status::ok);
    r.msg.set(http::field::content_type, "application/octet-stream");
    // Any other value of `n`, or none at all, gives the 10-byte reply that the HTTP/1.0 request
    // below relies on.
    std::vector<char> bytes(req.Query("n") == "grande" ? kWholeBytes : 10);
    fillPattern(bytes, 0);
    r.msg.body().assign(bytes.begin(), bytes.end());
    co_return r;
  });
  RawClient c(p.server->Port());
  // Both requests go out together, so the second is already waiting while the first reply is still
  // blocked.
  c.Send(head(p, "GET /api/prueba/entero?n=grande") + head(p, "GET /api/prueba/entero?n=poco"));
  // The server finds the client's window full before a byte is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  boost::beast::flat_buffer buffer;
  // The sizes follow the order of the requests; replies that were swapped or mixed would fail the
  // length and content checks.
  for (std::size_t size : {kWholeBytes, std::size_t{10}}) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(c.socket, buffer, parser);
    const auto& r = parser.get();
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(r.version(), 11u);
    EXPECT_TRUE(r.keep_alive());
    EXPECT_EQ(r[http::field::content_length], std::to_string(size));
    std::vector<char> expected(size);
    fillPattern(expected, 0);
    // The size is compared first because `std::equal` reads as many bytes from the body as
    // `expected` holds.
    EXPECT_TRUE(r.body().size() == size && std::equal(expected.begin(), expected.end(), r.body().begin()));
  }

  RawClient old(p.server->Port());
  old.Send("GET /api/prueba/entero HTTP/1.0\r\nHost: " + p.hostHeader() + "\r\nX-Korvel-Token: " + p.token() +
           "\r\n\r\n");
  bool closed = false;
  std::string whole = old.ReadUntilClosed(std::chrono::seconds(3), &closed);
  // This client did not ask to close: an HTTP/1.0 connection ends after the reply unless
  // keep-alive was requested.
  EXPECT_TRUE(closed);
  EXPECT_TRUE(whole.starts_with("HTTP/1.0 200 OK\r\n")) << whole.substr(0, 40);
  EXPECT_NE(whole.find("\r\nContent-Length: 10\r\n"), std::string::npos);
}

TEST(ServeFileStream, AnswersRangesValidatorsAndHeadFromDisk) {
  Portal p;
  // 786555 bytes: three blocks of 256 KiB and 123 bytes, so the file does not end on a block
  // border.
  const std::uint64_t size = 3 * 256 * 1024 + 123;  // several pieces and a bit
  std::vector<char> data(size);
  fillPattern(data, 0);
  const std::string contents(data.begin(), data.end());
  const std::string path = (p.dir.path() / "archivo.bin").string();
  std::ofstream(path, std::ios::binary) << contents;

  // served: the file as it is; corto: a file that is shorter than announced.
  auto serve = [path, size](std::uint64_t announced) -> Handler {
    // Opens the file anew for each request and hands its descriptor to a `FileSource`, whose size
    // can then be overridden to announce more than the file holds.
    return [path, size, announced](Request& req) -> asio::awaitable<Response> {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      Result<FileSource> source = FileSourceFromFd(fd, size);
      ::close(fd);  // the source has its own
      if (!source) co_return fail(500, source.error().message);
      // For the short route this claims 1000 bytes more than the file has, so the reply promises a
      // length it cannot deliver.
      source->size = announced;
      co_return ServeFileStream(req, std::move(*source), "application/octet-stream", "\"v1\"");
    };
  };
  p.server->handle("GET /api/prueba/archivo", serve(size));
  p.server->handle("GET /api/prueba/corto", serve(size + 1000));

  const std::string n = std::to_string(size);
  struct Case {
    const char* name;
    const char* method;
    testing::Headers headers;
    unsigned status;
    std::string contentRange;
    std::uint64_t first;  // of the expected bytes
    std::uint64_t length;
  };
  // `first` and `length` select the expected body from `contents`. The open range starts at
  // 262140, four bytes before the 256 KiB border, and so crosses it. A suffix longer than the file
  // is clamped to the whole file but still answered as 206. A stale `If-Range` tag drops the range
  // and gives a full 200.
  const std::vector<Case> cases = {
      {"whole", "GET", {}, 200, "", 0, size},
      {"range", "GET", {{"Range", "bytes=10-19"}}, 206, "bytes 10-19/" + n, 10, 10},
      {"open range across pieces",
       "GET",
       {{"Range", "bytes=262140-"}},
       206,
       fmt::format("bytes 262140-{}/{}", size - 1, size),
       262140,
       size - 262140},
      {"suffix",
       "GET",
       {{"Range", "bytes=-5"}},
       206,
       fmt::format("bytes {}-{}/{}", size - 5, size - 1, size),
       size - 5,
       5},
      {"suffix longer than the file",
       "GET",
       {{"Range", fmt::format("bytes=-{}", size + 10)}},
       206,
       fmt::format("bytes 0-{}/{}", size - 1, size),
       0,
       size},
      {"past the end", "GET", {{"Range", "bytes=" + n + "-"}}, 416, "bytes */" + n, 0, 0},
      {"several ranges get the whole file", "GET", {{"Range", "bytes=0-1,5-6"}}, 200, "", 0, size},
      {"if-none-match", "GET", {{"If-None-Match", "\"v1\""}}, 304, "", 0, 0},
      {"if-none-match, other tag", "GET", {{"If-None-Match", "\"v0\""}}, 200, "", 0, size},
      {"if-range, same tag", "GET", {{"Range", "bytes=0-3"}, {"If-Range", "\"v1\""}}, 206, "bytes 0-3/" + n, 0, 4},
      {"if-range, old tag", "GET", {{"Range", "bytes=0-3"}, {"If-Range", "\"v0\""}}, 200, "", 0, size},
      {"head", "HEAD", {}, 200, "", 0, 0},
      {"head of a range", "HEAD", {{"Range", "bytes=10-19"}}, 206, "bytes 10-19/" + n, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Headers h = p.tokenHeader();
    h.insert(h.end(), c.headers.begin(), c.headers.end());
    testing::Reply r = p.Do(c.method, "/api/prueba/archivo", h);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.header("Content-Range"), c.contentRange);
    // Compared as a plain boolean so that a failure prints the body's size and not hundreds of
    // kilobytes.
    EXPECT_TRUE(r.body() == contents.substr(c.first, c.length)) << r.body().size() << " bytes";
    // This and the `ETag` are expected on all the answers, the 304 and the 416 included.
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header("ETag"), "\"v1\"");
    if (std::string_view(c.method) == "HEAD") {
      // A HEAD announces the length a GET would send: 10 for the range 10-19, otherwise the whole
      // file.
      EXPECT_EQ(r.header("Content-Length"), c.status == 206 ? "10" : n);
    }
  }
  // A file that ends early cuts the reply off instead of completing it.
  EXPECT_THROW(p.Get("/api/prueba/corto", p.tokenHeader()), boost::system::system_error);
}

}  // namespace
}  // namespace korvel::portal
