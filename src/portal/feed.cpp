// The live event feed "/api/ws": a greeting with the node's status, then
// every event of the node's bus, with a ping every 25 seconds. One reader
// discards what the browser sends; only the writer closes the socket.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "portal/server.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace korvel::portal {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

using Socket = websocket::stream<beast::tcp_stream>;

// Due times are spaced by this interval, counted from the end of the greeting.
constexpr auto kPingInterval = std::chrono::seconds(25);
constexpr auto kPingDeadline = std::chrono::seconds(5);
constexpr auto kWriteDeadline = std::chrono::seconds(10);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr std::size_t kBufferBytes = 4096;
// Limit for one incoming message; a larger one fails the read and so ends the feed, although its
// content would be discarded anyway.
constexpr std::size_t kMaxIncomingBytes = 64 * 1024;

// Only the handshake is timed by Beast here. With no idle timeout a silent browser is left alone,
// and a stalled peer is noticed by the deadlines on sends and pings in writeLoop.
websocket::stream_base::timeout feedTimeouts() {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kHandshakeTimeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;  // our own pings, on our own clock
  return t;
}

// The usual browser rule: an Origin, when sent, must name this very host.
bool originMatchesHost(const Request& req) {
  // Clients other than browsers usually send no Origin, so its absence is accepted.
  if (!req.HasHeader("Origin")) return true;
  auto url = boost::urls::parse_uri(req.Header("Origin"));
  // Also refuses the Origin "null", which has no scheme and so does not parse.
  if (!url) return false;
  return util::ToLowerASCII(url->encoded_host_and_port()) == util::ToLowerASCII(req.Header("Host"));
}

std::string eventText(const std::string& type, const boost::json::value& data) {
  boost::json::object o;
  o["type"] = type;
  o["data"] = data;
  return util::WriteCompact(o);
}

// Races the write against a timer. text is taken by value so that its bytes live in this coroutine
// until the write has ended. After false the message may be half sent, so the caller must give up
// the socket.
asio::awaitable<bool> sendWithin(Socket& ws, std::string text, std::chrono::seconds limit) {
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(limit);
  ws.text(true);
  auto result = co_await (ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable)) ||
                          deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  // as_tuple turns errors into values, so || ends with the first operation to finish, even a
  // failed one. Index 0 is the write, index 1 the deadline.
  if (result.index() != 0) co_return false;
  auto [ec, n] = std::get<0>(result);
  (void)n;
  co_return !ec;
}

// True means that the ping was written in time, not that a pong came back.
asio::awaitable<bool> pingWithin(Socket& ws, std::chrono::seconds limit) {
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(limit);
  websocket::ping_data payload;
  auto result = co_await (ws.async_ping(payload, asio::as_tuple(asio::use_awaitable)) ||
                          deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() != 0) co_return false;
  auto [ec] = std::get<0>(result);
  co_return !ec;
}

// A read has to stay pending even though the data is unwanted, because Beast handles pongs and
// close frames only while reading.
asio::awaitable<void> readLoop(std::shared_ptr<Socket> ws) {
  beast::flat_buffer buffer;
  while (true) {
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    // async_read appends to the buffer, so it would grow with each message if it were not emptied.
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> writeLoop(std::shared_ptr<Socket> ws, std::shared_ptr<node::EventQueue> queue,
                                 std::string greeting) {
  bool alive = co_await sendWithin(*ws, std::move(greeting), kWriteDeadline);
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto nextPing = std::chrono::steady_clock::now() + kPingInterval;
  while (alive) {
    // The due time is absolute, so a steady flow of events cannot put the ping off: pings fall due
    // at 25, 50 and 75 seconds even with an event every second.
    ticker.expires_at(nextPing);
    auto next = co_await (queue->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          ticker.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (next.index() == 1) {
      auto [ec] = std::get<1>(next);
      if (ec) break;
      alive = co_await pingWithin(*ws, kPingDeadline);
      nextPing += kPingInterval;
      continue;
    }
    auto [ec, event] = std::get<0>(next);
    if (ec) break;  // the queue was closed: unsubscribed or shutting down
    alive = co_await sendWithin(*ws, eventText(event.Type, event.Data), kWriteDeadline);
  }
  boost::system::error_code ec;
  // Errors are ignored because the peer may be gone already. Closing also ends a read still
  // pending in readLoop.
  beast::get_lowest_layer(*ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(*ws).socket().close(ec);
}

}  // namespace

// Refusals go out as ordinary replies while the connection still owns its stream. Once the stream
// has been moved out, each return gives the hijacked response instead.
asio::awaitable<Response> Server::handleFeed(Request& req) {
  if (req.stream == nullptr || !websocket::is_upgrade(req.msg)) co_return plainText(400, "Bad Request");
  if (!originMatchesHost(req)) co_return plainText(403, "Forbidden");

  // Set before the stream is moved, so the flag already stands if a later step throws.
  if (req.takenOver) *req.takenOver = true;
  auto ws = std::make_shared<Socket>(std::move(*req.stream));
  Response taken;
  taken.hijacked = true;
  ws->set_option(feedTimeouts());
  ws->read_message_max(kMaxIncomingBytes);
  ws->write_buffer_bytes(kBufferBytes);
  // An expiry left over from the HTTP exchange would otherwise cut the long-lived feed.
  beast::get_lowest_layer(*ws).expires_never();
  auto [acceptEc] = co_await ws->async_accept(req.msg, asio::as_tuple(asio::use_awaitable));
  if (acceptEc) co_return taken;

  // Subscribing comes before the greeting is built, so an event raised in between can wait in the
  // queue instead of being missed.
  auto queue = n_.Subscribe();
  node::Node* n = &n_;
  // The stop callback holds the socket weakly, so it does not keep it alive after the feed has
  // ended.
  std::weak_ptr<Socket> weakWs = ws;
  auto executor = ws->get_executor();
  if (req.onStop)
    req.onStop([n, queue, weakWs, executor] {
      // Wakes the writer, which then closes the socket itself.
      n->Unsubscribe(queue);
      // The callback may run on another thread, while the socket may be touched only on its
      // executor. The cancel frees a send stuck on a slow client before its own deadline.
      asio::post(executor, [weakWs] {
        if (auto s = weakWs.lock()) {
          boost::system::error_code ec;
          beast::get_lowest_layer(*s).socket().cancel(ec);
        }
      });
    });

  std::string greeting = eventText("hola", n_.Info());
  // The loop that ends first cancels the other, and || waits for both before going on.
  co_await (readLoop(ws) || writeLoop(ws, queue, std::move(greeting)));
  // The stop callback may have unsubscribed this queue already, so Unsubscribe has to accept a
  // second call.
  n_.Unsubscribe(queue);
  co_return taken;
}

}  // namespace korvel::portal
