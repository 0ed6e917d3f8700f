// Real korvel nodes at rest in a full mesh on loopback: a seed and the
// others, which know only the seed, started from fresh data directories, left
// to converge (every node connected to every other, with its alias), then
// left idle. Per process: the resident set size (RSS) at the end of the idle
// window and the CPU used during it. The baseline is a small mesh measured
// the same way in the same run; the difference between the two, per
// connected peer, is what one more peer costs a node.
//
//   mesh_idle [--nodes N] [--idle-seconds S] [--runs R]
//
// --nodes sizes the big mesh (50), --idle-seconds the idle window (60) and
// --runs repeats the big mesh's convergence from scratch R times in all (1).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mesh/korvel_node.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvel::testing::Korvel;
using korvel::testing::Missing;

constexpr std::size_t kBaselineNodes = 13;
constexpr auto kLaunchLimit = 120s;
constexpr auto kConvergeLimit = 180s;
constexpr auto kRound = 2s;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The seeded mesh, left to converge and then watched.
class Mesh : public korvel::testing::SeededMesh {
 public:
  using SeededMesh::SeededMesh;

  // Empty when every node came up, else why not.
  std::string Start() { return Launch(kLaunchLimit); }

  // Seconds from now until every node sees every other, or nothing after
  // the limit or once a portal is stuck (missing then says who is left).
  std::optional<double> Converge(Missing& missing) {
    const auto start = Clock::now();
    while (true) {
      const auto round = Clock::now();
      Pump();
      missing = korvel::testing::missingPairs(nodes);
      if (missing.complete()) return std::chrono::duration<double>(Clock::now() - start).count();
      // Each stuck portal costs a full request time-out per round.
      if (!missing.silent.empty()) return std::nullopt;
      if (Clock::now() - start > kConvergeLimit) return std::nullopt;
      std::this_thread::sleep_until(round + kRound);
    }
  }

  void Pump() {
    for (auto* n : nodes) n->Pump(2ms);
  }
};

struct Figures {
  std::size_t nodes = 0;
  std::optional<double> converged;  // seconds after the last node came up
  double medianRssMiB = 0, maxRssMiB = 0, medianCpuPercent = 0, medianPeers = 0;
  std::size_t silent = 0;  // portals that gave no status at the end
};

// Starts a mesh, lets it converge and idle, and measures every process.
std::optional<Figures> measure(std::size_t size, int idleSeconds) {
  Mesh mesh(size);
  if (auto why = mesh.Start(); !why.empty()) {
    std::fprintf(stderr, "%zu-node mesh: %s\n", size, why.c_str());
    return std::nullopt;
  }
  Figures f;
  f.nodes = size;
  Missing missing;
  f.converged = mesh.Converge(missing);
  if (!f.converged)
    std::fprintf(stderr, "%zu-node mesh did not converge in %lld s: %s", size,
                 static_cast<long long>(kConvergeLimit.count()), missing.Summary(size).c_str());

  // Only the logs are read while idle: portal requests would be work too.
  std::vector<double> before;
  for (auto* n : mesh.nodes) before.push_back(korvel::testing::CpuSeconds(n->proc->pid()).value_or(0));
  const auto idleStart = Clock::now();
  const auto idleEnd = idleStart + std::chrono::seconds(idleSeconds);
  while (Clock::now() < idleEnd) {
    mesh.Pump();
    std::this_thread::sleep_for(std::min<Clock::duration>(1s, idleEnd - Clock::now()));
  }
  const double idle = std::chrono::duration<double>(Clock::now() - idleStart).count();
  std::vector<double> rss, cpu, peers;
  for (std::size_t i = 0; i < mesh.nodes.size(); ++i) {
    const pid_t pid = mesh.nodes[i]->proc->pid();
    auto seconds = korvel::testing::CpuSeconds(pid);
    const auto kib = korvel::testing::MemoryOf(pid).rssKiB;
    if (!seconds || kib < 0 || !mesh.nodes[i]->Running()) {
      std::fprintf(stderr, "%s has ended:\n%s\n", mesh.nodes[i]->alias.c_str(), mesh.nodes[i]->LogTail(30).c_str());
      return std::nullopt;
    }
    cpu.push_back(100.0 * (*seconds - before[i]) / idle);
    rss.push_back(static_cast<double>(kib) / 1024);
  }
  // A node whose portal is stuck still counts for memory and CPU above.
  for (auto* n : mesh.nodes) {
    if (std::find(missing.silent.begin(), missing.silent.end(), n) != missing.silent.end()) {
      ++f.silent;
      continue;
    }
    auto status = n->Status();
    const auto* count = status.if_contains("peers");
    if (count && count->is_number()) {
      peers.push_back(count->to_number<double>());
    } else {
      ++f.silent;
      std::fprintf(stderr, "%s (pid %d) gave no status\n", n->alias.c_str(), static_cast<int>(n->proc->pid()));
    }
  }
  f.medianRssMiB = median(rss);
  f.maxRssMiB = *std::max_element(rss.begin(), rss.end());
  f.medianCpuPercent = median(cpu);
  f.medianPeers = median(peers);
  return f;
}

void print(const char* what, const Figures& f) {
  fmt::print("{:<10} {:>5} {:>13} {:>12.1f} {:>12.1f} {:>15.2f} {:>10.0f}{}\n", what, f.nodes,
             f.converged ? fmt::format("{:.1f}", *f.converged) : std::string("no"), f.medianRssMiB, f.maxRssMiB,
             f.medianCpuPercent, f.medianPeers,
             f.silent ? fmt::format("  ({} portals gave no status)", f.silent) : std::string());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t nodes = 50;
  int idleSeconds = 60;
  int runs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--nodes") nodes = static_cast<std::size_t>(std::stoi(argv[i + 1]));
    if (flag == "--idle-seconds") idleSeconds = std::stoi(argv[i + 1]);
    if (flag == "--runs") runs = std::stoi(argv[i + 1]);
  }
  nodes = std::max<std::size_t>(nodes, 2);
  idleSeconds = std::max(idleSeconds, 1);
  runs = std::max(runs, 1);
  fmt::print("full meshes on loopback, a seed and the others; {} s idle each; CPU in % of one core\n", idleSeconds);

  fmt::print("{:<10} {:>5} {:>13} {:>12} {:>12} {:>15} {:>10}\n", "mesh", "nodes", "converged (s)", "RSS med MiB",
             "RSS max MiB", "idle CPU med %", "peers med");
  std::fflush(stdout);
  auto small = measure(kBaselineNodes, idleSeconds);
  if (small) print("baseline", *small);
  std::fflush(stdout);
  auto big = measure(nodes, idleSeconds);
  if (big) print("big", *big);
  if (!small || !big) {
    std::fprintf(stderr, "a mesh could not be measured\n");
    return 1;
  }
  fmt::print("median RSS {} nodes / {} nodes: ratio {:.2f}\n", nodes, kBaselineNodes,
             big->medianRssMiB / small->medianRssMiB);
  if (big->medianPeers > small->medianPeers)
    fmt::print("cost per connected peer: {:.0f} KiB  ((median RSS big - small) / (peers {:.0f} - {:.0f}))\n",
               (big->medianRssMiB - small->medianRssMiB) * 1024 / (big->medianPeers - small->medianPeers),
               big->medianPeers, small->medianPeers);

  std::fflush(stdout);

  // The first run is the big mesh above; the others start from scratch.
  std::vector<std::optional<double>> times = {big->converged};
  for (int r = 1; r < runs; ++r) {
    Mesh mesh(nodes);
    if (auto why = mesh.Start(); !why.empty()) {
      std::fprintf(stderr, "run %d: %s\n", r + 1, why.c_str());
      times.push_back(std::nullopt);
      continue;
    }
    Missing missing;
    times.push_back(mesh.Converge(missing));
    if (!times.back()) std::fprintf(stderr, "run %d: %s", r + 1, missing.Summary(nodes).c_str());
  }
  const auto ok = std::count_if(times.begin(), times.end(), [](const auto& t) { return t.has_value(); });
  std::string list;
  for (const auto& t : times)
    list += (list.empty() ? "" : ", ") + (t ? fmt::format("{:.1f} s", *t) : std::string("no"));
  fmt::print("{} nodes converged {}/{}: {}\n", nodes, ok, runs, list);
  return small->converged && ok == runs && !small->silent && !big->silent ? 0 : 1;
}
