#pragma once
// Outbound HTTP(S) for the AI providers, on libcurl's multi interface driven
// by one thread of its own: every request shares its connection cache, so
// calls to the same provider reuse their connections. Coroutines wait for
// answers without holding an I/O thread, and a caller that goes away (its
// coroutine cancelled, its stream dropped) ends the transfer.
//
// What keeps provider keys where they belong: only http and https, no
// user-info in URLs, redirects never followed, TLS always verified.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace korvel::ai {

inline constexpr auto kHTTPTimeout = std::chrono::seconds(180);
inline constexpr std::size_t kMaxAnswerBytes = 32 << 20;
inline constexpr const char* kAnswerTooLarge = "respuesta del proveedor demasiado grande";

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole exchange, connecting and reading the body included.
  std::chrono::milliseconds timeout = kHTTPTimeout;
  // A longer answer body fails the request with kAnswerTooLarge.
  std::size_t maxBody = kMaxAnswerBytes;
};

struct HTTPResponse {
  long status = 0;
  std::string contentType;  // empty when the server sent none
  std::string body;
};

// A URL we may send a request (and a key) to: http or https, a host, no
// user-info. The message says what is wrong.
Result<void> CheckURL(const std::string& url);

// An answer read as it arrives. Dropping it ends the transfer.
class HTTPStream {
 public:
  virtual ~HTTPStream() = default;
  virtual long Status() const = 0;
  virtual const std::string& ContentType() const = 0;
  // The next piece of the body as the server sent it (at most maxPiece
  // bytes); empty at the end. Fails on a transport error, a time-out, or a
  // body longer than the request's maxBody.
  virtual boost::asio::awaitable<Result<std::string>> Read(std::size_t maxPiece = 4096) = 0;
};

class HTTPClient {
 public:
  HTTPClient();
  ~HTTPClient();  // ends every transfer and joins the thread
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // The whole answer. Transport failures (refused, time-out, TLS) and a URL
  // that CheckURL refuses fail with a message fit to show.
  boost::asio::awaitable<Result<HTTPResponse>> Fetch(HTTPRequest req);
  // The answer's status and headers; its body is read from the stream.
  boost::asio::awaitable<Result<std::unique_ptr<HTTPStream>>> Open(HTTPRequest req);

  // Connections opened so far (for the benchmark of connection reuse).
  long ConnectionsOpened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::ai
