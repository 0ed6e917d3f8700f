#pragma once
// HTTP/1.1 between the gateway, the mesh and a local web application: a
// request forwarded to the application's base address and its answer
// streamed back, and requests and answers carried in wire format over a
// mesh stream. Bodies of answers are streamed, never held whole; headers and
// request bodies are bounded.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "p2p/stream.hpp"
#include "portal/request.hpp"
#include "util/error.hpp"

namespace korvel::sites {

namespace http = boost::beast::http;
using HTTPRequest = http::request<http::string_body>;

inline constexpr std::size_t kMaxHTTPHeaderBytes = 64 * 1024;
// A request body carried to an application (the portal reads site request
// bodies whole up to this much).
inline constexpr std::size_t kMaxForwardedBodyBytes = 16 << 20;
inline constexpr auto kForwardTimeout = std::chrono::seconds(120);

// Removes the headers that belong to one connection (Connection and the
// headers it names, Keep-Alive, Proxy-*, TE, Trailer, Transfer-Encoding,
// Upgrade).
void RemoveHopByHop(http::fields& fields);

// Sends req to the application whose base address is `app` (http or https;
// https checks the certificate against the system's roots). Only app's
// scheme, host and port choose where the request goes: req's target must be
// origin-form ("/..."), anything else is refused, and is sent as it is. The
// caller sets Host and the forwarding headers; hop-by-hop headers are removed
// both ways. Redirects are passed back, not followed. The answer's status
// and headers are in the Response; its body is streamed by writeBody, with
// the answer's Content-Length when it had one. The whole exchange, body
// included, ends within timeout. With `resolved`, those addresses (already
// vetted by the caller) are dialled and app's host is not looked up again.
boost::asio::awaitable<Result<portal::Response>> ForwardToApp(
    boost::urls::url_view app, HTTPRequest req, std::chrono::steady_clock::duration timeout,
    std::optional<boost::asio::ip::tcp::resolver::results_type> resolved = std::nullopt);

// The addresses of host:port, looked up within timeout.
boost::asio::awaitable<Result<boost::asio::ip::tcp::resolver::results_type>> ResolveHost(
    std::string host, std::string port, std::chrono::steady_clock::duration timeout);

// Writes req in wire format (Content-Length framing) onto stream.
boost::asio::awaitable<Result<void>> WriteRequest(p2p::ByteStream& stream, HTTPRequest req);

// Reads one request off stream, starting with `buffered` (bytes already read
// past a header frame): header up to kMaxHTTPHeaderBytes, body up to
// kMaxForwardedBodyBytes.
boost::asio::awaitable<Result<HTTPRequest>> ReadRequest(p2p::ByteStream& stream, std::string buffered);

// Reads one answer's status and headers off stream (header up to
// kMaxHTTPHeaderBytes); the Response's writeBody streams the body from the
// stream, which it owns from then on, and closes it at the end.
boost::asio::awaitable<Result<portal::Response>> ReadResponse(p2p::ByteStreamPtr stream);

// Writes res onto stream in wire format: status line, headers, and the body,
// res.msg.body() or what res.writeBody writes (chunked when res has no
// Content-Length).
boost::asio::awaitable<Result<void>> WriteResponse(p2p::ByteStream& stream, portal::Response res);

}  // namespace korvel::sites
