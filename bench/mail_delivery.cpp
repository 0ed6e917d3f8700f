// Mail between two real korvel processes on loopback (B started with A as
// its bootstrap peer, each owning a domain with a mailbox), each figure
// next to a baseline measured in the same run:
//  - a short text mail A -> B, from POST /api/mail/enviar on A until B's
//    live feed shows its "mail" event, beside a chat direct message A -> B
//    timed the same way (sent in turn with the mails) and a bare portal
//    round trip on A;
//  - a mail with one big PNG attachment (25 MiB), from the POST (the upload
//    to A included) until B's feed shows it and until A answers, beside the
//    same bytes over a raw loopback TCP connection, in MB/s; the same mail
//    to a second mailbox on A, which A files itself, tells A's share (the
//    upload, its checks and its store) from the transfer and B's share;
//  - what the receiver does with each message, in this process, since the
//    node does not report it: ScanAttachment on the attachment, HashFile on
//    it, and saving a store of N messages, beside a raw read of the same
//    file (and, for the save, a plain atomic write of the store's bytes).
//
//   mail_delivery [--messages N] [--gap-ms G] [--big-runs R] [--attach-mib M]
//                 [--repeats K] [--store-messages S] [--clamav]
//
// --messages text mails and chat messages each (30), --gap-ms a pause
// between them (20), --big-runs mails with the big attachment (3) of
// --attach-mib MiB (25), --repeats timings of each in-process step (5) with a
// store of --store-messages messages (1000). The nodes and the in-process
// steps run with no ClamAV (its search path is an empty folder), so the
// figures are the node's own; --clamav leaves this computer's scanner in
// place for the nodes and adds its scan to the in-process steps.
// The data directories go under TMPDIR, and every stored message is flushed
// to disk before the feed shows it, so the disk is part of the figures.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_threads.hpp"
#include "mail/clamav.hpp"
#include "mail/screening.hpp"
#include "mail/store.hpp"
#include "mesh/korvel_node.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"
#include "util/state_file.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvel::testing::Korvel;
using korvel::testing::TempDir;

constexpr auto kUpLimit = 40s;
constexpr auto kMeetLimit = 30s;
constexpr auto kRegisterLimit = 60s;
constexpr auto kNamesLimit = 30s;
constexpr auto kSeenLimit = 10s;  // for a text mail or chat message to show on B's feed
constexpr auto kBigSendLimit = std::chrono::seconds(300);
constexpr auto kBigSeenLimit = 30s;  // after A answered
constexpr int kWarmUp = 3;           // mails and chat messages sent first and not counted
constexpr int kBaselineRounds = 50;
constexpr std::size_t kChunkBytes = 1 << 20;
constexpr std::size_t kReadBytes = 262144;  // the piece HashFile reads
constexpr int kMinAttachMB = 30;            // what B takes, at least
constexpr const char* kDomainA = "tiendaana.quintra";
constexpr const char* kDomainB = "tiendabea.quintra";
constexpr const char* kPNGMagic = "\x89PNG\r\n\x1A\n";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double mbps(std::size_t bytes, double millis) {
  return millis > 0 ? static_cast<double>(bytes) / 1e6 / (millis / 1000) : 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

struct Spread {
  double median = 0, p90 = 0;
  std::size_t count = 0;
};
Spread spread(const std::vector<double>& v) { return {percentile(v, 0.5), percentile(v, 0.9), v.size()}; }
std::string show(const Spread& s) {
  return fmt::format("median {:.2f} ms, p90 {:.2f} ms (n={})", s.median, s.p90, s.count);
}
std::string ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : std::string("-"); }

// ---------------------------------------------------------------------------
// A node's live feed, read on a thread of its own: when each "mail" event
// and each chat "mensaje" first showed, by the id it carries.

class TimedFeed {
 public:
  // False (and why on stderr) when the feed does not open.
  bool Open(const Korvel& k) {
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), k.port);
    ws_.next_layer().connect(to, ec);
    const std::string token = k.token;
    ws_.set_option(
        websocket::stream_base::decorator([token](websocket::request_type& req) { req.set("X-Korvel-Token", token); }));
    if (!ec) ws_.handshake(fmt::format("127.0.0.1:{}", k.port), "/api/ws", ec);
    if (ec) {
      std::fprintf(stderr, "feed of %s: %s\n", k.alias.c_str(), ec.message().c_str());
      return false;
    }
    read();
    thread_ = std::thread([this] { ioc_.run(); });
    return true;
  }
  ~TimedFeed() {
    asio::post(ioc_, [this] {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws_).close(ec);
    });
    if (thread_.joinable()) thread_.join();
  }

  // When the event of this type ("mail" or "mensaje") about id showed;
  // waits until it has or the deadline passes.
  std::optional<Clock::time_point> Seen(const std::string& type, const std::string& id, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    const std::string key = type + " " + id;
    cv_.wait_until(lock, deadline, [&] { return seen_.contains(key); });
    auto it = seen_.find(key);
    return it == seen_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  // The id an event is about: data.id for mail, data.message.id for chat.
  static std::string idOf(const json::object& event, const std::string& type) {
    const auto* data = event.if_contains("data");
    if (!data || !data->is_object()) return "";
    const auto* holder = &data->as_object();
    if (type == "mensaje") {
      const auto* m = holder->if_contains("message");
      if (!m || !m->is_object()) return "";
      holder = &m->as_object();
    }
    const auto* id = holder->if_contains("id");
    return id && id->is_string() ? std::string(id->as_string()) : "";
  }

  void read() {
    ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      const auto now = Clock::now();
      boost::system::error_code pec;
      auto event = json::parse(beast::buffers_to_string(buffer_.data()), pec);
      buffer_.consume(buffer_.size());
      const auto* type = !pec && event.is_object() ? event.as_object().if_contains("type") : nullptr;
      if (type && type->is_string()) {
        const std::string t(type->as_string());
        const std::string id = idOf(event.as_object(), t);
        if ((t == "mail" || t == "mensaje") && !id.empty()) {
          std::lock_guard lock(mu_);
          seen_.emplace(t + " " + id, now);
          cv_.notify_all();
        }
      }
      read();
    });
  }

  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_{ioc_};
  beast::flat_buffer buffer_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> seen_;  // "<type> <id>" -> when
};

// ---------------------------------------------------------------------------
// The pair of nodes.

using Env = std::map<std::string, std::string>;

// Korvel::Start with an environment of our choosing.
bool launch(Korvel& k, const std::vector<std::string>& extra, const Env& env) {
  k.proc = std::make_unique<korvel::testing::Process>(KORVEL_EXE, k.Args(extra), env);
  const bool up = k.proc->WaitForErr("Portal y API en http://", kUpLimit) && k.proc->WaitForErr("pasarela:", 5s);
  return k.Learn() && up;
}

bool knows(const Korvel& k, const std::string& name) {
  auto r = k.Get("/api/dominios");
  const auto* known = r.status == 200 && r.body.is_object() ? r.body.as_object().if_contains("known") : nullptr;
  if (!known || !known->is_array()) return false;
  for (const auto& e : known->as_array()) {
    const auto* rec = e.is_object() ? e.as_object().if_contains("record") : nullptr;
    if (rec && rec->is_object() && rec->as_object().if_contains("name") && rec->at("name") == name.c_str()) return true;
  }
  return false;
}

struct Pair {
  Korvel a{"ana"}, b{"bea"};
  std::string fromA, toB, alsoA;  // the mailboxes' addresses; alsoA is a second one on A

  void pump() {
    a.Pump(2ms);
    b.Pump(2ms);
  }

  // Empty when both are up, own their domain and mailbox, know each other's
  // domain and B takes attachments of attachMiB; else what is missing.
  std::string Prepare(const Env& env, int attachMiB) {
    if (!launch(a, {}, env)) return "ana did not come up:\n" + a.LogTail(30);
    if (!launch(b, {"-semillas", a.DialAddr()}, env)) return "bea did not come up:\n" + b.LogTail(30);
    if (!korvel::testing::until([&] { return a.Sees(b) && b.Sees(a); }, kMeetLimit, {&a, &b}))
      return "ana and bea never met";
    const auto start = Clock::now();
    for (auto [k, domain] : {std::pair{&a, kDomainA}, std::pair{&b, kDomainB}}) {
      auto r = k->Post("/api/dominios", json::object{{"name", domain}}, kRegisterLimit);
      if (r.status != 201) return k->alias + "'s domain: " + korvel::testing::describe(r);
    }
    fmt::print("  both domains registered in {:.1f} s\n", ms(Clock::now() - start) / 1000);
    auto boxA = a.Post("/api/mail/buzones", json::object{{"local", "ana"}, {"domain", kDomainA}});
    auto boxB = b.Post("/api/mail/buzones", json::object{{"local", "bea"}, {"domain", kDomainB}});
    auto boxAlso = a.Post("/api/mail/buzones", json::object{{"local", "pedidos"}, {"domain", kDomainA}});
    if (boxA.status != 201) return "ana's mailbox: " + korvel::testing::describe(boxA);
    if (boxAlso.status != 201) return "ana's second mailbox: " + korvel::testing::describe(boxAlso);
    if (boxB.status != 201) return "bea's mailbox: " + korvel::testing::describe(boxB);
    fromA = std::string(boxA.body.at("address").as_string());
    toB = std::string(boxB.body.at("address").as_string());
    alsoA = std::string(boxAlso.body.at("address").as_string());
    if (!korvel::testing::until([&] { return knows(a, kDomainB) && knows(b, kDomainA); }, kNamesLimit, {&a, &b}))
      return "the domains never reached the other node";
    const int mb = std::max(kMinAttachMB, attachMiB + 1);
    for (auto* k : {&a, &b}) {
      auto r = k->Post("/api/mail/ajustes", json::object{{"max_attach_mb", mb}});
      if (r.status != 200) return k->alias + "'s settings: " + korvel::testing::describe(r);
    }
    return "";
  }
};

// ---------------------------------------------------------------------------
// Sending through A's portal.

struct Sent {
  std::string id;  // empty when the portal refused
  std::string status;
  Clock::time_point at;
  Clock::duration reply{};  // until the portal answered
};

Sent post(const Korvel& from, http::request<http::string_body> req, std::chrono::seconds limit) {
  Sent s;
  s.at = Clock::now();
  auto r = from.Send(std::move(req), limit);
  s.reply = Clock::now() - s.at;
  const auto* o = (r.status == 200 || r.status == 201) && r.body.is_object() ? &r.body.as_object() : nullptr;
  const auto* id = o ? o->if_contains("id") : nullptr;
  if (id && id->is_string()) {
    s.id = std::string(id->as_string());
    if (const auto* st = o->if_contains("status"); st && st->is_string()) s.status = std::string(st->as_string());
  } else {
    std::fprintf(stderr, "%s could not send: %s\n", from.alias.c_str(), korvel::testing::describe(r).c_str());
  }
  return s;
}

http::request<http::string_body> jsonRequest(const std::string& target, const json::object& body) {
  http::request<http::string_body> req(http::verb::post, target, 11);
  req.set(http::field::content_type, "application/json");
  req.body() = json::serialize(body);
  return req;
}

json::object textMail(const Pair& p, int n) {
  return {{"from", p.fromA},
          {"to", p.toB},
          {"subject", fmt::format("Pedido {}", n)},
          {"body", fmt::format("Hola, Bea:\n\nel pedido nº {} sale mañana a primera hora. Te aviso cuando llegue.\n\n"
                               "Un saludo,\nAna",
                               n)},
          {"format", "texto"}};
}

json::object chatMessage(const Korvel& to, int n) {
  return {{"to", to.id}, {"text", fmt::format("mensaje directo {} para comparar con el correo", n)}};
}

// A mail with one attachment as the panel sends it: multipart, the file in
// an "adjuntos" part.
http::request<http::string_body> attachmentMail(const Pair& p, const std::string& to, const std::string& fileName,
                                                const std::string& content, int n) {
  const std::string boundary = "----korvel-banco-" + korvel::util::NewID();
  const std::pair<const char*, std::string> fields[] = {{"from", p.fromA},
                                                        {"to", to},
                                                        {"subject", fmt::format("Fotos del pedido {}", n)},
                                                        {"body", "Te mando las fotos del pedido."},
                                                        {"format", "texto"}};
  std::string body;
  body.reserve(content.size() + 4096);
  for (const auto& [name, value] : fields)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"adjuntos\"; filename=\"" + fileName +
          "\"\r\nContent-Type: image/png\r\n\r\n";
  body += content;
  body += "\r\n--" + boundary + "--\r\n";
  http::request<http::string_body> req(http::verb::post, "/api/mail/enviar", 11);
  req.set(http::field::content_type, "multipart/form-data; boundary=" + boundary);
  req.body() = std::move(body);
  return req;
}

// Whether B's inbox lists message id with its one attachment stored whole.
bool storedOnB(const Korvel& b, const std::string& id, std::size_t bytes) {
  auto r = b.Get("/api/mail/mensajes?carpeta=entrada");
  const auto* list = r.status == 200 && r.body.is_object() ? r.body.as_object().if_contains("messages") : nullptr;
  if (!list || !list->is_array()) return false;
  for (const auto& m : list->as_array()) {
    if (!m.is_object() || m.as_object().if_contains("id") == nullptr || m.at("id") != id.c_str()) continue;
    const auto* files = m.as_object().if_contains("attachments");
    if (!files || !files->is_array() || files->as_array().size() != 1) return false;
    const auto& a = files->as_array().front();
    return a.is_object() && a.as_object().if_contains("stored") && a.at("stored") == true &&
           a.at("size") == static_cast<std::int64_t>(bytes);
  }
  return false;
}

// bytes that open as a PNG and differ with the seed.
std::string pngBytes(std::size_t bytes, unsigned seed) {
  std::string s = korvel::testing::randomBytes(bytes, seed);
  const std::string_view magic(kPNGMagic, 8);
  s.replace(0, magic.size(), magic);
  return s;
}

// ---------------------------------------------------------------------------
// Baselines.

// The cheapest portal request there is, on a new connection as each send is.
std::vector<double> portalRoundTrips(const Korvel& node, int rounds) {
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    auto r = node.Get("/api/ui/tema");
    if (r.status != 200) break;
    out.push_back(ms(Clock::now() - start));
  }
  return out;
}

// Raw TCP over loopback: the ceiling for anything on top of it, in ms.
double rawTcp(std::size_t bytes) {
  korvel::bench::Threads t(2);
  asio::ip::tcp::acceptor acceptor(t.ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  auto receiver = asio::co_spawn(
      asio::make_strand(t.ioc),
      [&]() -> asio::awaitable<void> {
        auto s = co_await acceptor.async_accept(asio::use_awaitable);
        std::vector<char> buf(kChunkBytes);
        std::size_t got = 0;
        while (got < bytes) got += co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
      },
      asio::use_future);
  const auto start = Clock::now();
  t.run([&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    co_await s.async_connect(to, asio::use_awaitable);
    std::vector<char> buf(kChunkBytes, 'x');
    for (std::size_t sent = 0; sent < bytes; sent += buf.size()) {
      auto piece = asio::buffer(buf.data(), std::min(buf.size(), bytes - sent));
      co_await asio::async_write(s, piece, asio::use_awaitable);
    }
  }());
  receiver.get();
  return ms(Clock::now() - start);
}

// Reading the whole file in the pieces HashFile uses and doing nothing with
// them, in ms.
double rawRead(const fs::path& file) {
  const auto start = Clock::now();
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(kReadBytes);
  std::size_t total = 0;
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    total += static_cast<std::size_t>(in.gcount());
  const double took = ms(Clock::now() - start);
  if (total == 0) std::fprintf(stderr, "nothing read from %s\n", file.c_str());
  return took;
}

// ---------------------------------------------------------------------------

struct Options {
  int messages = 30;
  std::chrono::milliseconds gap{20};
  int bigRuns = 3;
  int attachMiB = 25;
  int repeats = 5;
  std::size_t storeMessages = 1000;
  bool clamav = false;
};

bool textMails(Pair& p, TimedFeed& feedB, const Options& o) {
  fmt::print("== a text mail A -> B, beside a chat direct message A -> B sent in turn\n");
  std::vector<double> mailSeen, mailReply, chatSeen;
  int lost = 0, undelivered = 0;
  for (int n = 0; n < kWarmUp + o.messages; ++n) {
    const bool counted = n >= kWarmUp;
    const Sent mail = post(p.a, jsonRequest("/api/mail/enviar", textMail(p, n)), 30s);
    // A answers once B acknowledged; B's event came before its answer.
    const auto mailAt = mail.id.empty() ? std::nullopt : feedB.Seen("mail", mail.id, Clock::now() + kSeenLimit);
    if (!mail.id.empty() && mail.status != "entregado") {
      ++undelivered;
      std::fprintf(stderr, "mail %s: status \"%s\"\n", mail.id.c_str(), mail.status.c_str());
    }
    p.pump();
    const Sent chat = post(p.a, jsonRequest("/api/chat/enviar", chatMessage(p.b, n)), 10s);
    const auto chatAt = chat.id.empty() ? std::nullopt : feedB.Seen("mensaje", chat.id, Clock::now() + kSeenLimit);
    p.pump();
    std::this_thread::sleep_for(o.gap);
    if (!counted) continue;
    if (mailAt && chatAt) {
      mailSeen.push_back(ms(*mailAt - mail.at));
      mailReply.push_back(ms(mail.reply));
      chatSeen.push_back(ms(*chatAt - chat.at));
    } else {
      ++lost;
    }
  }
  const auto seen = spread(mailSeen), reply = spread(mailReply), chat = spread(chatSeen);
  const auto portal = spread(portalRoundTrips(p.a, kBaselineRounds));
  fmt::print("  mail: POST on A until B's feed shows it:   {}{}\n", show(seen),
             lost ? fmt::format(", {} pairs with a mail or chat message not seen within {} s", lost, kSeenLimit.count())
                  : std::string());
  fmt::print("  mail: POST on A until A answers:           {}  (after B's acknowledgement)\n", show(reply));
  fmt::print("  baseline chat message, POST until B's feed: {}\n", show(chat));
  fmt::print("  baseline portal round trip on A:           {}  (GET /api/ui/tema, a new connection each)\n",
             show(portal));
  fmt::print("  ratio mail / chat message: median {}, p90 {};  mail / portal round trip: median {}\n",
             ratio(seen.median, chat.median), ratio(seen.p90, chat.p90), ratio(seen.median, portal.median));
  if (undelivered) fmt::print("  {} mails were not answered as delivered\n", undelivered);
  std::fflush(stdout);
  return lost == 0 && undelivered == 0;
}

bool bigAttachment(Pair& p, TimedFeed& feedB, const Options& o) {
  const std::size_t bytes = static_cast<std::size_t>(o.attachMiB) << 20;
  fmt::print("== a mail with a {} MiB PNG attachment A -> B, beside raw loopback TCP of the same bytes\n", o.attachMiB);
  std::vector<double> seen, reply, raw, local;
  int failed = 0;
  for (int run = 0; run < o.bigRuns; ++run) {
    raw.push_back(rawTcp(bytes));
    auto toSelf = attachmentMail(p, p.alsoA, fmt::format("copia-{}.png", run), pngBytes(bytes, 2000 + run), run);
    const Sent self = post(p.a, std::move(toSelf), kBigSendLimit);
    if (self.status == "entregado") {
      local.push_back(ms(self.reply));
    } else {
      ++failed;
      std::fprintf(stderr, "run %d, to A's own mailbox: status \"%s\"\n", run + 1, self.status.c_str());
    }
    p.pump();
    auto req = attachmentMail(p, p.toB, fmt::format("fotos-{}.png", run), pngBytes(bytes, 1000 + run), run);
    const Sent s = post(p.a, std::move(req), kBigSendLimit);
    const auto at = s.id.empty() ? std::nullopt : feedB.Seen("mail", s.id, Clock::now() + kBigSeenLimit);
    p.pump();
    if (!at || s.status != "entregado") {
      ++failed;
      std::fprintf(stderr, "run %d: status \"%s\", %s on B's feed\n%s\n%s\n", run + 1, s.status.c_str(),
                   at ? "shown" : "not shown", p.a.LogTail(10).c_str(), p.b.LogTail(10).c_str());
      continue;
    }
    if (!storedOnB(p.b, s.id, bytes)) {
      ++failed;
      std::fprintf(stderr, "run %d: B's inbox does not list %s with its attachment stored whole\n", run + 1,
                   s.id.c_str());
      continue;
    }
    seen.push_back(ms(*at - s.at));
    reply.push_back(ms(s.reply));
    fmt::print(
        "  run {}: until B's feed {:.0f} ms ({:.1f} MB/s), to A itself {:.0f} ms, raw TCP {:.0f} ms ({:.1f} MB/s)\n",
        run + 1, seen.back(), mbps(bytes, seen.back()), local.empty() ? 0.0 : local.back(), raw.back(),
        mbps(bytes, raw.back()));
  }
  const double seenMs = percentile(seen, 0.5), replyMs = percentile(reply, 0.5), rawMs = percentile(raw, 0.5),
               localMs = percentile(local, 0.5);
  fmt::print("  POST on A until B's feed shows it:  {:8.0f} ms  {:8.1f} MB/s  (median of {})\n", seenMs,
             mbps(bytes, seenMs), seen.size());
  fmt::print("  POST on A until A answers:          {:8.0f} ms  {:8.1f} MB/s\n", replyMs, mbps(bytes, replyMs));
  fmt::print("  the same to a mailbox on A itself:  {:8.0f} ms  {:8.1f} MB/s  (A's share: upload, checks, store)\n",
             localMs, mbps(bytes, localMs));
  fmt::print("  so the transfer and B's share:      {:8.0f} ms  {:8.1f} MB/s\n", seenMs - localMs,
             mbps(bytes, seenMs - localMs));
  fmt::print("  baseline raw TCP over loopback:     {:8.0f} ms  {:8.1f} MB/s  (median of {})\n", rawMs,
             mbps(bytes, rawMs), raw.size());
  fmt::print("  ratio mail / raw TCP: time {}, speed {}\n", ratio(seenMs, rawMs),
             ratio(mbps(bytes, seenMs), mbps(bytes, rawMs)));
  std::fflush(stdout);
  return failed == 0;
}

// A store of `count` received messages with 2-4 KiB bodies, saved once.
bool fillStore(korvel::mail::Store& store, std::size_t count) {
  const std::int64_t now = korvel::util::UnixNow();
  auto saved = store.With([&](korvel::mail::Store::State& s) {
    for (std::size_t n = 0; n < count; ++n) {
      korvel::mail::MailMessage m;
      m.ID = korvel::util::NewID();
      m.From = fmt::format("cliente{}@mercado{}.quintra", n % 300, n % 17);
      m.To = m.Mailbox = "bea@tiendabea.quintra";
      m.Subject = fmt::format("Re: pedido nº {}", n);
      m.Body.clear();
      while (m.Body.size() < 2048 + (n * 7919) % 2048)
        m.Body += fmt::format("Línea {}: el envío saldrá mañana por la mañana; avísame si algo no encaja. ", n);
      m.Format = "texto";
      m.Folder = korvel::mail::kInbox;
      m.TS = now - static_cast<std::int64_t>(n) * 60;
      m.Status = "recibido";
      m.Signature = std::string(86, 'S') + "==";
      m.FromPeer = "12D3KooW" + std::string(44, 'P');
      s.seen[m.ID] = m.TS;
      s.msgs[m.ID] = std::move(m);
    }
    return store.SaveLocked();
  });
  if (!saved) std::fprintf(stderr, "store: %s\n", saved.error().message.c_str());
  return static_cast<bool>(saved);
}

bool receiverSteps(const Options& o) {
  const std::size_t bytes = static_cast<std::size_t>(o.attachMiB) << 20;
  fmt::print(
      "== the receiver's steps for one message, in this process: a {} MiB PNG attachment and a store of {} "
      "messages\n",
      o.attachMiB, o.storeMessages);
  TempDir dir;
  const fs::path file = dir / "fotos.png";
  {
    const std::string content = pngBytes(bytes, 7);
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  fs::create_directories(dir / "sin-clamav");
  korvel::mail::ClamAVOptions none;
  none.path = {(dir / "sin-clamav").string()};
  const korvel::mail::ClamAV noScanner(none);
  const korvel::mail::ClamAV systemScanner;
  korvel::mail::Store store(dir / "datos", korvel::mail::Store::Ownership{});
  if (!fillStore(store, o.storeMessages)) return false;
  const fs::path state = dir / "datos" / "mail" / "mail.json";
  const auto stateBytes = korvel::util::ReadFile(state);
  if (!stateBytes) return false;

  std::vector<double> read, scan, clam, hash, save, stateRead, stateWrite;
  std::string note, clamNote;
  bool ok = true;
  const bool withClam = o.clamav && !systemScanner.Available().empty();
  (void)rawRead(file);  // the file is in the page cache for every step alike
  for (int r = 0; r < o.repeats; ++r) {
    read.push_back(rawRead(file));
    auto start = Clock::now();
    const auto screened = korvel::mail::ScanAttachment("fotos.png", file, noScanner);
    scan.push_back(ms(Clock::now() - start));
    note = screened.blocked ? "bloqueado: " + screened.reason : screened.note;
    ok = ok && !screened.blocked;
    if (withClam) {
      start = Clock::now();
      const auto result = systemScanner.Scan(file);
      clam.push_back(ms(Clock::now() - start));
      clamNote = result.detection.empty() ? result.info : result.detection;
    }
    start = Clock::now();
    const auto hashed = korvel::mail::HashFile(file);
    hash.push_back(ms(Clock::now() - start));
    ok = ok && hashed && static_cast<std::size_t>(hashed->second) == bytes;
    stateRead.push_back(rawRead(state));
    start = Clock::now();
    store.Save();
    save.push_back(ms(Clock::now() - start));
    start = Clock::now();
    ok = ok && korvel::util::WriteFileAtomic(dir / "datos" / "copia.json", *stateBytes);
    stateWrite.push_back(ms(Clock::now() - start));
  }
  const double readMs = percentile(read, 0.5);
  auto row = [&](const char* what, const std::vector<double>& v, double base, const std::string& extra) {
    const double m = percentile(v, 0.5);
    fmt::print("  {:<34} {:8.2f} ms  {:8.1f} MB/s  ratio to the raw read {:>7}{}\n", what, m, mbps(bytes, m),
               ratio(m, base), extra);
  };
  fmt::print("  {:<34} {:8.2f} ms  {:8.1f} MB/s  (baseline, {} bytes read in {} KiB pieces)\n",
             "raw read of the attachment", readMs, mbps(bytes, readMs), bytes, kReadBytes / 1024);
  row("ScanAttachment, no ClamAV", scan, readMs, "  (" + note + ")");
  if (withClam) row("ClamAV of this computer", clam, readMs, "  (" + clamNote + ")");
  row("HashFile (SHA-256)", hash, readMs, "");
  const double stateReadMs = percentile(stateRead, 0.5), saveMs = percentile(save, 0.5),
               writeMs = percentile(stateWrite, 0.5);
  fmt::print(
      "  store save, {} messages ({:.2f} MiB): {:.2f} ms;  raw read of mail.json {:.2f} ms (ratio {});  "
      "plain atomic write of its bytes {:.2f} ms (ratio {})\n",
      o.storeMessages, static_cast<double>(stateBytes->size()) / (1 << 20), saveMs, stateReadMs,
      ratio(saveMs, stateReadMs), writeMs, ratio(saveMs, writeMs));
  fmt::print("  (medians of {}; the receiver hashes while it writes the attachment, the sender with HashFile)\n",
             o.repeats);
  std::fflush(stdout);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--clamav") {
      o.clamav = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const std::string value = argv[++i];
    if (flag == "--messages") o.messages = std::max(1, std::stoi(value));
    if (flag == "--gap-ms") o.gap = std::chrono::milliseconds(std::max(0, std::stoi(value)));
    if (flag == "--big-runs") o.bigRuns = std::max(0, std::stoi(value));
    if (flag == "--attach-mib") o.attachMiB = std::clamp(std::stoi(value), 1, korvel::mail::kMaxAttachMB - 1);
    if (flag == "--repeats") o.repeats = std::max(1, std::stoi(value));
    if (flag == "--store-messages") o.storeMessages = static_cast<std::size_t>(std::max(1, std::stoi(value)));
  }

  TempDir noScanner;
  const Env env = o.clamav ? Env{} : Env{{"KORVEL_CLAMAV_PATH", noScanner.path().string()}};
  fmt::print("== two korvel processes on loopback, {}\n",
             o.clamav ? "with this computer's ClamAV" : "with no ClamAV (an empty search path)");
  bool ok = true;
  {
    Pair p;
    if (auto why = p.Prepare(env, o.attachMiB); !why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
    TimedFeed feedB;
    if (!feedB.Open(p.b)) return 1;
    ok = textMails(p, feedB, o) && ok;
    if (o.bigRuns > 0) ok = bigAttachment(p, feedB, o) && ok;
  }
  ok = receiverSteps(o) && ok;
  return ok ? 0 : 1;
}
