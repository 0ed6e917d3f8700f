#pragma once
// A small HTTP/1.1 server on loopback standing in for an AI provider: scripted
// answers (slow ones too, piece by piece), every request recorded, keep-alive,
// and what the client did with its connections. Runs on threads of its own,
// so tests and benchmarks can drive the client from theirs.
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvel::testing {

struct RecordedRequest {
  std::string method{}, target{};
  std::map<std::string, std::string> headers{};  // lower-case names
  std::string body{};
};

struct ScriptedAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};  // e.g. Content-Type; framing is added
  std::vector<std::string> pieces{};  // the body, sent piece by piece (chunked when more than one)
  std::chrono::milliseconds gap{0};   // pause between pieces
  bool chunked = false;
  std::vector<int> interim{};  // 1xx answers sent before this one
  // Runs before piece i is sent, on a server thread, and may block a while:
  // a test holds a piece back until its client has seen the earlier ones.
  std::function<void(std::size_t)> beforePiece{};
};

class FakeUpstream {
 public:
  using Handler = std::function<ScriptedAnswer(const RecordedRequest&)>;

  // Listens at once on 127.0.0.1 at a port the system picks.
  explicit FakeUpstream(unsigned threads = 4) : acceptor_(ioc_) {
    namespace ip = boost::asio::ip;
    const ip::tcp::endpoint at(ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen(kBacklog);
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(ioc_, acceptLoop(), boost::asio::detached);
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  ~FakeUpstream() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  unsigned short Port() const { return port_; }

  // Answers requests whose method matches ("*" for any) and whose target
  // starts with targetPrefix: the longest prefix wins, then the latest
  // registered. Anything else gets a 404.
  void On(std::string method, std::string targetPrefix, ScriptedAnswer a) {
    On(std::move(method), std::move(targetPrefix), [a = std::move(a)](const RecordedRequest&) { return a; });
  }
  void On(std::string method, std::string targetPrefix, Handler f) {
    std::lock_guard lock(mu_);
    routes_.push_back(Route{std::move(method), std::move(targetPrefix), std::move(f)});
  }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int ConnectionsAccepted() const { return accepted_.load(); }

  // Waits, at most timeout, until n requests have been recorded.
  bool WaitRequests(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return requestsChanged_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

  // True once a client closed its connection while an answer was still
  // being sent.
  bool SawClientGoAway() const { return goAway_.load(); }

 private:
  using tcp = boost::asio::ip::tcp;
  static constexpr int kBacklog = 512;
  static constexpr int kMaxConnections = 1024;
  static constexpr std::uint64_t kMaxRequestBytes = 256 << 20;

  struct Route {
    std::string method, prefix;
    Handler handler;
  };

  boost::asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) {
        if (!acceptor_.is_open()) co_return;
        continue;
      }
      accepted_++;
      if (open_.load() >= kMaxConnections) continue;  // dropped: closed on leaving scope
      auto strand = boost::asio::make_strand(ioc_);
      boost::asio::co_spawn(strand, serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(tcp::socket socket) {
    namespace http = boost::beast::http;
    struct Count {
      std::atomic<int>& n;
      explicit Count(std::atomic<int>& n) : n(n) { n++; }
      ~Count() { n--; }
    } count(open_);
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBytes);
      auto [ec, n] =
          co_await http::async_read(socket, buffer, parser, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      const auto& msg = parser.get();
      RecordedRequest request;
      request.method = std::string(msg.method_string());
      request.target = std::string(msg.target());
      for (const auto& field : msg) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        auto& value = request.headers[name];
        value += (value.empty() ? "" : ", ") + std::string(field.value());
      }
      request.body = msg.body();
      const bool keepAlive = msg.keep_alive();
      Handler handler = record(request);
      ScriptedAnswer answer = handler ? handler(request) : ScriptedAnswer{.status = 404};
      bool sent = co_await send(socket, answer, request.method == "HEAD");
      if (!sent || !keepAlive) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Records the request and picks its handler.
  Handler record(const RecordedRequest& request) {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    requestsChanged_.notify_all();
    const Route* best = nullptr;
    for (const auto& route : routes_) {
      if (route.method != "*" && route.method != request.method) continue;
      if (!request.target.starts_with(route.prefix)) continue;
      if (best == nullptr || route.prefix.size() >= best->prefix.size()) best = &route;
    }
    return best ? best->handler : Handler();
  }

  static std::string statusLine(int status) {
    auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  }

  // False when the client went away before the answer was whole.
  boost::asio::awaitable<bool> send(tcp::socket& socket, const ScriptedAnswer& a, bool headOnly) {
    const bool chunked = a.chunked || a.pieces.size() > 1;
    std::string head;
    for (int code : a.interim) head += statusLine(code) + "\r\n";
    head += statusLine(a.status);
    for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      std::size_t length = a.pieces.empty() ? 0 : a.pieces.front().size();
      head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    head += "\r\n";
    bool headSent = co_await put(socket, std::move(head));
    if (!headSent) co_return false;
    if (headOnly) co_return true;
    boost::asio::steady_timer timer(socket.get_executor());
    for (std::size_t i = 0; i < a.pieces.size(); ++i) {
      if (i > 0 && a.gap.count() > 0) {
        timer.expires_after(a.gap);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      if (a.beforePiece) a.beforePiece(i);
      const auto& piece = a.pieces[i];
      if (chunked && piece.empty()) continue;  // an empty chunk would end the body
      std::string bytes = chunked ? hex(piece.size()) + "\r\n" + piece + "\r\n" : piece;
      bool pieceSent = co_await put(socket, std::move(bytes));
      if (!pieceSent) co_return false;
    }
    if (!chunked) co_return true;
    std::string last = "0\r\n\r\n";
    bool endSent = co_await put(socket, std::move(last));
    co_return endSent;
  }

  boost::asio::awaitable<bool> put(tcp::socket& socket, std::string bytes) {
    auto [ec, n] = co_await boost::asio::async_write(socket, boost::asio::buffer(bytes),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) goAway_ = true;
    co_return !ec;
  }

  static std::string hex(std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
  }

  // State first: connection coroutines still hold references to it while
  // the io_context below destroys them.
  mutable std::mutex mu_;
  std::condition_variable requestsChanged_;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<bool> goAway_{false};
  unsigned short port_ = 0;
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

}  // namespace korvel::testing
