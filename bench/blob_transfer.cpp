// One big blob from a real korvel node A to a fresh node B over loopback,
// through POST /api/archivos/descargar on B: the whole download, timed from
// the request to the answer, next to the same bytes over a raw loopback TCP
// connection in the same run. The resident memory both processes gain while
// the transfer runs is sampled as well: a download must stream, not buffer.
//
//   blob_transfer [--bytes=N] [--runs=N]
//
// --bytes sizes the blob (1 GiB), --runs repeats the download (each time to
// a fresh B) and the raw TCP baseline, and reports the medians (1).
//
// B flushes the blob to disk before it answers, and raw TCP does not touch
// the disk, so the phases of the download and a plain write-and-flush of the
// same bytes are printed too, to tell the network from the disk.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_threads.hpp"
#include "mesh/korvel_node.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvel::testing::CpuSeconds;
using korvel::testing::Korvel;
using korvel::testing::MemoryOf;

constexpr std::size_t kChunkBytes = 1 << 20;
constexpr auto kSampleEvery = 50ms;
constexpr auto kConnectLimit = 60s;
// Longer than the route's own 30-minute limit, so its answer is what we see.
constexpr auto kDownloadLimit = std::chrono::seconds(35 * 60);
constexpr double kTargetRatio = 0.50;
constexpr double kTargetExtraMiB = 64;

struct Options {
  std::uint64_t bytes = std::uint64_t{1} << 30;
  int runs = 1;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--bytes=")) o.bytes = std::stoull(a.substr(8));
    if (a.starts_with("--runs=")) o.runs = std::max(1, std::stoi(a.substr(7)));
  }
  o.bytes = std::max<std::uint64_t>(o.bytes, 1);
  return o;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double mbps(std::uint64_t bytes, double s) { return s > 0 ? static_cast<double>(bytes) / 1e6 / s : 0; }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Cheap, incompressible filler: nothing on the way may gain from patterns.
class Filler {
 public:
  void fill(std::vector<unsigned char>& buf) {
    for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
      state_ += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = state_;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      std::memcpy(buf.data() + i, &z, 8);
    }
  }

 private:
  std::uint64_t state_ = 0x4b6f7276656cULL;
};

// Writes `bytes` of filler to path (mode 0600) and returns their SHA-256 in
// lower-case hex; empty on failure.
std::string writeBlob(const fs::path& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  Filler filler;
  std::vector<unsigned char> buf(kChunkBytes);
  bool ok = true;
  for (std::uint64_t done = 0; ok && done < bytes;) {
    filler.fill(buf);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - done));
    EVP_DigestUpdate(sha.get(), buf.data(), n);
    for (std::size_t off = 0; ok && off < n;) {
      const ssize_t w = ::write(fd, buf.data() + off, n - off);
      ok = w > 0;
      if (ok) off += static_cast<std::size_t>(w);
    }
    done += n;
  }
  ok = ::close(fd) == 0 && ok;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &len);
  if (!ok) return "";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Puts a blob of `bytes` into a data directory the way the node keeps it:
// in the content store and in the file index, shared. Returns its hash.
std::string seedDataDir(const fs::path& dataDir, std::uint64_t bytes) {
  const fs::path staging = dataDir / "bloque.tmp";
  const std::string hash = writeBlob(staging, bytes);
  if (hash.empty()) return "";
  const fs::path folder = dataDir / "bloques" / hash.substr(0, 2);
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (const auto& dir : {dataDir / "bloques", folder})
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  fs::rename(staging, folder / hash, ec);
  if (ec) return "";
  boost::json::object entry;
  entry["hash"] = hash;
  entry["name"] = "bloque.bin";
  entry["size"] = static_cast<std::int64_t>(bytes);
  entry["mime"] = "application/octet-stream";
  entry["added"] = static_cast<std::int64_t>(std::time(nullptr));
  entry["shared"] = true;
  boost::json::object index;
  index[hash] = std::move(entry);
  boost::json::object file;
  file["index"] = std::move(index);
  std::ofstream(dataDir / "archivos.json") << boost::json::serialize(file);
  fs::permissions(dataDir / "archivos.json", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  return hash;
}

// Raw TCP over loopback: the ceiling for any stack on top of it.
double rawTcp(std::uint64_t bytes) {
  korvel::bench::Threads t(2);
  asio::ip::tcp::acceptor acceptor(t.ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  auto receiver = asio::co_spawn(
      asio::make_strand(t.ioc),
      [&]() -> asio::awaitable<void> {
        auto s = co_await acceptor.async_accept(asio::use_awaitable);
        std::vector<char> buf(kChunkBytes);
        std::uint64_t got = 0;
        while (got < bytes) got += co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
      },
      asio::use_future);
  const auto start = Clock::now();
  t.run([&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    std::vector<char> buf(kChunkBytes, 'x');
    for (std::uint64_t sent = 0; sent < bytes; sent += buf.size())
      co_await asio::async_write(s, asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), bytes - sent)),
                                 asio::use_awaitable);
  }());
  receiver.get();
  return mbps(bytes, seconds(Clock::now() - start));
}

// Writing the same bytes to a file on the same disk and flushing it, as the
// store does before B answers: what the disk alone allows.
double diskWrite(const fs::path& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::vector<unsigned char> buf(kChunkBytes);
  Filler().fill(buf);
  const auto start = Clock::now();
  bool ok = true;
  for (std::uint64_t done = 0; ok && done < bytes;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - done));
    const ssize_t w = ::write(fd, buf.data(), n);
    ok = w > 0;
    if (ok) done += static_cast<std::uint64_t>(w);
  }
  ok = ::fsync(fd) == 0 && ok;
  const double s = seconds(Clock::now() - start);
  ::close(fd);
  std::error_code ec;
  fs::remove(path, ec);
  return ok ? mbps(bytes, s) : 0;
}

// Bytes of the blob B is receiving: the temporary file in its store, while
// the transfer runs.
std::uint64_t receivedSoFar(const fs::path& tmpDir) {
  std::uint64_t most = 0;
  std::error_code ec;
  for (fs::directory_iterator it(tmpDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sizeEc;
    const auto size = fs::file_size(it->path(), sizeEc);
    if (!sizeEc) most = std::max<std::uint64_t>(most, size);
  }
  return most;
}

struct Transfer {
  double total = 0;      // request to answer, s
  double setup = 0;      // request to the first byte in B's store, s
  double streaming = 0;  // first to last byte in B's store, s
  double finishing = 0;  // last byte to the answer: flush, rename, index; s
  double extraMiBA = 0, extraMiBB = 0;
  double cpuA = 0, cpuB = 0;  // CPU seconds each used during the transfer
};

// A fresh B, connected to A, downloads the blob; nullopt when anything failed.
std::optional<Transfer> download(Korvel& a, const std::string& hash, std::uint64_t bytes) {
  Korvel b("recibe");
  if (!b.Start({"-semillas", a.DialAddr()})) {
    std::fprintf(stderr, "B did not come up:\n%s\n", b.LogTail(30).c_str());
    return std::nullopt;
  }
  const bool connected = korvel::testing::until(
      [&] {
        auto row = b.Row(a.id);
        return row && row->at("connected") == true;
      },
      kConnectLimit, {&a, &b});
  if (!connected) {
    std::fprintf(stderr, "B did not connect to A:\n%s\n", b.LogTail(30).c_str());
    return std::nullopt;
  }

  const pid_t pidA = a.proc->pid(), pidB = b.proc->pid();
  const double beforeA = static_cast<double>(MemoryOf(pidA).rssKiB),
               beforeB = static_cast<double>(MemoryOf(pidB).rssKiB);
  double peakA = beforeA, peakB = beforeB;
  const double cpuBeforeA = CpuSeconds(pidA).value_or(0), cpuBeforeB = CpuSeconds(pidB).value_or(0);
  const fs::path tmpDir = b.dir / "bloques" / "tmp";

  boost::json::object body;
  body["hash"] = hash;
  body["name"] = "";
  body["peer"] = a.id;
  const auto start = Clock::now();
  auto reply = std::async(std::launch::async, [&] { return b.Post("/api/archivos/descargar", body, kDownloadLimit); });
  std::optional<Clock::time_point> firstByte, lastByte;
  while (reply.wait_until(Clock::now() + kSampleEvery) != std::future_status::ready) {
    const auto now = Clock::now();
    peakA = std::max(peakA, static_cast<double>(MemoryOf(pidA).rssKiB));
    peakB = std::max(peakB, static_cast<double>(MemoryOf(pidB).rssKiB));
    const auto got = receivedSoFar(tmpDir);
    if (got > 0 && !firstByte) firstByte = now;
    if (got >= bytes && !lastByte) lastByte = now;
    // Their logs are read so that a full pipe never stalls them.
    a.Pump(1ms);
    b.Pump(1ms);
  }
  const auto end = Clock::now();
  const double cpuA = CpuSeconds(pidA).value_or(0) - cpuBeforeA, cpuB = CpuSeconds(pidB).value_or(0) - cpuBeforeB;
  const auto answer = reply.get();
  if (answer.status != 200) {
    std::fprintf(stderr, "download answered %u %s\n%s\n", answer.status, answer.text.substr(0, 300).c_str(),
                 b.LogTail(20).c_str());
    return std::nullopt;
  }
  std::error_code ec;
  if (fs::file_size(b.dir / "bloques" / hash.substr(0, 2) / hash, ec) != bytes || ec) {
    std::fprintf(stderr, "B's store does not hold the whole blob\n");
    return std::nullopt;
  }
  Transfer t;
  t.total = seconds(end - start);
  // A phase too short for one sample shows as zero.
  const auto first = firstByte.value_or(start);
  const auto last = lastByte.value_or(end);
  t.setup = seconds(first - start);
  t.streaming = seconds(last - first);
  t.finishing = seconds(end - last);
  t.extraMiBA = (peakA - beforeA) / 1024;
  t.extraMiBB = (peakB - beforeB) / 1024;
  t.cpuA = cpuA;
  t.cpuB = cpuB;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  Korvel a("envia");
  fmt::print("blob of {} bytes from node A to node B over loopback, POST /api/archivos/descargar on B; {} run(s)\n",
             o.bytes, o.runs);
  std::fflush(stdout);
  const std::string hash = seedDataDir(a.dir.path(), o.bytes);
  if (hash.empty()) {
    std::fprintf(stderr, "could not write the blob into A's data directory\n");
    return 1;
  }
  if (!a.Start()) {
    std::fprintf(stderr, "A did not come up:\n%s\n", a.LogTail(30).c_str());
    return 1;
  }

  std::vector<double> raw, ours, setup, streaming, finishing, extraA, extraB, cpuA, cpuB;
  for (int r = 0; r < o.runs; ++r) {
    raw.push_back(rawTcp(o.bytes));
    auto t = download(a, hash, o.bytes);
    if (!t) return 1;
    ours.push_back(mbps(o.bytes, t->total));
    setup.push_back(t->setup);
    streaming.push_back(t->streaming);
    finishing.push_back(t->finishing);
    extraA.push_back(t->extraMiBA);
    extraB.push_back(t->extraMiBB);
    cpuA.push_back(t->cpuA);
    cpuB.push_back(t->cpuB);
    if (o.runs > 1)
      fmt::print("run {}: raw TCP {:.1f} MB/s, korvel {:.1f} MB/s ({:.2f} s)\n", r + 1, raw.back(), ours.back(),
                 t->total);
  }
  const double disk = diskWrite(a.dir / "disco.tmp", o.bytes);

  const double rawRate = median(raw), ourRate = median(ours);
  fmt::print("raw TCP:                  {:8.1f} MB/s\n", rawRate);
  fmt::print("korvel A -> B (whole):    {:8.1f} MB/s   ratio to raw TCP {:.2f} (target >= {:.2f})\n", ourRate,
             ourRate / rawRate, kTargetRatio);
  const double stream = median(streaming);
  fmt::print(
      "  request to first byte {:.2f} s, bytes arriving {:.2f} s ({:.1f} MB/s), last byte to answer "
      "(flush, rename, index) {:.2f} s; sampled every {} ms\n",
      median(setup), stream, mbps(o.bytes, stream), median(finishing), kSampleEvery.count());
  // Unlike the rates, this hardly depends on what else the machine runs.
  fmt::print("  CPU used during the transfer: A {:.2f} s, B {:.2f} s\n", median(cpuA), median(cpuB));
  fmt::print("  for context, writing and flushing the same bytes on this disk: {:.1f} MB/s\n", disk);
  fmt::print(
      "extra resident memory during the transfer (peak - before): A {:+.1f} MiB, B {:+.1f} MiB "
      "(target <= {:.0f} MiB)\n",
      median(extraA), median(extraB), kTargetExtraMiB);
  return 0;
}
