// The node's OpenAI-compatible endpoint (POST /v1/chat/completions) on a real
// korvel process, with its "personalizado" provider pointed at a fake one in
// this process. Each figure stands next to the same request sent to the fake
// directly in the same run, both on kept-alive connections:
//  - whole completions: p50/p95 latency for one client in sequence (node and
//    direct interleaved) and for several clients at once, and the
//    milliseconds the node adds;
//  - streams: time to the answer's head and to its first event, and each
//    event's delay from the moment the fake sent it;
//  - the node's resident memory (VmRSS) before, during and after many slow
//    streams held open at once, as ratios to the level before;
//  - the connections the node opened to the provider for requests and
//    streams in sequence, for concurrent clients and for the slow streams.
//
//   ai_endpoint [--requests N] [--clients C] [--per-client R] [--streams S]
//               [--events E] [--gap-ms G] [--slow-streams M] [--hold-s H]
//               [--after-s A]
//
// --requests sequential completions each way (2000), --clients and
// --per-client the concurrent round (16 x 200 each way), --streams streams
// each way (10) of --events events (50) sent --gap-ms apart (5),
// --slow-streams streams held open at once (100) for about --hold-s seconds
// (3), and --after-s the wait before the last memory reading (3; the node
// trims its heap every 30 s, so --after-s 35 shows what goes back to the
// system).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_threads.hpp"
#include "mesh/korvel_node.hpp"
#include "util/error.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvel::Result;
using korvel::testing::Korvel;
using korvel::testing::MemoryOf;

constexpr const char* kProvider = "personalizado";
constexpr const char* kModel = "gpt-bench";
constexpr const char* kNodeKey = "sk-bench-123456789";
// The direct client's key differs, so the fake can tell whose request it is.
constexpr const char* kDirectKey = "sk-directo-987654321";

constexpr auto kCallLimit = 10s;      // one whole completion, connecting included
constexpr auto kStreamSlack = 10s;    // beyond a stream's own events x gap
constexpr auto kSettle = 1s;          // before the memory baseline
constexpr auto kSampleEvery = 200ms;  // memory readings during the slow streams
constexpr auto kSlowGap = 100ms;      // between the slow streams' events
constexpr int kWarmUp = 50;           // sequential completions each way, not counted
constexpr int kWarmUpPerClient = 5;   // per concurrent client, not counted
constexpr int kWarmUpStreams = 2;     // each way, not counted
constexpr int kMaxEvents = 10000;
constexpr int kMaxGapMs = 1000;
constexpr int kBacklog = 1024;
constexpr std::uint64_t kMaxRequestBytes = 1 << 20;
constexpr std::uint64_t kMaxStreamBytes = 64 << 20;

// The fake's whole completion; the node must pass it on byte for byte.
constexpr std::string_view kWholeAnswer =
    R"({"id":"chatcmpl-bench","object":"chat.completion","created":0,"model":"gpt-bench",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hola, esta es una respuesta de prueba."},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":8,"total_tokens":13}})";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// The fake provider.

// What a request asks of the fake: a whole answer, or a stream of events
// ("bench_events", 50 unless given) a gap apart ("bench_gap_ms", 5).
struct Shape {
  bool stream = false;
  int events = 50;
  std::chrono::milliseconds gap{5};
};

Shape shapeOf(std::string_view body) {
  Shape s;
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec || !v.is_object()) return s;
  const auto& o = v.as_object();
  if (const auto* x = o.if_contains("stream"); x && x->is_bool()) s.stream = x->as_bool();
  if (const auto* x = o.if_contains("bench_events"); x && x->is_int64())
    s.events = static_cast<int>(std::clamp<std::int64_t>(x->as_int64(), 1, kMaxEvents));
  if (const auto* x = o.if_contains("bench_gap_ms"); x && x->is_int64())
    s.gap = std::chrono::milliseconds(std::clamp<std::int64_t>(x->as_int64(), 0, kMaxGapMs));
  return s;
}

std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// One SSE event, stamped with the moment it goes out on this process's
// steady clock, which the readers share.
std::string event() {
  return fmt::format(
      "data: {{\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":\"gpt-bench\","
      "\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"palabra \"}},\"finish_reason\":null}}],"
      "\"sent_ns\":{}}}\n\n",
      nowNs());
}

// An OpenAI-compatible provider on 127.0.0.1 with one thread of its own.
// Nothing is kept per request, so thousands of them cost nothing; it notes
// only which connections carried the node's requests.
class FakeProvider {
 public:
  FakeProvider() : acceptor_(ioc_) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen(kBacklog);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakeProvider() {
    ioc_.stop();
    thread_.join();
  }
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  std::string BaseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }
  unsigned short Port() const { return port_; }

  // The connections that carried the node's requests since OpenWindow, and
  // how many of them were accepted since then.
  struct Usage {
    std::size_t used = 0, opened = 0;
  };
  void OpenWindow() {
    std::lock_guard lock(mu_);
    window_.clear();
    windowFrom_ = nextId_.load();
  }
  Usage Window() const {
    std::lock_guard lock(mu_);
    Usage u;
    u.used = window_.size();
    u.opened = static_cast<std::size_t>(
        std::count_if(window_.begin(), window_.end(), [this](std::uint64_t id) { return id >= windowFrom_; }));
    return u;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (!acceptor_.is_open()) co_return;
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(ioc_, serve(std::move(socket), nextId_++), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, std::uint64_t id) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBytes);
      auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
      const auto& req = parser.get();
      if (req[http::field::authorization] == fmt::format("Bearer {}", kNodeKey)) note(id);
      const bool keepAlive = req.keep_alive();
      bool sent = false;
      if (req.method() != http::verb::post || req.target() != "/chat/completions") {
        std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        sent = co_await put(socket, std::move(missing));
      } else if (const Shape shape = shapeOf(req.body()); shape.stream) {
        sent = co_await sendStream(socket, shape);
      } else {
        sent = co_await sendWhole(socket, keepAlive);
      }
      if (!sent || !keepAlive) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  void note(std::uint64_t id) {
    std::lock_guard lock(mu_);
    window_.insert(id);
  }

  asio::awaitable<bool> sendWhole(tcp::socket& socket, bool keepAlive) {
    std::string bytes =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}",
                    kWholeAnswer.size(), keepAlive ? "" : "Connection: close\r\n", kWholeAnswer);
    co_return co_await put(socket, std::move(bytes));
  }

  // The head, then each event as a chunk of its own, then "[DONE]".
  asio::awaitable<bool> sendStream(tcp::socket& socket, Shape shape) {
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    bool ok = co_await put(socket, std::move(head));
    asio::steady_timer timer(socket.get_executor());
    for (int i = 0; ok && i < shape.events; ++i) {
      if (i > 0) {
        timer.expires_after(shape.gap);
        auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)tec;
      }
      std::string piece = chunk(event());
      ok = co_await put(socket, std::move(piece));
    }
    if (ok) {
      std::string end = chunk("data: [DONE]\n\n") + "0\r\n\r\n";
      ok = co_await put(socket, std::move(end));
    }
    co_return ok;
  }

  static asio::awaitable<bool> put(tcp::socket& socket, std::string bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }

  // State first: connection coroutines still point at it while the
  // io_context below destroys them.
  mutable std::mutex mu_;
  std::set<std::uint64_t> window_;
  std::uint64_t windowFrom_ = 0;
  std::atomic<std::uint64_t> nextId_{0};
  unsigned short port_ = 0;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Clients, each on one kept-alive connection.

// Where a client sends its completions: the node's endpoint or the fake.
struct Path {
  std::string name;
  unsigned short port = 0;
  std::string target;
  std::string auth;   // the Authorization header
  std::string model;  // as the caller names it
};

std::string chatBody(const std::string& model, bool stream, int events, std::chrono::milliseconds gap) {
  json::object o;
  o["model"] = model;
  json::object user;
  user["role"] = "user";
  user["content"] = "Hola, ¿me cuentas algo breve?";
  o["messages"] = json::array{std::move(user)};
  o["stream"] = stream;
  if (stream) {
    o["bench_events"] = events;
    o["bench_gap_ms"] = gap.count();
  }
  return json::serialize(o);
}

// When the events of one stream arrived.
struct StreamTimes {
  double head = 0;             // ms from sending the request to the answer's head
  double firstEvent = 0;       // ms from sending the request to the first event
  std::vector<double> delays;  // per event, ms from the fake's send to its arrival here
  bool done = false;           // "[DONE]" arrived
};

class Client {
 public:
  Client(asio::any_io_executor ex, Path path) : path_(std::move(path)), stream_(std::move(ex)) {}

  int Connects() const { return connects_; }

  // One whole completion: its time in ms, request written to answer read.
  asio::awaitable<Result<double>> Complete() {
    auto ready = co_await connected();
    if (!ready) co_return std::unexpected(ready.error());
    auto req = request(false, 0, 0ms);
    stream_.expires_after(kCallLimit);
    const auto start = Clock::now();
    auto [wec, written] = co_await http::async_write(stream_, req, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec) co_return dropped("write", wec);
    http::response<http::string_body> res;
    auto [rec, read] = co_await http::async_read(stream_, buffer_, res, asio::as_tuple(asio::use_awaitable));
    (void)read;
    const auto took = Clock::now() - start;
    if (rec) co_return dropped("read", rec);
    stream_.expires_never();
    if (!res.keep_alive()) close();
    if (res.result_int() != 200)
      co_return korvel::Fail(fmt::format("{}: HTTP {}: {}", path_.name, res.result_int(), res.body().substr(0, 300)));
    if (res.body() != kWholeAnswer)
      co_return korvel::Fail(
          fmt::format("{}: the answer differs from the fake's: {}", path_.name, res.body().substr(0, 300)));
    co_return ms(took);
  }

  // One stream of events a gap apart, read as it comes.
  asio::awaitable<Result<StreamTimes>> Stream(int events, std::chrono::milliseconds gap) {
    auto ready = co_await connected();
    if (!ready) co_return std::unexpected(ready.error());
    auto req = request(true, events, gap);
    stream_.expires_after(kStreamSlack + gap * events);
    const auto start = Clock::now();
    auto [wec, written] = co_await http::async_write(stream_, req, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec) co_return dropped("write", wec);
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(kMaxStreamBytes);
    auto [hec, headRead] =
        co_await http::async_read_header(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
    (void)headRead;
    if (hec) co_return dropped("read head", hec);
    StreamTimes t;
    t.head = ms(Clock::now() - start);
    const unsigned status = parser.get().result_int();
    std::string pending;
    std::array<char, 8192> piece{};
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      const auto at = Clock::now();
      if (ec && ec != http::error::need_buffer) co_return dropped("read body", ec);
      pending.append(piece.data(), piece.size() - parser.get().body().size);
      takeEvents(pending, at, start, t);
    }
    stream_.expires_never();
    if (!parser.keep_alive()) close();
    if (status != 200)
      co_return korvel::Fail(fmt::format("{}: HTTP {}: {}", path_.name, status, pending.substr(0, 300)));
    if (!t.done || static_cast<int>(t.delays.size()) != events)
      co_return korvel::Fail(fmt::format("{}: the stream brought {} events of {}{}", path_.name, t.delays.size(),
                                         events, t.done ? "" : ", without its end"));
    co_return t;
  }

 private:
  asio::awaitable<Result<void>> connected() {
    if (stream_.socket().is_open()) co_return Result<void>{};
    const tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), path_.port);
    stream_.expires_after(kCallLimit);
    auto [ec] = co_await stream_.async_connect(to, asio::as_tuple(asio::use_awaitable));
    stream_.expires_never();
    if (ec) co_return korvel::Fail(fmt::format("{}: connect: {}", path_.name, ec.message()));
    boost::system::error_code ignored;
    stream_.socket().set_option(tcp::no_delay(true), ignored);
    buffer_.clear();
    ++connects_;
    co_return Result<void>{};
  }

  http::request<http::string_body> request(bool stream, int events, std::chrono::milliseconds gap) const {
    http::request<http::string_body> req(http::verb::post, path_.target, 11);
    req.set(http::field::host, fmt::format("127.0.0.1:{}", path_.port));
    req.set(http::field::authorization, path_.auth);
    req.set(http::field::content_type, "application/json");
    req.body() = chatBody(path_.model, stream, events, gap);
    req.prepare_payload();
    return req;
  }

  // Complete SSE events out of pending, each stamped with its arrival.
  static void takeEvents(std::string& pending, Clock::time_point at, Clock::time_point start, StreamTimes& t) {
    static constexpr std::string_view kStamp = "\"sent_ns\":";
    for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
      const std::string_view ev(pending.data(), end);
      if (ev.starts_with("data: [DONE]")) {
        t.done = true;
      } else if (auto stamp = ev.find(kStamp); stamp != std::string_view::npos) {
        std::int64_t sent = 0;
        const char* from = ev.data() + stamp + kStamp.size();
        if (std::from_chars(from, ev.data() + ev.size(), sent).ec == std::errc()) {
          if (t.delays.empty()) t.firstEvent = ms(at - start);
          const auto arrived = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
          t.delays.push_back(static_cast<double>(arrived - sent) / 1e6);
        }
      }
      pending.erase(0, end + 2);
    }
  }

  std::unexpected<korvel::Error> dropped(const char* what, const boost::system::error_code& ec) {
    close();
    return korvel::Fail(fmt::format("{}: {}: {}", path_.name, what, ec.message()));
  }
  void close() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  Path path_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  int connects_ = 0;
};

// ---------------------------------------------------------------------------
// Figures.

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

struct Spread {
  double p50 = 0, p95 = 0;
  std::size_t count = 0;
};
Spread spread(const std::vector<double>& v) { return {percentile(v, 0.5), percentile(v, 0.95), v.size()}; }
std::string show(const Spread& s) { return fmt::format("p50 {:.3f} ms, p95 {:.3f} ms (n={})", s.p50, s.p95, s.count); }
std::string ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : std::string("-"); }

// Times of one path, and what went wrong on it.
struct Figures {
  std::vector<double> times;
  int failed = 0;
  int connects = 0;
  std::string firstError;

  void Add(const Result<double>& r) {
    if (r) {
      times.push_back(*r);
    } else {
      fail(r.error());
    }
  }
  void fail(const korvel::Error& e) {
    if (failed++ == 0) firstError = e.message;
  }
  void Merge(Figures other) {
    times.insert(times.end(), other.times.begin(), other.times.end());
    if (failed == 0 && other.failed > 0) firstError = other.firstError;
    failed += other.failed;
    connects += other.connects;
  }
  // The failures, when there were any.
  std::string Trouble() const {
    std::string text;
    if (failed) text += fmt::format(", {} failed (first: {})", failed, firstError);
    return text;
  }
};

void printComparison(const Figures& node, const Figures& direct, int clients) {
  const auto n = spread(node.times), d = spread(direct.times);
  fmt::print("  through the node:   {}{}\n", show(n), node.Trouble());
  fmt::print("  fake directly:      {}{}\n", show(d), direct.Trouble());
  fmt::print(
      "  added by the node:  p50 {:+.3f} ms, p95 {:+.3f} ms (aim at p50: at most 1 ms);  "
      "ratio node / direct: p50 {}, p95 {}\n",
      n.p50 - d.p50, n.p95 - d.p95, ratio(n.p50, d.p50), ratio(n.p95, d.p95));
  // Each client should have connected once; more means a connection was
  // not kept and the comparison is less fair.
  if (node.connects > clients || direct.connects > clients)
    fmt::print("  connections opened by the clients: {} to the node, {} to the fake (expected {} each)\n",
               node.connects, direct.connects, clients);
}

// ---------------------------------------------------------------------------
// Rounds, run on the client threads.

struct PairFigures {
  Figures node, direct;
  FakeProvider::Usage usage;  // connections the node's requests came on
};

// count whole completions each way on one connection each, node and direct
// in turn; the fake's window covers the counted node requests.
asio::awaitable<PairFigures> sequentialRound(Path node, Path direct, int count, FakeProvider& fake) {
  auto ex = co_await asio::this_coro::executor;
  Client viaNode(ex, std::move(node)), straight(ex, std::move(direct));
  PairFigures f;
  for (int i = 0; i < kWarmUp + count; ++i) {
    if (i == kWarmUp) fake.OpenWindow();
    auto a = co_await viaNode.Complete();
    auto b = co_await straight.Complete();
    if (i < kWarmUp) continue;
    f.node.Add(a);
    f.direct.Add(b);
  }
  f.usage = fake.Window();
  f.node.connects = viaNode.Connects();
  f.direct.connects = straight.Connects();
  co_return f;
}

asio::awaitable<Figures> clientLoop(Path path, int count) {
  auto ex = co_await asio::this_coro::executor;
  Client c(ex, std::move(path));
  Figures f;
  for (int i = 0; i < kWarmUpPerClient + count; ++i) {
    auto r = co_await c.Complete();
    if (i >= kWarmUpPerClient) f.Add(r);
  }
  f.connects = c.Connects();
  co_return f;
}

// clients at once, count completions each; returns the figures and the
// seconds the whole round took.
std::pair<Figures, double> concurrentRound(korvel::bench::Threads& t, const Path& path, int clients, int count) {
  const auto start = Clock::now();
  std::vector<std::future<Figures>> running;
  for (int c = 0; c < clients; ++c)
    running.push_back(asio::co_spawn(asio::make_strand(t.ioc), clientLoop(path, count), asio::use_future));
  Figures all;
  for (auto& r : running) all.Merge(r.get());
  return {std::move(all), ms(Clock::now() - start) / 1000};
}

struct StreamFigures {
  std::vector<double> head, firstEvent, delays;
  Figures trouble;  // only failures are kept here
  void Add(Result<StreamTimes> r) {
    if (!r) {
      trouble.fail(r.error());
      return;
    }
    head.push_back(r->head);
    firstEvent.push_back(r->firstEvent);
    delays.insert(delays.end(), r->delays.begin(), r->delays.end());
  }
};

// count streams each way, node and direct in turn.
asio::awaitable<std::pair<StreamFigures, StreamFigures>> streamRound(Path node, Path direct, int count, int events,
                                                                     std::chrono::milliseconds gap) {
  auto ex = co_await asio::this_coro::executor;
  Client viaNode(ex, std::move(node)), straight(ex, std::move(direct));
  StreamFigures n, d;
  for (int i = 0; i < kWarmUpStreams + count; ++i) {
    auto a = co_await viaNode.Stream(events, gap);
    auto b = co_await straight.Stream(events, gap);
    if (i < kWarmUpStreams) continue;
    n.Add(std::move(a));
    d.Add(std::move(b));
  }
  co_return std::pair<StreamFigures, StreamFigures>(std::move(n), std::move(d));
}

asio::awaitable<Result<StreamTimes>> oneStream(Path path, int events, std::chrono::milliseconds gap) {
  auto ex = co_await asio::this_coro::executor;
  Client c(ex, std::move(path));
  co_return co_await c.Stream(events, gap);
}

// ---------------------------------------------------------------------------
// The parts.

bool wholeCompletions(korvel::bench::Threads& t, FakeProvider& fake, const Path& node, const Path& direct, int requests,
                      int clients, int perClient, std::vector<std::string>& reuse) {
  fmt::print("== whole completions, one client in sequence: {} each way, node and direct in turn\n", requests);
  auto seq = t.run(sequentialRound(node, direct, requests, fake));
  printComparison(seq.node, seq.direct, 1);
  reuse.push_back(
      fmt::format("{} sequential requests: carried by {} connection(s), {} opened meanwhile (expected "
                  "about 1, kept from the warm-up)",
                  requests, seq.usage.used, seq.usage.opened));
  std::fflush(stdout);

  fmt::print("== whole completions, {} clients at once x {} each, each way in its own round\n", clients, perClient);
  auto [direct2, directSeconds] = concurrentRound(t, direct, clients, perClient);
  fake.OpenWindow();
  auto [node2, nodeSeconds] = concurrentRound(t, node, clients, perClient);
  const auto usage = fake.Window();
  printComparison(node2, direct2, clients);
  const double total = static_cast<double>(clients) * perClient;
  fmt::print("  throughput: {:.0f} completions/s through the node, {:.0f}/s directly -> ratio {}\n",
             total / nodeSeconds, total / directSeconds, ratio(total / nodeSeconds, total / directSeconds));
  reuse.push_back(
      fmt::format("{} concurrent clients: carried by {} connections, {} opened meanwhile (expected about "
                  "{})",
                  clients, usage.used, usage.opened, clients));
  std::fflush(stdout);
  return seq.node.failed + seq.direct.failed + node2.failed + direct2.failed == 0;
}

bool streams(korvel::bench::Threads& t, FakeProvider& fake, const Path& node, const Path& direct, int count, int events,
             std::chrono::milliseconds gap, std::vector<std::string>& reuse) {
  fmt::print("== streams: {} each way, node and direct in turn, {} events {} ms apart\n", count, events, gap.count());
  fake.OpenWindow();
  auto [n, d] = t.run(streamRound(node, direct, count, events, gap));
  const auto usage = fake.Window();
  reuse.push_back(
      fmt::format("{} sequential streams: carried by {} connection(s), {} opened meanwhile (expected "
                  "about 1)",
                  count + kWarmUpStreams, usage.used, usage.opened));
  auto line = [](const char* what, const std::vector<double>& viaNode, const std::vector<double>& straight) {
    const auto a = spread(viaNode), b = spread(straight);
    fmt::print("  {}\n    through the node: {}\n    fake directly:    {}\n    added: p50 {:+.3f} ms, p95 {:+.3f} ms\n",
               what, show(a), show(b), a.p50 - b.p50, a.p95 - b.p95);
  };
  line("time to the answer's head:", n.head, d.head);
  line("time to the first event:", n.firstEvent, d.firstEvent);
  line("each event, from the fake's send to its arrival:", n.delays, d.delays);
  if (n.trouble.failed) fmt::print("  through the node{}\n", n.trouble.Trouble());
  if (d.trouble.failed) fmt::print("  fake directly{}\n", d.trouble.Trouble());
  std::fflush(stdout);
  return n.trouble.failed + d.trouble.failed == 0;
}

double mib(std::int64_t kib) { return static_cast<double>(kib) / 1024; }

bool slowStreams(korvel::bench::Threads& t, FakeProvider& fake, const Korvel& k, const Path& node, int count,
                 std::chrono::seconds hold, std::chrono::seconds after, std::int64_t startRss,
                 std::vector<std::string>& reuse) {
  const pid_t pid = k.proc->pid();
  const int events = std::max<int>(1, static_cast<int>(hold / kSlowGap));
  fmt::print("== node memory (VmRSS) around {} streams at once, each {} events {} ms apart\n", count, events,
             kSlowGap.count());
  std::this_thread::sleep_for(kSettle);
  const auto before = MemoryOf(pid);
  fake.OpenWindow();
  std::vector<std::future<Result<StreamTimes>>> running;
  for (int i = 0; i < count; ++i)
    running.push_back(asio::co_spawn(asio::make_strand(t.ioc), oneStream(node, events, kSlowGap), asio::use_future));
  std::int64_t peak = 0;
  std::int64_t atHalf = -1;
  const auto start = Clock::now();
  const auto deadline = start + kSlowGap * events + kStreamSlack + 5s;
  auto allDone = [&] {
    return std::all_of(running.begin(), running.end(),
                       [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
  };
  while (!allDone() && Clock::now() < deadline) {
    const auto m = MemoryOf(pid);
    peak = std::max(peak, m.rssKiB);
    if (atHalf < 0 && Clock::now() - start >= hold / 2) atHalf = m.rssKiB;
    std::this_thread::sleep_for(kSampleEvery);
  }
  const auto usage = fake.Window();
  if (atHalf < 0) atHalf = peak;  // every stream ended before halfway
  Figures trouble;
  int complete = 0;
  for (auto& f : running) {
    auto r = f.get();  // each stream ends by its own time limit
    if (r)
      ++complete;
    else
      trouble.fail(r.error());
  }
  std::this_thread::sleep_for(after);
  const auto later = MemoryOf(pid);

  const double base = static_cast<double>(before.rssKiB);
  fmt::print("  right after start-up:          {:.1f} MiB\n", mib(startRss));
  fmt::print("  baseline, before the streams:  {:.1f} MiB\n", mib(before.rssKiB));
  fmt::print("  during, halfway:               {:.1f} MiB -> ratio {}\n", mib(atHalf),
             ratio(static_cast<double>(atHalf), base));
  fmt::print("  during, peak of readings every {} ms: {:.1f} MiB -> ratio {}  ({:+.1f} KiB per stream)\n",
             kSampleEvery.count(), mib(peak), ratio(static_cast<double>(peak), base),
             (static_cast<double>(peak) - base) / count);
  fmt::print("  {} s after they ended:          {:.1f} MiB -> ratio {}\n", after.count(), mib(later.rssKiB),
             ratio(static_cast<double>(later.rssKiB), base));
  fmt::print("  streams complete: {} of {}{}\n", complete, count, trouble.Trouble());
  reuse.push_back(
      fmt::format("{} concurrent streams: carried by {} connections, {} opened meanwhile (expected about "
                  "{})",
                  count, usage.used, usage.opened, count));
  std::fflush(stdout);
  return complete == count;
}

// Reads the node's log on a thread of its own, so its pipe never fills.
class LogReader {
 public:
  explicit LogReader(Korvel& k)
      : thread_([this, &k] {
          while (!stop_) k.Pump(50ms);
        }) {}
  ~LogReader() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int flag(const std::string& value, int low, int high) { return std::clamp(std::stoi(value), low, high); }

}  // namespace

int main(int argc, char** argv) {
  int requests = 2000, clients = 16, perClient = 200, streamCount = 10, events = 50, gapMs = 5, slow = 100;
  int holdS = 3, afterS = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--requests") requests = flag(value, 1, 100000);
    if (name == "--clients") clients = flag(value, 1, 256);
    if (name == "--per-client") perClient = flag(value, 1, 10000);
    if (name == "--streams") streamCount = flag(value, 1, 1000);
    if (name == "--events") events = flag(value, 1, kMaxEvents);
    if (name == "--gap-ms") gapMs = flag(value, 0, kMaxGapMs);
    if (name == "--slow-streams") slow = flag(value, 1, 1000);
    if (name == "--hold-s") holdS = flag(value, 1, 60);
    if (name == "--after-s") afterS = flag(value, 0, 60);
  }

  FakeProvider fake;
  Korvel k("ia-banco");
  if (!k.Start()) {
    std::fprintf(stderr, "the node did not come up:\n%s\n", k.LogTail(30).c_str());
    return 1;
  }
  const std::int64_t startRss = MemoryOf(k.proc->pid()).rssKiB;
  json::object conf;
  conf["enabled"] = true;
  conf["base_url"] = fake.BaseURL();
  conf["api_key"] = kNodeKey;
  if (auto r = k.Post(std::string("/api/ia/proveedores/") + kProvider, conf); r.status != 200) {
    std::fprintf(stderr, "configuring the provider: %s\n", korvel::testing::describe(r).c_str());
    return 1;
  }
  const Path node{"node", k.port, "/v1/chat/completions", "Bearer " + k.token, std::string(kProvider) + "/" + kModel};
  const Path direct{"fake", fake.Port(), "/chat/completions", std::string("Bearer ") + kDirectKey, kModel};

  bool ok = true;
  {
    LogReader log(k);
    korvel::bench::Threads t(1);
    std::vector<std::string> reuse;
    ok = wholeCompletions(t, fake, node, direct, requests, clients, perClient, reuse) && ok;
    ok = streams(t, fake, node, direct, streamCount, events, std::chrono::milliseconds(gapMs), reuse) && ok;
    ok = slowStreams(t, fake, k, node, slow, std::chrono::seconds(holdS), std::chrono::seconds(afterS), startRss,
                     reuse) &&
         ok;
    fmt::print("== connections the node opened to the provider, as the fake accepted them\n");
    for (const auto& line : reuse) fmt::print("  {}\n", line);
    std::fflush(stdout);
    t.stop();
  }
  if (!ok) std::fprintf(stderr, "some requests failed; the node's log ends with:\n%s\n", k.LogTail(20).c_str());
  return ok ? 0 : 1;
}
