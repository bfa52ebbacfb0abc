// The core alone doing what bench/python_bench.py asks of the Python module, on the same bytes:
// add of all rows, single searches, and one search_batch, in a flat database. What the two differ
// by is the cost of the Python boundary (argument conversion, result objects, the interpreter lock).
//
// Usage: bench_core_cost DIR DIM VECTORS.f32 QUERIES.f32 REPS   (prints one JSON object)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/database/trelm_database.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<float> read_f32(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<size_t>(in.tellg());
  std::vector<float> v(bytes / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

trelm::FloatRows rows_of(const std::vector<float>& flat, size_t dim) {
  trelm::FloatRows r;
  r.reserve(flat.size() / dim, flat.size());
  for (size_t i = 0; i < flat.size() / dim; ++i) r.add_row({flat.data() + i * dim, dim});
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_core_cost DIR DIM VECTORS.f32 QUERIES.f32 REPS\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const size_t dim = std::stoul(argv[2]);
  const auto base = read_f32(argv[3]);
  const auto query_values = read_f32(argv[4]);
  const int reps = std::max(1, std::atoi(argv[5]));
  const size_t n = base.size() / dim;
  std::vector<std::string> ids(n), metas(n, "{}");
  for (size_t i = 0; i < n; ++i) ids[i] = std::to_string(i);
  const trelm::FloatRows rows = rows_of(base, dim), queries = rows_of(query_values, dim);

  // The Python side times add on a fresh database each repetition; so does this.
  std::vector<double> add_s;
  std::unique_ptr<trelm::TrelmDatabase> db;
  for (int r = 0; r < reps; ++r) {
    db.reset();
    std::filesystem::remove_all(dir);
    auto opened = trelm::TrelmDatabase::open(dir.string(), dim, "flat");
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().full().c_str());
      return 1;
    }
    db = std::move(*opened);
    const auto t0 = Clock::now();
    if (!db->add(ids, rows, metas)) return 1;
    add_s.push_back(seconds_since(t0));
  }
  if (!db->persist()) return 1;

  std::vector<double> search_s;
  for (int r = 0; r < std::max(reps, 5); ++r) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < queries.size(); ++i) {
      const auto q = queries.row(i);
      if (!db->search_prepare(q)) return 1;
      benchmark::DoNotOptimize(db->search_run(q, 10));
    }
    search_s.push_back(seconds_since(t0) / double(queries.size()));
  }

  std::vector<double> batch_s;
  for (int r = 0; r < std::max(reps, 5); ++r) {
    const auto t0 = Clock::now();
    if (!db->search_batch_prepare(queries)) return 1;
    benchmark::DoNotOptimize(db->search_batch_run(queries, 10));
    batch_s.push_back(seconds_since(t0));
  }
  std::printf("{\"add_s\": %.6f, \"search_s\": %.9f, \"search_batch_s\": %.6f}\n", median(add_s), median(search_s),
              median(batch_s));
  return 0;
}
