// The browser's auto-config script, made on every GET /proxy.pac:
//  - PACScript with the most learned names it takes (2000) next to the same
//    script with none, and next to copying a string of the full script's
//    size, the floor for any way of producing it; each run shows the
//    script's size and how many names it holds as counters;
//  - on a real korvel process (a fresh one, so it knows no names), GET
//    /proxy.pac next to GET /api/sesion/info, a small JSON answer, each on a
//    new connection as a browser's first fetch of it.
//
//   pac_script [--benchmark_filter=...] [other Google Benchmark flags]
//
// The node is started only when a benchmark that needs it is selected.
#include <fmt/format.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "mesh/korvel_node.hpp"
#include "portal/proxy.hpp"

namespace {

using korvel::testing::Korvel;

constexpr const char* kProxy = "127.0.0.1:7777";

// Names as the mesh holds them: custom top-level names, some with a
// subdomain, all under names the Internet does not use.
std::vector<std::string> meshNames(std::size_t count) {
  static constexpr std::array<const char*, 6> kWords = {"tienda", "huerto", "taller", "blog", "fotos", "radio"};
  static constexpr std::array<const char*, 4> kTops = {"quintra", "vecinal", "barrio", "korvelia"};
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = fmt::format("{}{:04}.{}", kWords[i % kWords.size()], i, kTops[i % kTops.size()]);
    if (i % 3 == 0) name = "www." + name;
    out.push_back(std::move(name));
  }
  return out;
}

void BM_PACScript(benchmark::State& state) {
  const auto known = meshNames(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto script = korvel::portal::PACScript(kProxy, known);
    bytes = script.size();
    benchmark::DoNotOptimize(script);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["names"] = static_cast<double>(known.size());
}
BENCHMARK(BM_PACScript)->Arg(0)->Arg(static_cast<std::int64_t>(korvel::portal::kMaxPACNames));

void BM_CopyFullScript(benchmark::State& state) {
  const std::string full = korvel::portal::PACScript(kProxy, meshNames(korvel::portal::kMaxPACNames));
  for (auto _ : state) {
    std::string copy = full;
    benchmark::DoNotOptimize(copy);
  }
  state.counters["bytes"] = static_cast<double>(full.size());
}
BENCHMARK(BM_CopyFullScript);

// ---------------------------------------------------------------------------
// A real node, started on first use.

Korvel* theNode() {
  static std::unique_ptr<Korvel> node = [] {
    auto k = std::make_unique<Korvel>("pac");
    if (!k->Start()) {
      std::fprintf(stderr, "the node did not come up:\n%s\n", k->LogTail(30).c_str());
      k.reset();
    }
    return k;
  }();
  return node.get();
}

void getFromNode(benchmark::State& state, const std::string& target) {
  Korvel* node = theNode();
  if (node == nullptr) {
    state.SkipWithError("no node");
    return;
  }
  node->Pump();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = node->Get(target);
    if (r.status != 200) {
      state.SkipWithError(fmt::format("GET {} answered {}", target, korvel::testing::describe(r)).c_str());
      break;
    }
    bytes = r.text.size();
  }
  node->Pump();
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_NodeGetPAC(benchmark::State& state) { getFromNode(state, "/proxy.pac"); }
BENCHMARK(BM_NodeGetPAC)->UseRealTime();

void BM_NodeGetSessionInfo(benchmark::State& state) { getFromNode(state, "/api/sesion/info"); }
BENCHMARK(BM_NodeGetSessionInfo)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  korvel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string full = fmt::format("BM_PACScript/{}", korvel::portal::kMaxPACNames);
  reporter.PrintRatio(full, "BM_PACScript/0");
  reporter.PrintRatio(full, "BM_CopyFullScript");
  reporter.PrintRatio("BM_NodeGetPAC/real_time", "BM_NodeGetSessionInfo/real_time");
  benchmark::Shutdown();
  return 0;
}
