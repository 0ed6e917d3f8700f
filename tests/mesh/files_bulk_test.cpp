// Big files between real korvel executables on loopback: a node killed in
// the middle of writing a blob (downloading or receiving an upload) comes
// back with a clean store, gigabytes go up and down without the node's
// memory growing, and a provider that stalls mid-blob is given up for one
// that delivers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mesh/feed_watch.hpp"
#include "mesh/korvel_node.hpp"
#include "mesh/raw_peer.hpp"
#include "util/encoding.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using korvel::testing::describe;
using korvel::testing::FeedWatch;
using korvel::testing::Korvel;
using korvel::testing::MemoryOf;
using korvel::testing::ProcessMemory;
using korvel::testing::RawPeer;
using korvel::testing::Reply;
using korvel::testing::until;

constexpr const char* kBlobProtocol = "/korvel/bloque/1.0.0";
constexpr const char* kBoundary = "----frontera-masiva";
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::size_t kBlockBytes = kMiB;
// What the node may add to its peak resident memory while a transfer runs:
// far below any size that would mean a blob is being held.
constexpr std::int64_t kMemoryAllowanceKiB = 64 * 1024;
// How often (in blocks of the transfer) the node's memory is sampled.
constexpr std::uint64_t kSampleEveryBlocks = 64;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    return util::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Cheap deterministic content in 1 MiB blocks: one random block, stamped
// with its index each time, so no two blocks are alike and a lost, doubled
// or reordered block changes the hash.
class Pattern {
 public:
  explicit Pattern(unsigned seed) : block_(kBlockBytes, '\0') {
    std::mt19937_64 gen(seed);
    for (std::size_t at = 0; at < block_.size(); at += sizeof(std::uint64_t)) {
      const std::uint64_t word = gen();
      std::memcpy(block_.data() + at, &word, sizeof word);
    }
  }
  // Valid until the next call.
  std::string_view Block(std::uint64_t index) {
    std::memcpy(block_.data(), &index, sizeof index);
    return block_;
  }

 private:
  std::string block_;
};

// ---------------------------------------------------------------------------
// The node's memory and data directory.

// Tracks a transfer's effect on the node's memory.
struct MemoryWatch {
  explicit MemoryWatch(pid_t pid) : pid(pid), before(MemoryOf(pid)), peakRssKiB(before.rssKiB) {}
  void Sample() { peakRssKiB = std::max(peakRssKiB, MemoryOf(pid).rssKiB); }
  void Finish() {
    after = MemoryOf(pid);
    peakRssKiB = std::max(peakRssKiB, after.rssKiB);
  }
  std::int64_t HwmGrowthKiB() const { return after.hwmKiB - before.hwmKiB; }
  std::int64_t RssGrowthKiB() const { return peakRssKiB - before.rssKiB; }

  pid_t pid;
  ProcessMemory before, after;
  std::int64_t peakRssKiB;
};

fs::path tmpDir(const Korvel& k) { return k.dir.path() / "bloques" / "tmp"; }

// The temporary files of blobs being written.
std::vector<fs::path> tmpFiles(const Korvel& k) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(tmpDir(k), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("in-")) out.push_back(it->path());
  return out;
}

// The size of the one blob being written, if there is one.
std::optional<std::uintmax_t> writingSize(const Korvel& k) {
  auto files = tmpFiles(k);
  if (files.size() != 1) return std::nullopt;
  std::error_code ec;
  auto size = fs::file_size(files[0], ec);
  if (ec) return std::nullopt;
  return size;
}

// Every file in the store outside tmp/: the blobs.
std::vector<fs::path> blobFiles(const Korvel& k) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path root = k.dir.path() / "bloques";
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() == tmpDir(k)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.push_back(it->path());
  }
  return out;
}

// A blob of size bytes of Pattern(seed) in k's store and index, put there
// before the node starts; its hash.
std::string seedBlob(const Korvel& k, const std::string& name, std::uint64_t size, unsigned seed) {
  const fs::path root = k.dir.path() / "bloques";
  fs::create_directories(root);
  const fs::path partial = root / "sembrando";
  Sha256 hasher;
  {
    std::ofstream out(partial, std::ios::binary);
    Pattern pattern(seed);
    for (std::uint64_t i = 0; i < size / kBlockBytes; ++i) {
      auto block = pattern.Block(i);
      hasher.Update(block);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out) return "";
  }
  const std::string hash = hasher.Hex();
  const fs::path folder = root / hash.substr(0, 2);
  fs::create_directories(folder);
  fs::permissions(root, fs::perms::owner_all);
  fs::permissions(folder, fs::perms::owner_all);
  fs::permissions(partial, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(partial, folder / hash);

  json::object entry;
  entry["hash"] = hash;
  entry["name"] = name;
  entry["size"] = size;
  entry["mime"] = "application/octet-stream";
  entry["added"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  entry["shared"] = true;
  json::object index;
  index[hash] = std::move(entry);
  json::object file;
  file["index"] = std::move(index);
  std::ofstream(k.dir.path() / "archivos.json") << json::serialize(file);
  fs::permissions(k.dir.path() / "archivos.json", fs::perms::owner_read | fs::perms::owner_write);
  return hash;
}

// ---------------------------------------------------------------------------
// HTTP over a plain socket, for bodies too big for the shared client: every
// send and receive is bounded by the socket's own time-outs.

struct Head {
  unsigned status = 0;  // 0: no answer
  std::optional<std::uint64_t> contentLength;
  std::string rest;  // body bytes read along with the head
};

class RawHttp {
 public:
  RawHttp() = default;
  ~RawHttp() { Close(); }
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  bool Connect(unsigned short port, std::chrono::seconds limit) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    Limit(limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
  // Each later send or receive gives up after limit without progress.
  void Limit(std::chrono::seconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count());
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Some bytes; 0 at the end, on an error or on time-out.
  std::size_t Receive(char* into, std::size_t size) {
    while (true) {
      ssize_t n = ::recv(fd_, into, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
  }
  Head ReadHead() {
    Head head;
    std::string text;
    char piece[65536];
    std::size_t end;
    while ((end = text.find("\r\n\r\n")) == std::string::npos) {
      if (text.size() > 65536) return head;
      const std::size_t n = Receive(piece, sizeof piece);
      if (n == 0) return head;
      text.append(piece, n);
    }
    head.rest = text.substr(end + 4);
    text.resize(end + 2);
    if (!text.starts_with("HTTP/1.1 ") || text.size() < 12) return head;
    head.status = static_cast<unsigned>(std::atoi(text.c_str() + 9));
    std::string lower = text;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      head.contentLength = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    return head;
  }
  // A whole small body after its head.
  std::string ReadBody(Head& head) {
    std::string body = std::move(head.rest);
    char piece[65536];
    while (!head.contentLength || body.size() < *head.contentLength) {
      const std::size_t n = Receive(piece, sizeof piece);
      if (n == 0) break;
      body.append(piece, n);
    }
    return body;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string requestHead(const Korvel& k, const std::string& method, const std::string& target,
                        const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(k.port) +
         "\r\nX-Korvel-Token: " + k.token + "\r\nConnection: close\r\n" + extra + "\r\n";
}

// A multipart body holding one file part of size bytes, sent as its opening,
// the content and its closing.
struct MultipartFrame {
  std::string opening, closing;
  std::string Head(const Korvel& k, std::uint64_t size) const {
    const std::uint64_t length = opening.size() + size + closing.size();
    return requestHead(k, "POST", "/api/archivos",
                       std::string("Content-Type: multipart/form-data; boundary=") + kBoundary +
                           "\r\nContent-Length: " + std::to_string(length) + "\r\n");
  }
};

MultipartFrame fileFrame(const std::string& name) {
  return {std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"archivo\"; filename=\"" + name +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n",
          std::string("\r\n--") + kBoundary + "--\r\n"};
}

struct Streamed {
  unsigned status = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string start;  // the first bytes, to show an error body
};

// GETs target and hashes the body as it arrives, calling every() after each
// kSampleEveryBlocks MiB.
Streamed streamGet(const Korvel& k, const std::string& target, const std::function<void()>& every = {}) {
  Streamed out;
  RawHttp conn;
  if (!conn.Connect(k.port, 30s) || !conn.Send(requestHead(k, "GET", target))) return out;
  Head head = conn.ReadHead();
  out.status = head.status;
  Sha256 hasher;
  std::string piece(256 * 1024, '\0');
  std::string_view got = head.rest;
  std::uint64_t nextSample = kSampleEveryBlocks * kBlockBytes;
  while (true) {
    hasher.Update(got);
    if (out.start.size() < 300) out.start += got.substr(0, 300 - out.start.size());
    out.bytes += got.size();
    if (every && out.bytes >= nextSample) {
      every();
      nextSample += kSampleEveryBlocks * kBlockBytes;
    }
    if (head.contentLength && out.bytes >= *head.contentLength) break;
    const std::size_t n = conn.Receive(piece.data(), piece.size());
    if (n == 0) break;
    got = std::string_view(piece.data(), n);
  }
  out.sha256 = hasher.Hex();
  return out;
}

json::object download(const std::string& hash, const std::string& name, const std::string& peer) {
  json::object o;
  o["hash"] = hash;
  o["name"] = name;
  o["peer"] = peer;
  return o;
}

class FilesBulkTest : public ::testing::Test {
 protected:
  bool Connect(Korvel& from, const Korvel& to) {
    json::object o;
    o["addr"] = to.DialAddr();
    return from.Post("/api/pares/conectar", o, 30s).status == 200;
  }
  // kill -9, as a power cut or the OOM killer would.
  static void Kill(Korvel& k) {
    k.proc->Signal(SIGKILL);
    (void)k.proc->Wait(std::chrono::seconds(10));
  }
  // What a restarted node must show after a write was cut: no temporary
  // file, no blob, no index entry.
  static void ExpectCleanStore(const Korvel& k) {
    EXPECT_TRUE(tmpFiles(k).empty()) << "temporary files survive the restart";
    auto blobs = blobFiles(k);
    EXPECT_TRUE(blobs.empty()) << "a cut write left a blob: " << blobs.front();
    auto listed = k.Get("/api/archivos");
    ASSERT_EQ(listed.status, 200u) << describe(listed);
    EXPECT_TRUE(listed.body.at("files").as_array().empty()) << listed.text;
  }

  Korvel ana{"ana"}, carla{"carla"};
};

TEST_F(FilesBulkTest, AKillDuringADownloadLeavesNothingAndTheDownloadCompletesAfterRestart) {
  constexpr std::uint64_t kBlobBytes = 512 * kMiB;
  const std::string hash = seedBlob(ana, "grande.bin", kBlobBytes, 1);
  ASSERT_FALSE(hash.empty());
  ASSERT_TRUE(ana.Start()) << ana.Log();
  ASSERT_TRUE(carla.Start()) << carla.Log();
  ASSERT_TRUE(Connect(carla, ana)) << carla.Log();

  Reply cut;
  std::atomic<bool> answered{false};
  std::thread asking(
      [&cut, &answered, port = carla.port, token = carla.token, body = json::serialize(download(hash, "", ana.id))] {
        cut = testing::httpCall(port, token, http::verb::post, "/api/archivos/descargar", body, 120s);
        answered = true;
      });
  // The blob is on its way once its temporary file grows.
  std::optional<std::uintmax_t> first, later;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    auto size = writingSize(carla);
    if (size && *size > 0 && *size < kBlobBytes) {
      if (!first) {
        first = size;
      } else if (*size > *first) {
        later = size;
        break;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  Kill(carla);
  asking.join();
  ASSERT_TRUE(later) << "no growing temporary file seen; the download answered " << describe(cut);
  EXPECT_EQ(cut.status, 0u) << "the download ended before the kill: " << describe(cut);
  EXPECT_FALSE(tmpFiles(carla).empty()) << "the kill left no partial file, so the restart proves nothing";
  RecordProperty("killed_at_kib", static_cast<int>(*later / 1024));

  ASSERT_TRUE(carla.Start()) << carla.Log();
  ExpectCleanStore(carla);
  EXPECT_EQ(carla.Get("/api/archivos/" + hash).status, 404u);

  ASSERT_TRUE(Connect(carla, ana)) << carla.Log();
  std::optional<FeedWatch> feed;
  feed.emplace(carla);
  auto got = carla.Post("/api/archivos/descargar", download(hash, "grande.bin", ana.id), 120s);
  ASSERT_EQ(got.status, 200u) << describe(got) << carla.LogTail(20);
  EXPECT_EQ(got.body.at("size").to_number<std::uint64_t>(), kBlobBytes);
  // The owner saw it coming: bytes received out of the total, on the feed.
  auto progress = feed->Of("descarga");
  feed.reset();
  ASSERT_FALSE(progress.empty()) << "no progress on the live feed";
  for (const auto& p : progress) {
    EXPECT_EQ(p.at("hash"), hash.c_str());
    EXPECT_EQ(p.at("total").to_number<std::uint64_t>(), kBlobBytes);
    EXPECT_GT(p.at("recibido").to_number<std::uint64_t>(), 0u);
    EXPECT_LE(p.at("recibido").to_number<std::uint64_t>(), kBlobBytes);
    EXPECT_EQ(p.at("par"), ana.id.c_str());
  }
  auto whole = streamGet(carla, "/api/archivos/" + hash);
  EXPECT_EQ(whole.status, 200u) << whole.start;
  EXPECT_EQ(whole.bytes, kBlobBytes);
  EXPECT_EQ(whole.sha256, hash);
  EXPECT_TRUE(tmpFiles(carla).empty());
}

TEST_F(FilesBulkTest, AKillDuringAnUploadLeavesNothingAfterRestart) {
  constexpr std::uint64_t kDeclaredBytes = kGiB;
  constexpr std::uint64_t kSentBytes = 100 * kMiB;
  ASSERT_TRUE(ana.Start()) << ana.Log();

  const MultipartFrame frame = fileFrame("cortado.bin");
  RawHttp conn;
  ASSERT_TRUE(conn.Connect(ana.port, 30s));
  ASSERT_TRUE(conn.Send(frame.Head(ana, kDeclaredBytes) + frame.opening));
  Pattern pattern(2);
  for (std::uint64_t i = 0; i < kSentBytes / kBlockBytes; ++i)
    ASSERT_TRUE(conn.Send(pattern.Block(i))) << "block " << i;
  // Most of what was sent is in the temporary file, the rest in buffers.
  ASSERT_TRUE(until(
      [&] {
        auto size = writingSize(ana);
        return size && *size >= kSentBytes / 2;
      },
      30s, {&ana}))
      << "no temporary file holds the upload";
  Kill(ana);
  conn.Close();
  EXPECT_FALSE(tmpFiles(ana).empty()) << "the kill left no partial file, so the restart proves nothing";

  ASSERT_TRUE(ana.Start()) << ana.Log();
  ExpectCleanStore(ana);
}

TEST_F(FilesBulkTest, TwoGiBUpAndDownKeepTheNodeMemoryFlat) {
  constexpr std::uint64_t kBlobBytes = 2 * kGiB;
  ASSERT_TRUE(ana.Start()) << ana.Log();
  const pid_t pid = ana.proc->pid();

  // Up: the multipart body straight from the generator, hashed as it goes.
  const MultipartFrame frame = fileFrame("dos-gigas.bin");
  Sha256 sent;
  MemoryWatch up(pid);
  const auto upStart = std::chrono::steady_clock::now();
  std::string answer;
  Head head;
  {
    RawHttp conn;
    ASSERT_TRUE(conn.Connect(ana.port, 30s));
    ASSERT_TRUE(conn.Send(frame.Head(ana, kBlobBytes) + frame.opening));
    Pattern pattern(3);
    for (std::uint64_t i = 0; i < kBlobBytes / kBlockBytes; ++i) {
      auto block = pattern.Block(i);
      sent.Update(block);
      ASSERT_TRUE(conn.Send(block)) << "block " << i << ": " << ana.LogTail(10);
      if (i % kSampleEveryBlocks == 0) {
        up.Sample();
        ana.Pump(1ms);
      }
    }
    ASSERT_TRUE(conn.Send(frame.closing));
    // The node flushes 2 GiB to disk before it answers.
    conn.Limit(180s);
    head = conn.ReadHead();
    answer = conn.ReadBody(head);
  }
  up.Finish();
  const auto upTook = std::chrono::steady_clock::now() - upStart;
  const std::string hash = sent.Hex();
  ASSERT_EQ(head.status, 200u) << answer;
  auto added = json::parse(answer);
  const auto& files = added.at("files").as_array();
  ASSERT_EQ(files.size(), 1u) << answer;
  EXPECT_EQ(files[0].at("hash"), hash.c_str());
  EXPECT_EQ(files[0].at("size").to_number<std::uint64_t>(), kBlobBytes);

  // Down: the blob streamed back and hashed as it comes.
  MemoryWatch down(pid);
  const auto downStart = std::chrono::steady_clock::now();
  auto whole = streamGet(ana, "/api/archivos/" + hash, [&] { down.Sample(); });
  down.Finish();
  const auto downTook = std::chrono::steady_clock::now() - downStart;
  auto ms = [](auto d) { return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  RecordProperty("upload_ms", ms(upTook));
  RecordProperty("download_ms", ms(downTook));
  EXPECT_EQ(whole.status, 200u) << whole.start;
  EXPECT_EQ(whole.bytes, kBlobBytes);
  EXPECT_EQ(whole.sha256, hash);

  for (const auto& [what, watch] : {std::pair<const char*, const MemoryWatch*>{"upload", &up}, {"download", &down}}) {
    RecordProperty(std::string(what) + "_hwm_before_kib", static_cast<int>(watch->before.hwmKiB));
    RecordProperty(std::string(what) + "_hwm_after_kib", static_cast<int>(watch->after.hwmKiB));
    RecordProperty(std::string(what) + "_rss_peak_growth_kib", static_cast<int>(watch->RssGrowthKiB()));
    ASSERT_GE(watch->before.hwmKiB, 0) << "no VmHWM in /proc/" << pid << "/status";
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)  // sanitizers multiply memory
    EXPECT_LT(watch->HwmGrowthKiB(), kMemoryAllowanceKiB)
        << what << ": VmHWM " << watch->before.hwmKiB << " -> " << watch->after.hwmKiB << " KiB";
    EXPECT_LT(watch->RssGrowthKiB(), kMemoryAllowanceKiB)
        << what << ": VmRSS " << watch->before.rssKiB << " -> peak " << watch->peakRssKiB << " KiB";
#endif
  }
}

// A provider that sends a correct header and the first half of the blob's
// right bytes, then holds the stream open without a word.
struct Staller {
  std::atomic<int> asked{0};
  std::atomic<bool> release{false};
  std::mutex mu;
  std::string request;  // guarded by mu
};

TEST_F(FilesBulkTest, AProviderThatStallsMidBlobIsGivenUpForAnother) {
  ASSERT_TRUE(ana.Start()) << ana.Log();
  ASSERT_TRUE(carla.Start()) << carla.Log();
  std::string content;
  Pattern pattern(4);
  for (std::uint64_t i = 0; i < 8; ++i) content += pattern.Block(i);
  Sha256 hasher;
  hasher.Update(content);
  const std::string hash = hasher.Hex();
  {
    RawHttp conn;
    const MultipartFrame frame = fileFrame("lento.bin");
    ASSERT_TRUE(conn.Connect(ana.port, 30s));
    ASSERT_TRUE(conn.Send(frame.Head(ana, content.size()) + frame.opening + content + frame.closing));
    Head head = conn.ReadHead();
    ASSERT_EQ(head.status, 200u) << conn.ReadBody(head);
  }
  ASSERT_TRUE(Connect(carla, ana)) << carla.Log();

  RawPeer raw;
  auto staller = std::make_shared<Staller>();
  const std::string reply =
      R"({"size":)" + std::to_string(content.size()) + "}\n" + content.substr(0, content.size() / 2);
  raw.host->SetStreamHandler(
      kBlobProtocol, [staller, reply](p2p::net::IncomingStream in) -> boost::asio::awaitable<void> {
        ++staller->asked;
        auto asked = co_await testing::readToEnd(*in.stream);
        {
          std::lock_guard lock(staller->mu);
          staller->request = asked.received;
        }
        auto wrote = co_await in.stream->Write(boost::asio::buffer(reply));
        (void)wrote;
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        while (!staller->release && std::chrono::steady_clock::now() < deadline) {
          pause.expires_after(100ms);
          auto [ec] = co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          (void)ec;
        }
      });
  ASSERT_TRUE(raw.Connect(carla));

  const auto start = std::chrono::steady_clock::now();
  auto got = carla.Post("/api/archivos/descargar", download(hash, "lento.bin", raw.ID()), 120s);
  const auto waited = std::chrono::steady_clock::now() - start;
  staller->release = true;
  RecordProperty("waited_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  ASSERT_EQ(got.status, 200u) << describe(got) << carla.LogTail(20);
  EXPECT_EQ(staller->asked.load(), 1) << "the hinted staller was asked first, and once";
  {
    std::lock_guard lock(staller->mu);
    EXPECT_NE(staller->request.find(hash), std::string::npos) << staller->request;
  }
  EXPECT_GE(waited, 55s) << "the staller was dropped before it had been silent for the stall limit";
  // Only ana has the second half.
  auto whole = streamGet(carla, "/api/archivos/" + hash);
  EXPECT_EQ(whole.bytes, content.size());
  EXPECT_EQ(whole.sha256, hash);
  EXPECT_TRUE(tmpFiles(carla).empty());
}

}  // namespace
}  // namespace korvel
