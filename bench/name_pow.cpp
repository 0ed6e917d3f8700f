// Proof of work of name records: hashes per second of the nonce search on
// every core, next to `openssl speed` hashing inputs of the same length on
// the same cores in this run; and the time to make a 22-bit record.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "names/pow.hpp"
#include "names/record.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using korvel::names::PowSearch;

constexpr std::string_view kName = "casa";
// A SHA-256 digest has 256 bits, so a hit at this difficulty is practically impossible and the
// search runs until it is cancelled.
constexpr int kUnreachableBits = 256;
// This is 256 blocks of 64 bytes; padding adds just one more, so the rate is close to that of
// compression alone.
constexpr std::size_t kBulkBytes = 16384;
const std::string kSiteHash(64, 'a');

struct Options {
  int seconds = 3;
  int runs = 7;
  unsigned threads = 0;  // every core
};

// The last of a repeated flag wins and unknown arguments are ignored. At least one run is kept, so
// the sorted times in main are never empty.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) o.seconds = std::max(1, std::stoi(a.substr(10)));
    if (a.rfind("--runs=", 0) == 0) o.runs = std::max(1, std::stoi(a.substr(7)));
    if (a.rfind("--threads=", 0) == 0) o.threads = static_cast<unsigned>(std::stoul(a.substr(10)));
  }
  return o;
}

std::string freshOwner() { return *korvel::names::OwnerString(p2p::crypto::PrivateKey::GenerateEd25519().Public()); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Our search, never finding a nonce, cancelled after the given time.
double searchRate(const std::string& owner, unsigned threads, int secs) {
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> tried{0};
  const auto start = Clock::now();
  // The search blocks its caller, so it gets its own thread while this one sleeps. It refers to
  // cancel and tried, so it must be joined before they go out of scope.
  std::thread worker([&] {
    korvel::names::SearchNonce(kName, owner, kUnreachableBits,
                               PowSearch{.threads = threads, .cancel = &cancel, .tried = &tried});
  });
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  cancel = true;
  worker.join();
  // Reading the clock after the join matches the hashes made between cancel and stop with the time
  // they took.
  return static_cast<double>(tried.load()) / seconds(Clock::now() - start);
}

// openssl speed in machine-readable form; its last "+F:" line holds the
// bytes per second of all its processes together.
double opensslRate(std::size_t inputBytes, unsigned processes, int secs) {
  std::string cmd =
      "openssl speed -mr -evp sha256 -bytes " + std::to_string(inputBytes) + " -seconds " + std::to_string(secs);
  if (processes > 1) cmd += " -multi " + std::to_string(processes);
  cmd += " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  double bytesPerSecond = 0;
  char line[1024];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string_view l(line);
    if (l.rfind("+F:", 0) != 0) continue;
    const auto colon = l.rfind(':');
    // The rate is the field after the last colon. With no such line, as when openssl is not
    // installed, the result stays 0 and main prints a ratio of 0.
    bytesPerSecond = std::strtod(std::string(l.substr(colon + 1)).c_str(), nullptr);
  }
  ::pclose(p);
  return bytesPerSecond / static_cast<double>(inputBytes);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  const unsigned cores = o.threads != 0 ? o.threads : std::max(1u, std::thread::hardware_concurrency());
  const std::string owner = freshOwner();
  // This must equal the length SearchNonce hashes, or the two rates are not comparable. A
  // 52-character owner gives 4 + 1 + 52 + 1 + 8 = 66 bytes.
  const std::size_t inputBytes = kName.size() + 1 + owner.size() + 1 + 8;

  std::printf("proof of work of \"%s\": %zu-byte input (owner %zu chars), %u cores, %d s each\n",
              std::string(kName).c_str(), inputBytes, owner.size(), cores, o.seconds);
  const double ours = searchRate(owner, cores, o.seconds);
  std::printf("SearchNonce, %u threads:                   %12.0f hashes/s\n", cores, ours);
  const double ossl = opensslRate(inputBytes, cores, o.seconds);
  std::printf("openssl speed -evp sha256 -bytes %zu%s:  %12.0f hashes/s\n", inputBytes,
              cores > 1 ? (" -multi " + std::to_string(cores)).c_str() : "", ossl);
  std::printf("ratio ours / openssl: %.2f (target >= 0.95)\n", ossl > 0 ? ours / ossl : 0.0);
  // The ceiling: the compression rate on long buffers, where no per-message
  // work is left, counted in messages of this input's block count.
  const std::size_t blocksPerHash = (inputBytes + 9 + 63) / 64;
  // SHA-256 padding takes at least 9 bytes, so 55 input bytes fit one block and 56 need two. At
  // two blocks per hash, each 16384-byte buffer counts as 256 / 2 = 128 hashes.
  const double bulk = opensslRate(kBulkBytes, cores, o.seconds) * kBulkBytes / 64 / blocksPerHash;
  std::printf("compression ceiling (openssl on %zu-byte buffers, %zu blocks per hash): %.0f hashes/s, ours at %.0f%%\n",
              kBulkBytes, blocksPerHash, bulk, bulk > 0 ? 100 * ours / bulk : 0.0);

  std::vector<double> times;
  std::vector<std::uint64_t> hashes;
  // 22 bits take about 4.2 million tries on average, but a single search can be far off, so each
  // run has a new key and the median is reported.
  for (int i = 0; i < o.runs; ++i) {
    const auto key = p2p::crypto::PrivateKey::GenerateEd25519();
    std::atomic<std::uint64_t> tried{0};
    const auto start = Clock::now();
    auto r = korvel::names::NewSignedRecord(key, kName, "web", kSiteHash, 1, "12D3KooWBench", 0, std::nullopt,
                                            PowSearch{.threads = cores, .tried = &tried});
    times.push_back(seconds(Clock::now() - start));
    hashes.push_back(tried.load());
    if (!r) {
      std::printf("record failed: %s\n", r.error().message.c_str());
      return 1;
    }
  }
  // Sorting a copy keeps times[i] paired with hashes[i] for the list below. Of 7 runs the median
  // is element 3; an even count takes the upper middle one.
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  std::printf("22-bit record (\"%s\", fresh key), %d runs: median %.3f s, min %.3f s, max %.3f s\n",
              std::string(kName).c_str(), o.runs, sorted[sorted.size() / 2], sorted.front(), sorted.back());
  std::printf("  runs:");
  for (std::size_t i = 0; i < times.size(); ++i)
    std::printf(" %.3f s (%.1fM hashes)", times[i], static_cast<double>(hashes[i]) / 1e6);
  std::printf("\n");
  return 0;
}
