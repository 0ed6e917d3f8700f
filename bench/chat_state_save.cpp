// What saving the chat state costs as the conversations grow, on states of
// 1k, 10k and 100k messages: how long storing one received message holds
// its caller (the save itself comes later, shared by every message of the
// next moments), and how long a burst of messages takes until all of it is
// on disk, next to atomically writing a file of the state's bytes once per
// message of the burst (what saving on every change would cost), measured
// in the same run.
//
//   chat_state_save [--repeats N] [--dir PATH]
//
// --repeats is how many messages are timed per size (20); --dir is where
// the data directories go (the system's temporary directory), since the
// save is flushed to disk and the disk is part of the figure.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chat/service.hpp"
#include "support/alone_context.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"
#include "util/state_file.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvel::chat::Service;

constexpr std::size_t kTextBytes = 100;
// Messages arriving together.
constexpr std::size_t kBurst = 20;
// The largest state fills every conversation to the service's own limit.
constexpr std::size_t kMessagesPerConv = korvel::chat::kMaxMessagesPerConv;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// About kTextBytes of plain text, different for each message.
std::string textOf(std::size_t n) {
  std::string t = fmt::format("mensaje {} ", n);
  while (t.size() < kTextBytes) t += "lorem ipsum ";
  t.resize(kTextBytes);
  return t;
}

// A frame as another node sends it.
json::object frameOf(std::size_t n) {
  json::object o;
  o["id"] = korvel::util::NewID();
  o["from_alias"] = fmt::format("par-{:03}", n % 1000);
  o["text"] = textOf(n);
  o["ts"] = korvel::util::UnixNow();
  return o;
}

std::vector<p2p::PeerId> makePeers(std::size_t n) {
  std::vector<p2p::PeerId> peers;
  for (std::size_t i = 0; i < n; ++i)
    peers.push_back(p2p::PeerId::FromPublicKey(p2p::crypto::PrivateKey::GenerateEd25519().Public()));
  return peers;
}

// Writes chat.json as the service saves it, with convs x perConv received
// messages, so that a large state costs one write rather than one per message.
void writeState(const fs::path& dataDir, const std::string& self, const std::vector<p2p::PeerId>& peers,
                std::size_t perConv) {
  json::object convs, unread;
  std::size_t n = 0;
  const std::int64_t now = korvel::util::UnixNow();
  for (const auto& peer : peers) {
    const std::string from = peer.ToBase58();
    json::array list;
    list.reserve(perConv);
    for (std::size_t i = 0; i < perConv; ++i, ++n) {
      korvel::chat::ChatMessage m;
      m.ID = korvel::util::NewID();
      m.From = from;
      m.FromAlias = fmt::format("par-{:03}", n % 1000);
      m.To = self;
      m.Text = textOf(n);
      m.TS = now - static_cast<std::int64_t>(perConv - i);
      m.Status = korvel::chat::kReceived;
      list.push_back(korvel::chat::ToJSON(m));
    }
    convs[from] = std::move(list);
    unread[from] = static_cast<std::int64_t>(perConv);
  }
  json::object o;
  o["convs"] = std::move(convs);
  o["unread"] = std::move(unread);
  o["groups"] = json::object();
  o["outbox"] = json::array();
  (void)korvel::util::SaveStateFile(dataDir / korvel::chat::kChatFile, o, korvel::util::JsonLayout::Compact);
}

struct Figures {
  std::size_t messages = 0;
  std::string filled;  // how the state was made, and what that took
  std::uintmax_t fileBytes = 0;
  double storeMedian = 0, storeP90 = 0;  // ms the caller waits to store one received message
  double writeMedian = 0, writeP90 = 0;  // ms for WriteFileAtomic of the same bytes
  double burstMs = 0;                    // kBurst messages until on disk, the save delay left out
  double burstBaselineMs = 0;            // kBurst atomic writes of the state's bytes
};

// Fills a fresh state to convs x perConv messages, then times repeats more
// received messages and as many atomic writes of the resulting file.
Figures measure(const fs::path& root, std::size_t convs, std::size_t perConv, bool throughService, int repeats) {
  Figures f;
  f.messages = convs * perConv;
  const fs::path dir = root / fmt::format("estado-{}", f.messages);
  fs::create_directories(dir);
  korvel::testing::Alone ctx;
  const auto peers = makePeers(convs);

  std::unique_ptr<Service> service;
  const auto fillStart = Clock::now();
  if (throughService) {
    service = Service::Open(ctx, dir);
    std::size_t n = 0;
    for (std::size_t i = 0; i < perConv; ++i)
      for (const auto& peer : peers) (void)service->Receive(peer, frameOf(n++));
    f.filled = fmt::format("{} x Receive, {:.2f} s", f.messages, ms(Clock::now() - fillStart) / 1000);
  } else {
    writeState(dir, ctx.ID().ToBase58(), peers, perConv);
    const auto written = Clock::now();
    service = Service::Open(ctx, dir);
    f.filled = fmt::format("chat.json written {:.2f} s, opened {:.2f} s", ms(written - fillStart) / 1000,
                           ms(Clock::now() - written) / 1000);
  }

  // One store first, whose file gives the bytes of the baseline; then
  // stores and plain writes in turn, so that both see the same disk load.
  const fs::path state = dir / korvel::chat::kChatFile;
  auto receive = [&](std::size_t n) {
    auto frame = frameOf(f.messages + n);
    const auto start = Clock::now();
    auto stored = service->Receive(peers[n % peers.size()], frame);
    const double took = ms(Clock::now() - start);
    if (!stored) std::fprintf(stderr, "receive: %s\n", stored.error().message.c_str());
    return took;
  };
  (void)receive(0);
  ctx.Quiesce();  // on disk
  auto bytes = korvel::util::ReadFile(state);
  if (!bytes) {
    std::fprintf(stderr, "reading %s: %s\n", state.c_str(), bytes.error().message.c_str());
    return f;
  }
  std::vector<double> store, write;
  for (int r = 1; r <= repeats; ++r) {
    store.push_back(receive(static_cast<std::size_t>(r)));
    const auto start = Clock::now();
    auto written = korvel::util::WriteFileAtomic(dir / "copia.json", *bytes);
    write.push_back(ms(Clock::now() - start));
    if (!written) std::fprintf(stderr, "write: %s\n", written.error().message.c_str());
  }
  ctx.Quiesce();
  // A burst, as a busy group gives: every message stored, then the one save
  // they share.
  const auto burstStart = Clock::now();
  for (std::size_t n = 0; n < kBurst; ++n) (void)receive(static_cast<std::size_t>(repeats) + 1 + n);
  ctx.Quiesce();
  f.burstMs = ms(Clock::now() - burstStart - korvel::chat::kSaveDelay);
  const auto baselineStart = Clock::now();
  for (std::size_t n = 0; n < kBurst; ++n) (void)korvel::util::WriteFileAtomic(dir / "copia.json", *bytes);
  f.burstBaselineMs = ms(Clock::now() - baselineStart);
  f.fileBytes = fs::file_size(state);
  f.storeMedian = percentile(store, 0.5);
  f.storeP90 = percentile(store, 0.9);
  f.writeMedian = percentile(write, 0.5);
  f.writeP90 = percentile(write, 0.9);
  service.reset();
  fs::remove_all(dir);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 20;
  fs::path root = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--repeats") repeats = std::max(1, std::stoi(argv[i + 1]));
    if (flag == "--dir") root = argv[i + 1];
  }
  root /= fmt::format("korvel-chat-save-{}", ::getpid());
  fs::create_directories(root);

  fmt::print("storing one received message, {} times per size, and a burst of {}, in {}\n", repeats, kBurst,
             root.string());
  fmt::print("baseline: util::WriteFileAtomic of the state's bytes to a file in the same folder\n");
  fmt::print("{:>9} {:>10} {:>12} {:>10} {:>14} {:>7} {:>12} {:>14} {:>7}  {}\n", "messages", "file MiB",
             "store med ms", "store p90", "write med ms", "ratio", "burst ms", "burst base ms", "ratio",
             "filled by");
  struct Size {
    std::size_t convs, perConv;
    bool throughService;
  };
  // The smallest state grows as the service grows it, one save per message.
  const Size sizes[] = {{10, 100, true}, {10, kMessagesPerConv, false}, {100, kMessagesPerConv, false}};
  for (const auto& s : sizes) {
    const Figures f = measure(root, s.convs, s.perConv, s.throughService, repeats);
    fmt::print("{:>9} {:>10.2f} {:>12.3f} {:>10.3f} {:>14.2f} {:>7.3f} {:>12.1f} {:>14.1f} {:>7.2f}  {}\n",
               f.messages, static_cast<double>(f.fileBytes) / (1024.0 * 1024.0), f.storeMedian, f.storeP90,
               f.writeMedian, f.writeMedian > 0 ? f.storeMedian / f.writeMedian : 0, f.burstMs, f.burstBaselineMs,
               f.burstBaselineMs > 0 ? f.burstMs / f.burstBaselineMs : 0, f.filled);
    std::fflush(stdout);
  }
  fmt::print("ratios: store median / one write (what a message costs its sender now); burst until on disk / a "
             "write per message (what saving on every change would cost)\n");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
