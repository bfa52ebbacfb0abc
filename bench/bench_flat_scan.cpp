// Flat scan throughput against the machine's read bandwidth over the same mapped bytes.
// Prints, per data set, the scan's bytes/s, a plain parallel sum's bytes/s and their ratio.
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <chrono>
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

uint64_t parallel_sum(const uint64_t* base, uint64_t words) {
  return tbb::parallel_reduce(
      tbb::blocked_range<uint64_t>(0, words, 1 << 14), uint64_t{0},
      [&](const tbb::blocked_range<uint64_t>& r, uint64_t acc) {
        for (uint64_t i = r.begin(); i < r.end(); ++i) acc += base[i];
        return acc;
      },
      [](uint64_t a, uint64_t b) { return a + b; });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One query, k = 10, over every record. Each iteration also times the ceiling (a plain parallel
// sum over the same mapped bytes) right before the scan, so the ratio compares like with like.
void BM_FlatScan(benchmark::State& st) {
  auto& d = data(st.range(0), st.range(1));
  const auto* base = reinterpret_cast<const uint64_t*>(d.store->file().records_base());
  const double bytes = static_cast<double>(st.range(0)) * st.range(1) * 4;
  std::vector<double> scan_s, sum_s;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(parallel_sum(base, static_cast<uint64_t>(bytes / 8)));
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(d.store->search(d.query, 10));
    auto t2 = std::chrono::steady_clock::now();
    sum_s.push_back(std::chrono::duration<double>(t1 - t0).count());
    scan_s.push_back(std::chrono::duration<double>(t2 - t1).count());
    st.SetIterationTime(scan_s.back());
  }
  const double scan_bw = bytes / median(scan_s), read_bw = bytes / median(sum_s);
  st.counters["scan_GB/s"] = scan_bw / 1e9;
  st.counters["read_GB/s"] = read_bw / 1e9;
  st.counters["ratio"] = scan_bw / read_bw;
  st.counters["Mvec/s"] = static_cast<double>(st.range(0)) / median(scan_s) / 1e6;
}

BENCHMARK(BM_FlatScan)->Args({1000000, 128})->Args({100000, 1536})->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
