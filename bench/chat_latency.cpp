// Chat latency between real korvel processes on loopback, each figure next to
// a baseline measured in the same run:
//  - a direct message A -> B, from the POST on A until B's live feed shows
//    it, beside a libp2p ping to B and a bare portal round trip on A;
//  - a message to the public square on a full mesh (a seed and the others),
//    from the POST until every other node's feed shows it, beside direct
//    messages between the same nodes.
//
//   chat_latency [--messages N] [--group-messages N] [--nodes N] [--gap-ms G]
//
// --messages direct messages (50), --group-messages square messages (20),
// --nodes the mesh's size (10), --gap-ms a pause between messages (20).
// The data directories go under TMPDIR: each stored message is flushed to
// disk before the feed shows it, so the disk is part of every figure here
// (on tmpfs the flush costs nothing).
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_threads.hpp"
#include "mesh/korvel_node.hpp"
#include "p2p/host.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvel::testing::Korvel;

constexpr auto kLaunchLimit = 120s;
constexpr auto kConvergeLimit = 180s;
constexpr auto kSeenLimit = 10s;  // for one message to show on every feed
constexpr auto kDialLimit = 10s;
constexpr int kWarmUp = 3;         // direct messages sent first and not counted
constexpr int kBaselineRounds = 50;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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

std::string show(const Spread& s) { return fmt::format("median {:.2f} ms, p90 {:.2f} ms (n={})", s.median, s.p90, s.count); }
std::string ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : std::string("-"); }

// ---------------------------------------------------------------------------
// The live feeds of several nodes, read on one thread: when each feed showed
// each chat message.

class Feeds {
 public:
  // One feed per node, in order; false (and why on stderr) when one does
  // not open.
  bool Open(const std::vector<Korvel*>& nodes) {
    for (auto* n : nodes) {
      auto feed = std::make_unique<Feed>(ioc_);
      boost::system::error_code ec;
      const asio::ip::tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), n->port);
      feed->ws.next_layer().connect(to, ec);
      const std::string token = n->token;
      feed->ws.set_option(websocket::stream_base::decorator(
          [token](websocket::request_type& req) { req.set("X-Korvel-Token", token); }));
      if (!ec) feed->ws.handshake(fmt::format("127.0.0.1:{}", n->port), "/api/ws", ec);
      if (ec) {
        std::fprintf(stderr, "feed of %s: %s\n", n->alias.c_str(), ec.message().c_str());
        return false;
      }
      feeds_.push_back(std::move(feed));
    }
    seen_.resize(feeds_.size());
    for (std::size_t i = 0; i < feeds_.size(); ++i) read(i);
    thread_ = std::thread([this] { ioc_.run(); });
    return true;
  }
  ~Feeds() {
    asio::post(ioc_, [this] {
      for (auto& f : feeds_) {
        boost::system::error_code ec;
        beast::get_lowest_layer(f->ws).close(ec);
      }
    });
    if (thread_.joinable()) thread_.join();
  }

  // When each of the given feeds showed message id: waits until all have or
  // the deadline passes (then the missing ones are empty).
  std::vector<std::optional<Clock::time_point>> SeenBy(const std::vector<std::size_t>& which, const std::string& id,
                                                       Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    auto all = [&] {
      return std::all_of(which.begin(), which.end(), [&](std::size_t i) { return seen_[i].contains(id); });
    };
    cv_.wait_until(lock, deadline, all);
    std::vector<std::optional<Clock::time_point>> out;
    for (auto i : which) {
      auto it = seen_[i].find(id);
      out.push_back(it == seen_[i].end() ? std::nullopt : std::optional(it->second));
    }
    return out;
  }

 private:
  struct Feed {
    explicit Feed(asio::io_context& ioc) : ws(ioc) {}
    websocket::stream<asio::ip::tcp::socket> ws;
    beast::flat_buffer buffer;
  };

  void read(std::size_t i) {
    feeds_[i]->ws.async_read(feeds_[i]->buffer, [this, i](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      const auto now = Clock::now();
      auto& buffer = feeds_[i]->buffer;
      boost::system::error_code pec;
      auto event = json::parse(beast::buffers_to_string(buffer.data()), pec);
      buffer.consume(buffer.size());
      if (!pec && event.is_object()) {
        const auto* type = event.as_object().if_contains("type");
        const auto* data = event.as_object().if_contains("data");
        if (type && *type == "mensaje" && data && data->is_object()) {
          const auto* m = data->as_object().if_contains("message");
          const auto* id = m && m->is_object() ? m->as_object().if_contains("id") : nullptr;
          if (id && id->is_string()) {
            std::lock_guard lock(mu_);
            seen_[i].emplace(std::string(id->as_string()), now);
            cv_.notify_all();
          }
        }
      }
      read(i);
    });
  }

  asio::io_context ioc_;
  std::vector<std::unique_ptr<Feed>> feeds_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::map<std::string, Clock::time_point>> seen_;  // [feed] id -> when
};

// ---------------------------------------------------------------------------
// Sending through a node's portal.

struct Sent {
  std::string id;  // empty when the portal refused
  Clock::time_point at;
  Clock::duration reply{};  // until the portal answered
};

Sent send(const Korvel& from, const json::object& body) {
  Sent s;
  s.at = Clock::now();
  auto r = from.Post("/api/chat/enviar", body);
  s.reply = Clock::now() - s.at;
  const auto* id = r.status == 200 && r.body.is_object() ? r.body.as_object().if_contains("id") : nullptr;
  if (id && id->is_string())
    s.id = std::string(id->as_string());
  else
    std::fprintf(stderr, "%s could not send: %s\n", from.alias.c_str(), korvel::testing::describe(r).c_str());
  return s;
}

json::object directBody(const Korvel& to, int n) {
  json::object o;
  o["to"] = to.id;
  o["text"] = fmt::format("mensaje directo {} para medir cuánto tarda en llegar", n);
  return o;
}

json::object groupBody(const std::string& group, int n) {
  json::object o;
  o["group"] = group;
  o["text"] = fmt::format("mensaje {} a la plaza para medir cuánto tarda en llegar", n);
  return o;
}

void pump(const std::vector<Korvel*>& nodes) {
  for (auto* n : nodes) n->Pump(2ms);
}

// Direct messages from nodes[i % size] to the next node, count of them after
// the warm-up: the time until the receiver's feed shows each, and until the
// sender's portal answers.
struct DirectFigures {
  std::vector<double> seen, reply;
  int lost = 0;
};
DirectFigures directRound(const std::vector<Korvel*>& nodes, Feeds& feeds, int count, int warmUp,
                          std::chrono::milliseconds gap) {
  DirectFigures f;
  for (int n = 0; n < warmUp + count; ++n) {
    const std::size_t from = static_cast<std::size_t>(n) % nodes.size();
    const std::size_t to = (from + 1) % nodes.size();
    const Sent s = send(*nodes[from], directBody(*nodes[to], n));
    if (s.id.empty()) {
      if (n >= warmUp) ++f.lost;
      continue;
    }
    const auto seen = feeds.SeenBy({to}, s.id, Clock::now() + kSeenLimit);
    if (n >= warmUp) {
      if (seen[0]) {
        f.seen.push_back(ms(*seen[0] - s.at));
        f.reply.push_back(ms(s.reply));
      } else {
        ++f.lost;
      }
    }
    pump(nodes);
    std::this_thread::sleep_for(gap);
  }
  return f;
}

// ---------------------------------------------------------------------------
// Baselines.

// libp2p pings from a host of this process to the node, in ms.
std::vector<double> pings(const Korvel& node, int rounds) {
  auto peer = p2p::PeerId::Parse(node.id);
  const std::string text = node.DialAddr().substr(0, node.DialAddr().find("/p2p/"));
  auto addr = p2p::Multiaddr::Parse(text);
  if (!peer || !addr) {
    std::fprintf(stderr, "no dialable address for %s: %s\n", node.alias.c_str(), node.DialAddr().c_str());
    return {};
  }
  korvel::bench::Threads t(1);
  p2p::HostOptions options;
  options.listenAddrs = {*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto host = p2p::Host::Create(t.ioc, std::move(options));
  if (!host) {
    std::fprintf(stderr, "host: %s\n", host.error().message.c_str());
    return {};
  }
  p2p::PeerAddrs target{*peer, {*addr}};
  auto out = t.run([](std::shared_ptr<p2p::Host> h, p2p::PeerAddrs to, int n) -> asio::awaitable<std::vector<double>> {
    std::vector<double> rtts;
    const p2p::PeerId id = to.id;
    const auto connected = co_await h->Connect(std::move(to), kDialLimit);
    if (!connected) {
      std::fprintf(stderr, "connect: %s\n", connected.error().message.c_str());
      co_return rtts;
    }
    for (int i = 0; i < n; ++i) {
      const auto rtt = co_await h->Ping(id, kDialLimit);
      if (!rtt) {
        std::fprintf(stderr, "ping: %s\n", rtt.error().message.c_str());
        break;
      }
      rtts.push_back(static_cast<double>(rtt->count()) / 1000);
    }
    co_return rtts;
  }(*host, std::move(target), rounds));
  (*host)->Close();
  std::this_thread::sleep_for(100ms);
  t.stop();
  return out;
}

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

// ---------------------------------------------------------------------------
// Nodes.

// The seeded mesh, started until every node sees every other.
class Mesh : public korvel::testing::SeededMesh {
 public:
  using SeededMesh::SeededMesh;

  // Empty when all came up and converged, else why not.
  std::string Start() {
    if (auto why = Launch(kLaunchLimit); !why.empty()) return why;
    const auto start = Clock::now();
    while (true) {
      pump(nodes);
      auto missing = korvel::testing::missingPairs(nodes);
      if (missing.complete()) {
        fmt::print("  {} nodes up and connected to each other in {:.1f} s\n", nodes.size(),
                   ms(Clock::now() - start) / 1000);
        return "";
      }
      if (Clock::now() - start > kConvergeLimit) return "no full mesh: " + missing.Summary(nodes.size());
      std::this_thread::sleep_for(1s);
    }
  }
};

// The public square's id, from the node's group list.
std::string squareOf(const Korvel& node) {
  auto r = node.Get("/api/grupos");
  const auto* groups = r.body.is_object() ? r.body.as_object().if_contains("groups") : nullptr;
  if (!groups || !groups->is_array()) return "";
  for (const auto& g : groups->as_array())
    if (g.is_object() && g.as_object().if_contains("public") && g.at("public") == true && g.at("id").is_string())
      return std::string(g.at("id").as_string());
  return "";
}

// How many peers the node's square topic lists.
std::int64_t squarePeers(const Korvel& node, const std::string& square) {
  auto r = node.Get("/api/grupos");
  const auto* groups = r.body.is_object() ? r.body.as_object().if_contains("groups") : nullptr;
  if (!groups || !groups->is_array()) return -1;
  for (const auto& g : groups->as_array())
    if (g.is_object() && g.at("id") == square.c_str() && g.at("peers").is_number()) return g.at("peers").to_number<std::int64_t>();
  return -1;
}

// ---------------------------------------------------------------------------

bool directPair(int messages, std::chrono::milliseconds gap) {
  fmt::print("== direct message A -> B, two korvel processes on loopback\n");
  Mesh pair(2);
  if (auto why = pair.Start(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return false;
  }
  Korvel& a = *pair.nodes[1];
  Korvel& b = *pair.nodes[0];
  Feeds feeds;
  if (!feeds.Open(pair.nodes)) return false;
  // Only A sends: a one-way figure, with the pair's own stream kept warm.
  const std::vector<Korvel*> order = {&a, &b};
  DirectFigures f;
  for (int n = 0; n < kWarmUp + messages; ++n) {
    if (n > 0) {
      pump(order);
      std::this_thread::sleep_for(gap);
    }
    const Sent s = send(a, directBody(b, n));
    const auto seen = s.id.empty() ? std::vector<std::optional<Clock::time_point>>{std::nullopt}
                                   : feeds.SeenBy({0}, s.id, Clock::now() + kSeenLimit);
    if (n < kWarmUp) continue;
    if (!seen[0]) {
      ++f.lost;
      continue;
    }
    f.seen.push_back(ms(*seen[0] - s.at));
    f.reply.push_back(ms(s.reply));
  }
  const auto seen = spread(f.seen), reply = spread(f.reply);
  const auto ping = spread(pings(b, kBaselineRounds));
  const auto portal = spread(portalRoundTrips(a, kBaselineRounds));
  auto row = a.Row(b.id);
  const auto* reported = row ? row->if_contains("latency_ms") : nullptr;

  fmt::print("  POST on A until B's feed shows it:    {}{}\n", show(seen),
             f.lost ? fmt::format(", {} not seen within {} s", f.lost, kSeenLimit.count()) : std::string());
  fmt::print("  POST on A until A answers (acked):    {}\n", show(reply));
  fmt::print("  baseline libp2p ping to B:            {}  (from a host in this process; A's peer list gives B's "
             "round trip as {} ms, in whole ms)\n",
             show(ping), reported ? json::serialize(*reported) : std::string("?"));
  fmt::print("  baseline portal round trip on A:      {}  (GET /api/ui/tema, a new connection each, as each POST)\n",
             show(portal));
  fmt::print("  ratio message / ping: median {}, p90 {};  message / portal round trip: median {}, p90 {}\n",
             ratio(seen.median, ping.median), ratio(seen.p90, ping.p90), ratio(seen.median, portal.median),
             ratio(seen.p90, portal.p90));
  std::fflush(stdout);
  return f.lost == 0;
}

bool squareMesh(std::size_t size, int messages, std::chrono::milliseconds gap) {
  fmt::print("== message to the public square on a full mesh of {} korvel processes\n", size);
  Mesh mesh(size);
  if (auto why = mesh.Start(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return false;
  }
  const auto& nodes = mesh.nodes;
  const std::string square = squareOf(*nodes.front());
  if (square.empty()) {
    std::fprintf(stderr, "no public square in the group list\n");
    return false;
  }
  // Everyone must know everyone's subscription; the pubsub mesh then forms
  // on the next heartbeats.
  const auto want = static_cast<std::int64_t>(size - 1);
  const bool listed = korvel::testing::until(
      [&] {
        return std::all_of(nodes.begin(), nodes.end(), [&](Korvel* n) { return squarePeers(*n, square) >= want; });
      },
      60s, nodes);
  if (!listed) std::fprintf(stderr, "not every node lists every other in the square; measuring anyway\n");
  std::this_thread::sleep_for(3s);

  Feeds feeds;
  if (!feeds.Open(nodes)) return false;

  // One warm-up message from the first node, then senders in turn.
  std::vector<double> all, each;
  int incomplete = 0;
  for (int n = -1; n < messages; ++n) {
    const std::size_t from = n < 0 ? 0 : static_cast<std::size_t>(n) % size;
    const Sent s = send(*nodes[from], groupBody(square, n));
    if (s.id.empty()) {
      if (n >= 0) ++incomplete;
      continue;
    }
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < size; ++i)
      if (i != from) others.push_back(i);
    const auto seen = feeds.SeenBy(others, s.id, Clock::now() + kSeenLimit);
    if (n >= 0) {
      double last = 0;
      bool complete = true;
      for (const auto& t : seen) {
        if (!t) {
          complete = false;
          continue;
        }
        each.push_back(ms(*t - s.at));
        last = std::max(last, ms(*t - s.at));
      }
      if (complete)
        all.push_back(last);
      else
        ++incomplete;
    }
    pump(nodes);
    std::this_thread::sleep_for(gap);
  }
  const auto direct = directRound(nodes, feeds, messages, 1, gap);
  const auto allSpread = spread(all), eachSpread = spread(each), directSpread = spread(direct.seen);
  fmt::print("  POST until all {} others' feeds show it: {}{}\n", size - 1, show(allSpread),
             incomplete ? fmt::format(", {} not everywhere within {} s", incomplete, kSeenLimit.count())
                        : std::string());
  fmt::print("  POST until one other's feed shows it:    {}\n", show(eachSpread));
  fmt::print("  baseline direct message, same mesh:      {}  (node i to node i+1){}\n", show(directSpread),
             direct.lost ? fmt::format(", {} lost", direct.lost) : std::string());
  fmt::print("  ratio square (all others) / direct: median {}, p90 {};  square (one other) / direct: median {}\n",
             ratio(allSpread.median, directSpread.median), ratio(allSpread.p90, directSpread.p90),
             ratio(eachSpread.median, directSpread.median));
  std::fflush(stdout);
  return incomplete == 0 && direct.lost == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 50, groupMessages = 20;
  std::size_t nodes = 10;
  std::chrono::milliseconds gap{20};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--messages") messages = std::max(1, std::stoi(argv[i + 1]));
    if (flag == "--group-messages") groupMessages = std::max(1, std::stoi(argv[i + 1]));
    if (flag == "--nodes") nodes = static_cast<std::size_t>(std::max(2, std::stoi(argv[i + 1])));
    if (flag == "--gap-ms") gap = std::chrono::milliseconds(std::max(0, std::stoi(argv[i + 1])));
  }
  const bool direct = directPair(messages, gap);
  const bool square = squareMesh(nodes, groupMessages, gap);
  return direct && square ? 0 : 1;
}
