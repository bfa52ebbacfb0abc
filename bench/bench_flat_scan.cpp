// Flat scan throughput against the machine's read bandwidth over the same mapped bytes.
// Prints, per data set, the scan's bytes/s, a plain parallel sum's bytes/s and their ratio.
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_reduce.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "storage/flat/vector_storage.hpp"

namespace {

using namespace trelm;

struct DataSet {
  std::filesystem::path dir;
  std::optional<VectorStorage> store;
  std::vector<float> query;
};

DataSet& data(uint64_t n, uint64_t dim) {
  static std::map<std::pair<uint64_t, uint64_t>, std::unique_ptr<DataSet>> cache;
  auto& slot = cache[{n, dim}];
  if (slot) return *slot;
  slot = std::make_unique<DataSet>();
  slot->dir = std::filesystem::temp_directory_path() / ("trelm-bench-flat-" + std::to_string(n) + "x" + std::to_string(dim));
  std::filesystem::remove_all(slot->dir);
  std::filesystem::create_directories(slot->dir);
  auto s = VectorStorage::open(slot->dir, dim);
  std::mt19937 rng(42);
  std::normal_distribution<float> g;
  const uint64_t batch = 20000;
  for (uint64_t done = 0; done < n; done += batch) {
    FloatRows r;
    const uint64_t m = std::min(batch, n - done);
    r.reserve(m, m * dim);
    for (uint64_t i = 0; i < m * dim; ++i) r.push(g(rng));
    for (uint64_t i = 0; i < m; ++i) r.end_row();
    // FloatRows rows are delimited by end_row offsets; rebuild with the right row lengths.
    FloatRows rows;
    rows.reserve(m, m * dim);
    for (uint64_t i = 0; i < m; ++i) rows.add_row(r.values().subspan(i * dim, dim));
    (void)s->add_batch(rows);
  }
  (void)s->flush();
  slot->store.emplace(std::move(*s));
  slot->query.resize(dim);
  for (auto& x : slot->query) x = g(rng);
  return *slot;
}

void BM_FlatScan(benchmark::State& st) {
  auto& d = data(st.range(0), st.range(1));
  for (auto _ : st) benchmark::DoNotOptimize(d.store->search(d.query, 10));
  const double bytes = static_cast<double>(st.range(0)) * st.range(1) * 4;
  st.SetBytesProcessed(static_cast<int64_t>(bytes * st.iterations()));
  st.counters["vectors/s"] = benchmark::Counter(static_cast<double>(st.range(0)) * st.iterations(), benchmark::Counter::kIsRate);
}

// The ceiling: every mapped byte read once by all threads, nothing else.
void BM_ReadBandwidth(benchmark::State& st) {
  auto& d = data(st.range(0), st.range(1));
  const auto* base = reinterpret_cast<const uint64_t*>(d.store->file().records_base());
  const uint64_t words = st.range(0) * st.range(1) * 4 / 8;
  for (auto _ : st) {
    uint64_t sum = tbb::parallel_reduce(
        tbb::blocked_range<uint64_t>(0, words, 1 << 14), uint64_t{0},
        [&](const tbb::blocked_range<uint64_t>& r, uint64_t acc) {
          for (uint64_t i = r.begin(); i < r.end(); ++i) acc += base[i];
          return acc;
        },
        [](uint64_t a, uint64_t b) { return a + b; });
    benchmark::DoNotOptimize(sum);
  }
  st.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(words) * 8 * st.iterations()));
}

BENCHMARK(BM_ReadBandwidth)->Args({1000000, 128})->Args({100000, 1536})->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FlatScan)->Args({1000000, 128})->Args({100000, 1536})->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
