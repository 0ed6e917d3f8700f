// Fifty real korvel nodes on loopback, a seed and forty-nine that know only
// the seed: every node must come to see every other with its alias, and
// every portal must keep answering while the mesh forms and after it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mesh/korvel_node.hpp"
#include "support/process.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvel::testing::Korvel;
using korvel::testing::Missing;
using korvel::testing::missingPairs;

constexpr std::size_t kNodes = 50;
constexpr auto kLaunchLimit = 120s;  // forty-nine at once on a small machine
constexpr auto kConvergeLimit = 120s;
constexpr auto kAfterwards = 20s;
constexpr auto kRound = 2s;

// Every thread's stack of a process that stopped answering, our own frames
// only, when gdb is at hand; it shows where the node is stuck.
std::string backtrace(pid_t pid) {
  const std::string gdb = "/usr/bin/gdb";
  if (!std::filesystem::exists(gdb)) return "(no gdb for a backtrace)\n";
  auto r = korvel::testing::RunProcess(gdb, {"-p", std::to_string(pid), "-batch", "-ex", "thread apply all bt"});
  auto ours = [](const std::string& line) {
    for (const char* mark : {"korvel::", "p2p::", "pthread_mutex", "lll_lock"})
      if (line.find(mark) != std::string::npos) return true;
    return false;
  };
  // Without symbols (the executable rebuilt meanwhile) the top frames of
  // each thread are all there is.
  const bool symbols = ours(r.out);
  std::istringstream in(r.out);
  std::string text, line;
  int frame = 0;
  for (int kept = 0; std::getline(in, line) && kept < 200;) {
    const bool thread = line.starts_with("Thread ");
    if (thread) frame = 0;
    if (thread || (line.starts_with("#") && (symbols ? ours(line) : frame++ < 8))) {
      text += line.substr(0, 300) + "\n";
      ++kept;
    }
  }
  return text.empty() ? "(gdb gave no stacks)\n" + r.err : text;
}

// Every process alive and every portal answering, one round at a time; the
// first node that fails is described and the watch stops.
class Watch {
 public:
  explicit Watch(std::vector<Korvel*> nodes) : nodes_(std::move(nodes)) {}

  bool Round() {
    for (auto* n : nodes_) {
      n->Pump(2ms);
      if (!n->Running()) {
        fail(*n, "its process has ended", false);
        return false;
      }
      const auto asked = Clock::now();
      const auto reply = n->Get("/api/estado");
      if (reply.status != 200) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
        fail(*n, fmt::format("its portal gave no answer (status {}) after {} ms", reply.status, waited.count()),
             n->Running());
        return false;
      }
    }
    return true;
  }
  // A portal that gave no peer list fails the watch too.
  bool Listed(const Missing& m) {
    if (m.silent.empty()) return true;
    const Korvel& n = *m.silent.front();
    fail(n, "its portal gave no peer list", n.Running());
    return false;
  }
  const std::string& trouble() const { return trouble_; }

 private:
  void fail(const Korvel& n, const std::string& what, bool stuck) {
    trouble_ =
        fmt::format("{} (pid {}): {}\n--- last lines of its log\n{}", n.alias, n.proc->pid(), what, n.LogTail(40));
    if (stuck) trouble_ += "--- its threads\n" + backtrace(n.proc->pid());
  }
  std::vector<Korvel*> nodes_;
  std::string trouble_;
};

TEST(Scale, FiftyNodesAllSeeEachOtherAndEveryPortalKeepsAnswering) {
  std::vector<std::unique_ptr<Korvel>> owned;
  owned.push_back(std::make_unique<Korvel>("semilla"));
  for (std::size_t i = 1; i < kNodes; ++i) owned.push_back(std::make_unique<Korvel>(fmt::format("nodo-{:02}", i)));
  std::vector<Korvel*> nodes;
  for (auto& n : owned) nodes.push_back(n.get());
  Korvel& seed = *nodes.front();
  const std::vector<Korvel*> others(nodes.begin() + 1, nodes.end());

  ASSERT_TRUE(seed.Start({"-semilla"})) << seed.Log();
  const auto launched = Clock::now();
  Korvel* down = korvel::testing::LaunchAll(others, {"-semillas", seed.DialAddr()}, kLaunchLimit, {&seed});
  ASSERT_EQ(down, nullptr) << down->alias << " did not come up:\n" << down->LogTail(40);
  const auto lastStart = Clock::now();
  RecordProperty("launch_seconds",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(lastStart - launched).count()));

  Watch watch(nodes);
  Missing missing;
  bool converged = false;
  while (true) {
    const auto round = Clock::now();
    if (!watch.Round()) break;
    missing = missingPairs(nodes);
    if (!watch.Listed(missing)) break;
    if (missing.complete()) {
      converged = true;
      break;
    }
    if (Clock::now() - lastStart > kConvergeLimit) break;
    std::this_thread::sleep_until(round + kRound);
  }
  ASSERT_TRUE(watch.trouble().empty()) << watch.trouble();
  ASSERT_TRUE(converged) << "not every node sees every other, " << kConvergeLimit.count()
                         << " s after the last start:\n"
                         << missing.Summary(nodes.size());
  RecordProperty("convergence_seconds",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - lastStart).count()));

  const auto end = Clock::now() + kAfterwards;
  while (Clock::now() < end) {
    const auto round = Clock::now();
    if (!watch.Round()) break;
    std::this_thread::sleep_until(round + kRound);
  }
  EXPECT_TRUE(watch.trouble().empty()) << watch.trouble();
}

}  // namespace
}  // namespace korvel
