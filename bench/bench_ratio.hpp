#pragma once
// Runs the registered benchmarks and prints each one's time next to a
// baseline measured in the same run, as a ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace korvel::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  // Prints "name: x ns vs baseline: y ns -> ratio r" for each pair.
  void PrintRatio(const std::string& name, const std::string& baseline) const {
    auto a = times_.find(name), b = times_.find(baseline);
    if (a == times_.end() || b == times_.end()) return;
    std::printf("%s: %.1f ns  vs  %s: %.1f ns  ->  ratio %.2f (below 1 is faster than the baseline)\n",
                name.c_str(), a->second, baseline.c_str(), b->second, a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace korvel::bench
