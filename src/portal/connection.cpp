#include "portal/connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <vector>

#include "portal/server.hpp"
#include "util/log.hpp"

namespace korvel::portal {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kReadChunkBytes = 4096;
// Per piece written: a client that takes nothing for this long is dropped.
constexpr auto kWriteTimeout = std::chrono::seconds(60);
// After a reply to a request whose body was left unread.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kLingerMaxBytes = 4 << 20;
constexpr std::size_t kLingerPieceBytes = 16 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// A reply written before a request could be read whole; the connection closes after it.
std::string rawReply(unsigned status, std::string_view reason) {
  std::string body = fmt::format("{} {}", status, reason);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, reason, body.size(), body);
}

// The answer to a request that could not be read.
std::string refusalFor(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return rawReply(431, "Request Header Fields Too Large");
  if (ec == http::error::body_limit) return rawReply(413, "Request Entity Too Large");
  return rawReply(400, "Bad Request");
}

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == beast::http::make_error_code(beast::http::error::bad_target).category() &&
         ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message;
}

std::optional<std::uint64_t> contentLengthOf(const http::request_parser<http::empty_body>& head) {
  auto length = head.content_length();
  if (!length) return std::nullopt;
  return *length;
}

bool expectsContinue(const http::fields& header) {
  auto expect = header.find(http::field::expect);
  return expect != header.end() && beast::iequals(expect->value(), "100-continue");
}

// What the client is told when a streamed body cannot be read.
std::string bodyErrorText(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "tiempo agotado esperando el cuerpo de la petición";
  if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset)
    return "el cliente cerró la conexión antes de terminar el cuerpo";
  if (isParseError(ec)) return "cuerpo de la petición mal formado";
  return "error leyendo el cuerpo de la petición: " + ec.message();
}

bool hasNoBody(http::status status) {
  return status == http::status::not_modified || status == http::status::no_content ||
         static_cast<unsigned>(status) / 100 == 1;
}

// The Content-Length a handler set on a streamed reply, when it is a number.
std::optional<std::uint64_t> declaredLength(const http::response<http::string_body>& msg) {
  auto it = msg.find(http::field::content_length);
  if (it == msg.end()) return std::nullopt;
  std::uint64_t v = 0;
  auto text = it->value();
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::array<asio::const_buffer, 3> chunkBuffers(const std::string& size, std::string_view bytes) {
  return {asio::buffer(size.data(), size.size()), asio::buffer(bytes.data(), bytes.size()),
          asio::buffer(kCRLF.data(), kCRLF.size())};
}

// Status line and framing as the request allows.
void finishResponse(Response& res, const Request& req, bool keepAlive) {
  res.msg.version(req.msg.version());
  res.msg.keep_alive(keepAlive);
  auto status = res.msg.result();
  if (status == http::status::not_modified || status == http::status::no_content) {
    res.msg.body().clear();
    res.msg.erase(http::field::content_length);
    return;
  }
  res.msg.prepare_payload();
  if (req.msg.method() == http::verb::head) res.msg.body().clear();
}

// The status line and fields of a whole reply, as they go on the wire.
void writeHead(const http::response_header<>& msg, std::string& out) {
  out.clear();
  fmt::format_to(std::back_inserter(out), "HTTP/{}.{} {} ", msg.version() / 10, msg.version() % 10,
                 msg.result_int());
  out += msg.reason();
  out += kCRLF;
  for (const auto& field : msg) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += kCRLF;
  }
  out += kCRLF;
}

}  // namespace

// A body read as the handler asks for it.
struct Connection::StreamedBody {
  explicit StreamedBody(HeaderParser&& head) : parser(std::move(head)) {}
  http::request_parser<http::buffer_body> parser;
  bool sendContinue = false;
};

// How a streamed reply's pieces go on the wire.
struct Connection::Framing {
  bool chunked = false;
  std::optional<std::uint64_t> length;
  std::uint64_t written = 0;
  bool broken = false;
};

Connection::Connection(Server& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
  boost::system::error_code ec;
  remote_ = stream_.socket().remote_endpoint(ec);
  // A reply's last segment must not wait for the client's delayed ACK: on a
  // kept-alive connection that costs every request 40 ms.
  stream_.socket().set_option(tcp::no_delay(true), ec);
  // Replies are first written straight away (writeResponse); Asio's own
  // operations work the same on a non-blocking socket.
  stream_.socket().non_blocking(true, ec);
}

void Connection::Start() {
  auto self = shared_from_this();
  asio::co_spawn(stream_.get_executor(), run(), [self](const std::exception_ptr&) {
    self->server_.connectionEnded(self);
  });
}

void Connection::Stop(bool force) {
  std::function<void()> feed;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    feed = feedStop_;
  }
  if (feed) feed();
  asio::post(stream_.get_executor(), [self = shared_from_this(), force] {
    if (self->hijacked_ || !(force || self->idle_)) return;
    boost::system::error_code ec;
    self->stream_.socket().close(ec);
  });
}

void Connection::setFeedStop(std::function<void()> stop) {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    feedStop_ = stop;
    now = stopping_;
  }
  if (now && stop) stop();
}

asio::awaitable<void> Connection::writeRaw(std::string text) {
  stream_.expires_after(kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(text.data(), text.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
}

asio::awaitable<bool> Connection::readWholeBody(HeaderParser& head, Request& req) {
  const ServerOptions& o = server_.Options();
  std::optional<std::uint64_t> length = contentLengthOf(head);
  if (length && *length > o.maxBodyBytes) {
    co_await writeRaw(refusalFor(http::error::body_limit));
    co_return false;
  }
  http::request_parser<http::string_body> parser(std::move(head));
  parser.body_limit(o.maxBodyBytes);  // what a chunked body may add up to
  if (!parser.is_done()) {
    if (expectsContinue(req.msg)) co_await writeRaw(std::string(kContinue));
    // A whole body must arrive within the stall limit.
    stream_.expires_after(o.bodyStallTimeout);
    auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      if (isParseError(ec)) co_await writeRaw(refusalFor(ec));
      co_return false;
    }
  }
  req.msg.body() = std::move(parser.get().body());
  co_return true;
}

asio::awaitable<Result<std::size_t>> Connection::readPiece(StreamedBody& body, std::span<char> into) {
  auto& parser = body.parser;
  if (parser.is_done()) co_return 0;
  if (body.sendContinue) {
    // Only now: a request refused before its handler reads never gets one,
    // so the client need not send the body at all.
    body.sendContinue = false;
    stream_.expires_after(kWriteTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    stream_.expires_never();
    if (ec) co_return Fail(bodyErrorText(ec));
  }
  auto& window = parser.get().body();
  std::size_t got = 0;
  while (got == 0 && !parser.is_done()) {
    window.data = into.data();
    window.size = into.size();
    // A streamed body may stall this long between pieces.
    stream_.expires_after(server_.Options().bodyStallTimeout);
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    stream_.expires_never();
    got = into.size() - window.size;
    window.data = nullptr;
    window.size = 0;
    if (ec && ec != http::error::need_buffer) co_return Fail(bodyErrorText(ec));
  }
  co_return got;
}

asio::awaitable<bool> Connection::writeResponse(Response& res, const Request& req, bool& keepAlive) {
  if (res.writeBody && !hasNoBody(res.msg.result())) co_return co_await writeStreamed(res, req, keepAlive);
  res.writeBody = nullptr;
  finishResponse(res, req, keepAlive);
  writeHead(res.msg.base(), head_);
  const std::string& body = res.msg.body();
  std::array<asio::const_buffer, 2> pieces{asio::buffer(head_), asio::buffer(body)};
  // A reply that fits the socket's buffer, nearly every one, goes out now,
  // without arming the write timer.
  boost::system::error_code ec;
  std::size_t sent = stream_.socket().write_some(pieces, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  if (sent == head_.size() + body.size()) co_return true;
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(pieces);
  rest.consume(sent);
  stream_.expires_after(kWriteTimeout);
  auto [wec, n] = co_await asio::async_write(stream_, rest, asio::as_tuple(asio::use_awaitable));
  (void)n;
  stream_.expires_never();
  co_return !wec;
}

asio::awaitable<bool> Connection::writeStreamed(Response& res, const Request& req, bool& keepAlive) {
  Framing framing;
  framing.length = declaredLength(res.msg);
  if (!framing.length) res.msg.erase(http::field::content_length);
  framing.chunked = !framing.length && req.msg.version() >= 11;
  // Without a length or chunks, only the end of the connection ends the body.
  if (!framing.length && !framing.chunked) keepAlive = false;
  res.msg.version(req.msg.version());
  res.msg.keep_alive(keepAlive);
  if (framing.chunked) res.msg.chunked(true);  // chunked(false) would drop the Content-Length

  writeHead(res.msg.base(), head_);
  stream_.expires_after(kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(head_), asio::as_tuple(asio::use_awaitable));
  (void)n;
  stream_.expires_never();
  if (ec) co_return false;
  if (req.msg.method() == http::verb::head) co_return true;

  BodyWriter writer([this, &framing](std::string_view bytes) { return writePiece(framing, bytes); });
  Result<void> done;
  try {
    done = co_await res.writeBody(writer);
  } catch (const std::exception& e) {
    done = Fail(e.what(), ErrorKind::Internal);
  }
  if (!done) {
    util::Log("servidor HTTP: {} {}: {}", std::string(req.Method()), req.path, done.error().message);
    co_return false;
  }
  if (framing.broken) co_return false;
  if (framing.length && framing.written != *framing.length) {
    util::Log("servidor HTTP: {} {}: respuesta de {} bytes de los {} anunciados", std::string(req.Method()), req.path,
              framing.written, *framing.length);
    co_return false;
  }
  if (framing.chunked) {
    stream_.expires_after(kWriteTimeout);
    auto [lec, ln] = co_await asio::async_write(stream_, asio::buffer(kLastChunk.data(), kLastChunk.size()),
                                                asio::as_tuple(asio::use_awaitable));
    (void)ln;
    stream_.expires_never();
    if (lec) co_return false;
  }
  co_return true;
}

asio::awaitable<Result<void>> Connection::writePiece(Framing& framing, std::string_view bytes) {
  if (framing.broken) co_return Fail("la conexión con el cliente ya no admite datos", ErrorKind::Unavailable);
  if (framing.length && bytes.size() > *framing.length - framing.written) {
    framing.broken = true;
    co_return Fail("la respuesta excede su Content-Length", ErrorKind::Internal);
  }
  stream_.expires_after(kWriteTimeout);
  boost::system::error_code ec;
  if (framing.chunked) {
    const std::string size = fmt::format("{:x}\r\n", bytes.size());
    const auto buffers = chunkBuffers(size, bytes);
    auto [wec, n] = co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
    (void)n;
    ec = wec;
  } else {
    auto [wec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                               asio::as_tuple(asio::use_awaitable));
    (void)n;
    ec = wec;
  }
  stream_.expires_never();
  if (ec) {
    framing.broken = true;
    co_return Fail("el cliente dejó de recibir la respuesta: " + ec.message(), ErrorKind::Unavailable);
  }
  framing.written += bytes.size();
  co_return Result<void>();
}

asio::awaitable<void> Connection::lingeringClose() {
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  idle_ = true;  // a graceful stop need not wait for this
  const auto deadline = std::chrono::steady_clock::now() + kLingerTimeout;
  std::vector<char> sink(kLingerPieceBytes);
  std::size_t drained = 0;
  while (drained < kLingerMaxBytes) {
    stream_.expires_at(deadline);
    auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    drained += n;
  }
  idle_ = false;
}

asio::awaitable<void> Connection::run() {
  const ServerOptions& o = server_.Options();
  bool first = true;
  bool unreadBody = false;
  // A fresh connection has the header limit from the moment it is accepted.
  auto headerDeadline = std::chrono::steady_clock::now() + o.headerTimeout;
  while (!server_.shuttingDown_) {
    // Wait for the first byte of the next request; a kept-alive connection
    // may wait up to the idle limit for it.
    if (buffer_.size() == 0) {
      idle_ = true;
      if (first) {
        stream_.expires_at(headerDeadline);
      } else {
        stream_.expires_after(o.idleTimeout);
      }
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunkBytes),
                                                      asio::as_tuple(asio::use_awaitable));
      idle_ = false;
      if (ec) break;
      buffer_.commit(n);
    }
    if (!first) headerDeadline = std::chrono::steady_clock::now() + o.headerTimeout;
    first = false;

    HeaderParser head;
    head.header_limit(static_cast<std::uint32_t>(o.maxHeaderBytes));
    head.body_limit(boost::none);  // each kind of route sets its own
    // The header has usually arrived whole with the first read: it is parsed
    // in place, and only a header still arriving waits on the socket.
    boost::system::error_code hec;
    while (!head.is_header_done() && buffer_.size() > 0) {
      const std::size_t used = head.put(buffer_.data(), hec);
      buffer_.consume(used);
      if (hec || used == 0) break;
    }
    if (hec == http::error::need_more) hec = {};
    if (!hec && !head.is_header_done()) {
      stream_.expires_at(headerDeadline);
      auto [rec, hn] = co_await http::async_read_header(stream_, buffer_, head, asio::as_tuple(asio::use_awaitable));
      (void)hn;
      hec = rec;
    }
    if (hec) {
      if (isParseError(hec)) co_await writeRaw(refusalFor(hec));
      break;
    }

    Request req;
    // The parser keeps its framing state apart from the fields it hands over.
    req.msg.base() = std::move(head.get().base());
    req.remote = o.remoteOf ? o.remoteOf(remote_) : remote_;
    req.stream = &stream_;
    req.takenOver = &hijacked_;
    req.buffered = &buffer_;
    // The connection outlives run(), and so every request it reads.
    req.onStop = [this](std::function<void()> stop) { setFeedStop(std::move(stop)); };
    SplitTarget(req);

    std::unique_ptr<StreamedBody> streamed;
    if (auto limit = server_.streamingLimit(req)) {
      std::optional<std::uint64_t> length = contentLengthOf(head);
      streamed = std::make_unique<StreamedBody>(std::move(head));
      streamed->sendContinue = !streamed->parser.is_done() && expectsContinue(req.msg);
      StreamedBody* body = streamed.get();
      req.body = BodyReader([this, body](std::span<char> into) { return readPiece(*body, into); }, length, *limit);
    } else {
      const bool read = co_await readWholeBody(head, req);
      if (!read) break;
    }
    stream_.expires_never();

    Response res;
    try {
      res = co_await server_.ServeHTTP(req);
    } catch (const std::exception& e) {
      util::Log("servidor HTTP: {} {}: {}", std::string(req.Method()), req.path, e.what());
      res = plainText(500, "error interno");
    }
    if (res.hijacked || hijacked_) co_return;  // the handler owned the socket and closed it
    bool keepAlive = req.msg.keep_alive() && !server_.shuttingDown_ && (!streamed || streamed->parser.is_done());
    const bool written = co_await writeResponse(res, req, keepAlive);
    if (streamed && !streamed->parser.is_done()) {
      unreadBody = written;
      break;
    }
    if (!written || !keepAlive) break;
  }
  if (unreadBody) co_await lingeringClose();
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.socket().close(ec);
}

}  // namespace korvel::portal
