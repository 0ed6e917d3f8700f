#include "portal/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "portal/server.hpp"
#include "util/log.hpp"

namespace korvel::portal {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kReadChunkBytes = 4096;
constexpr auto kBodyReadTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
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

}  // namespace

Connection::Connection(Server& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
  boost::system::error_code ec;
  remote_ = stream_.socket().remote_endpoint(ec);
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

asio::awaitable<void> Connection::run() {
  const ServerOptions& o = server_.Options();
  auto weak = weak_from_this();
  bool first = true;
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

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(o.maxHeaderBytes));
    parser.body_limit(o.maxBodyBytes);
    stream_.expires_at(headerDeadline);
    auto [hec, hn] = co_await http::async_read_header(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
    (void)hn;
    if (hec) {
      if (isParseError(hec)) co_await writeRaw(refusalFor(hec));
      break;
    }

    if (!parser.is_done()) {
      auto expect = parser.get().find(http::field::expect);
      if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue"))
        co_await writeRaw(std::string(kContinue));
      stream_.expires_after(kBodyReadTimeout);
      auto [bec, bn] = co_await http::async_read(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
      (void)bn;
      if (bec) {
        if (isParseError(bec)) co_await writeRaw(refusalFor(bec));
        break;
      }
    }
    stream_.expires_never();

    Request req;
    req.msg = parser.release();
    req.remote = o.remoteOf ? o.remoteOf(remote_) : remote_;
    req.stream = &stream_;
    req.takenOver = &hijacked_;
    req.onStop = [weak](std::function<void()> stop) {
      if (auto self = weak.lock()) self->setFeedStop(std::move(stop));
    };
    SplitTarget(req);

    Response res;
    try {
      res = co_await server_.ServeHTTP(req);
    } catch (const std::exception& e) {
      util::Log("servidor HTTP: {} {}: {}", std::string(req.Method()), req.path, e.what());
      res = plainText(500, "error interno");
    }
    if (res.hijacked || hijacked_) co_return;  // the handler owned the socket and closed it
    bool keepAlive = req.msg.keep_alive() && !server_.shuttingDown_;
    finishResponse(res, req, keepAlive);
    stream_.expires_after(kWriteTimeout);
    auto [wec, wn] = co_await http::async_write(stream_, res.msg, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec || !keepAlive) break;
  }
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.socket().close(ec);
}

}  // namespace korvel::portal
