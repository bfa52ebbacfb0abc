// The core alone on a database directory written by bench/python_bench.py: the same search the
// Python method runs (checks, the no-op persist, the scan, id resolution), without the boundary.
// Environment: TRELM_BENCH_DIR (directory), TRELM_BENCH_DIM (dimension).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "core/database/trelm_database.hpp"

namespace {

void BM_CoreSearch(benchmark::State& st) {
  const char* dir = std::getenv("TRELM_BENCH_DIR");
  const char* dim_text = std::getenv("TRELM_BENCH_DIM");
  if (!dir || !dim_text) {
    st.SkipWithError("set TRELM_BENCH_DIR and TRELM_BENCH_DIM");
    return;
  }
  const uint64_t dim = std::strtoull(dim_text, nullptr, 10);
  auto db = trelm::TrelmDatabase::open(dir, dim, "flat");
  if (!db) {
    st.SkipWithError(db.error().message().c_str());
    return;
  }
  std::vector<float> q(dim);
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  for (auto& x : q) x = g(rng);
  for (auto _ : st) {
    if (!(*db)->search_prepare(q)) st.SkipWithError("persist failed");
    benchmark::DoNotOptimize((*db)->search_run(q, 10));
  }
}
BENCHMARK(BM_CoreSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
