// The exact compact JSON writer (used for every signed record) against
// Boost.JSON's own serializer on the same record-shaped value.
#include <boost/json.hpp>

#include "bench_ratio.hpp"
#include "util/json.hpp"

namespace {

// Both benchmarks call this, so they serialize equal values and their times can be set against
// each other; a field changed here changes both.
boost::json::value recordLike() {
  return boost::json::object{
      {"name", "midominio.quintra"},
      {"owner", "CAESIJ2wVnkP3v3mCQg0NBr8BZD4k3cVf0V7vZzQ9VZ+v7fH"},
      {"kind", "web"},
      {"target", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
      {"host", "12D3KooWGzXDV5rY7qRrS5e9A8Z4n2Vb3m1o6p7q8r9s0t1u2v3w"},
      {"seq", 3},
      {"created", 1797417201},
      {"expires", 1828953201},
      {"nonce", 123456789},
      {"signature", "c2lnbmF0dXJlIGJ5dGVzIGdvIGhlcmUgPD4mIGFuZCBtb3JlIGJ5dGVzIHRvIGZpbGwgNjQgYnl0ZXM="},
  };
}

void BM_WriteCompact(benchmark::State& state) {
  // Built before the loop so that only serialization is timed, not the making of the object.
  auto v = recordLike();
  for (auto _ : state) benchmark::DoNotOptimize(korvel::util::WriteCompact(v));
}
BENCHMARK(BM_WriteCompact);

void BM_BoostSerialize(benchmark::State& state) {
  auto v = recordLike();
  // serialize returns a new std::string on each pass, so its allocation and release count in the
  // time; DoNotOptimize keeps the unused result from being optimized away.
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(v));
}
BENCHMARK(BM_BoostSerialize);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  korvel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the run, which is what hands the reporter its timings. The strings repeat the
  // function names given to BENCHMARK, so a rename must change both.
  reporter.PrintRatio("BM_WriteCompact", "BM_BoostSerialize");
  benchmark::Shutdown();
  return 0;
}
