#pragma once
// One HTTP exchange of the portal as handlers see it: the request with its
// remote address and path values, and the response they return, whole or
// streamed. Also
// the JSON reply helpers every API handler uses and the host helpers shared
// by the front door and the access check.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "portal/stream_body.hpp"
#include "util/error.hpp"

namespace korvel::portal {

namespace http = boost::beast::http;

// Largest JSON body decode accepts.
inline constexpr std::size_t kMaxDecodeBytes = 4 << 20;

struct Request {
  // The header, and the whole body for routes that are not streaming.
  http::request<http::string_body> msg;
  // The body of a streaming route, read as the handler goes (msg.body()
  // stays empty); empty for every other route.
  BodyReader body;
  boost::asio::ip::tcp::endpoint remote;
  bool tls = false;
  std::string path;      // the target's path, as sent (not decoded)
  std::string rawQuery;  // after "?", without it
  std::map<std::string, std::string, std::less<>> params;  // {name} segments of the matched route

  // The connection, for handlers that take it over (the live feed). Null in
  // requests that were not read from a socket.
  boost::beast::tcp_stream* stream = nullptr;
  // Set by a handler right before it moves the stream away.
  bool* takenOver = nullptr;
  // Bytes the client sent past this request, already read off the socket;
  // a handler that takes the connection over owns them too.
  boost::beast::flat_buffer* buffered = nullptr;
  // A handler that keeps the connection registers here how to end it when
  // the server shuts down.
  std::function<void(std::function<void()>)> onStop;

  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string Param(std::string_view name) const;
  // First value of a query parameter, decoded; empty when absent.
  std::string Query(std::string_view name) const;
  std::string_view Method() const { return msg.method_string(); }
};

struct Response {
  http::response<http::string_body> msg;
  bool hijacked = false;  // the handler took the connection over; nothing is written
  // When set, the body instead of msg.body(): the server sends msg's header,
  // then what this writes. With a Content-Length in msg exactly that many
  // bytes go as they are; without one the body is chunked. Not called for
  // HEAD, 204 and 304.
  BodyProducer writeBody;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Fills path and rawQuery from the request target.
void SplitTarget(Request& req);

// Returns once the client has closed its end of the connection, so that a
// long answer (an upstream call, a stream) can stop working for nobody.
// Bytes the client sent ahead (a pipelined request) are left unread. Never
// returns for a request that was not read from a socket.
boost::asio::awaitable<void> ClientGone(const Request& req);

// JSON reply: indented one blank per level, HTML-sensitive characters
// escaped, followed by a line feed.
Response writeJSON(unsigned status, const boost::json::value& value);
// The error reply of every API error: {"error": message}.
Response fail(unsigned status, std::string_view message);
// A plain-text reply with a line feed after the text.
Response plainText(unsigned status, std::string_view text);

// One JSON object from the body (at most kMaxDecodeBytes). Unknown keys are
// ignored by the callers; textField matches keys without regard to case.
Result<boost::json::object> decode(const Request& req);
// The member `key`: an exact match first, else one differing only in letter
// case; null when there is none.
const boost::json::value* field(const boost::json::object& body, std::string_view key);
// The text member `key`, found as field finds it. Absent or null gives "",
// another type an error.
Result<std::string> textField(const boost::json::object& body, std::string_view key);

// Removes every panel credential before a request reaches site content.
void stripPanelCreds(Request& req);

// Adds the sandbox policy and drops cookies of a response served under the
// portal's own origin, so sites run as an opaque, cookie-less origin.
void sandboxHeaders(Response& res);

// Lower case, port removed when present, brackets trimmed, one trailing dot
// removed.
std::string hostOnly(std::string_view hostHeader);
// "localhost" or a loopback IP address.
bool isLoopbackName(std::string_view host);
// A loopback IP address (IPv4-mapped IPv6 forms included).
bool isLoopbackAddress(const boost::asio::ip::address& a);
// The request came from a loopback address.
bool isLoopback(const Request& req);
// The port part of a "host:port" address ("" when there is none).
std::string portOf(std::string_view addr);

}  // namespace korvel::portal
