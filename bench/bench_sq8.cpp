// SQ8 scan against FAISS IndexScalarQuantizer (QT_8bit, inner product on normalized vectors):
// queries per second one query at a time on 8 threads, and recall@10 against exact search, on
// clustered synthetic data. Rounds alternate between the two; medians are reported.
//
//   bench_sq8            both data sets (1,000,000 x 128 and 100,000 x 1536)
//   bench_sq8 N D        one data set of N vectors of D components
#include <faiss/IndexFlat.h>
#include <faiss/IndexScalarQuantizer.h>
#include <omp.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include "storage/sq/scalar_quantized_storage.hpp"

namespace {

using namespace trelm;
using Clock = std::chrono::steady_clock;
using idx_t = faiss::Index::idx_t;

// Used in main for both the TBB pool and OpenMP, so the scan under test and the FAISS index get
// the same eight threads.
constexpr int kThreads = 8;
constexpr int kCentres = 1000;
// Training uses the first min(n, kTraining) rows: 20,000 of the 1,000,000-row set, and every row
// of a set smaller than 20,000.
constexpr uint64_t kTraining = 20000;
constexpr size_t kQueries = 200;
constexpr int kK = 10;
// Each round takes four timed measurements of at least kRoundSeconds each, so one data set spends
// at least 7 x 4 = 28 s measuring, plus the two warm-up runs.
constexpr int kRounds = 7;
constexpr double kRoundSeconds = 1.0;

// Points around kCentres gaussian centres (noise a fifth of the centres' spread), normalized so
// that inner product is cosine. Blocks are seeded by their number: the data never depends on
// the thread count.
std::vector<float> clustered(uint64_t n, uint64_t dim, uint32_t seed) {
  // The centres come from a fixed seed whatever seed is passed, so the data (seed 1) and the
  // queries (seed 2) scatter around the same 1,000 centres.
  std::vector<float> centres(static_cast<size_t>(kCentres) * dim);
  std::mt19937 crng(1234);
  std::normal_distribution<float> g;
  for (auto& x : centres) x = g(crng);
  std::vector<float> out(n * dim);
  const uint64_t block = 4096;
  // Rounds the block count up: 1,000,000 rows give 245 blocks, the last holding 1,000,000 - 244 x
  // 4,096 = 576 rows.
  tbb::parallel_for(uint64_t{0}, (n + block - 1) / block, [&](uint64_t b) {
    std::mt19937 rng(seed * 1000003u + static_cast<uint32_t>(b));
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::uniform_int_distribution<int> pick(0, kCentres - 1);
    for (uint64_t i = b * block; i < std::min(n, (b + 1) * block); ++i) {
      const float* c = &centres[static_cast<size_t>(pick(rng)) * dim];
      float* v = &out[i * dim];
      double norm = 0;
      for (uint64_t j = 0; j < dim; ++j) {
        v[j] = c[j] + noise(rng);
        norm += static_cast<double>(v[j]) * v[j];
      }
      // Unit length makes the inner product of IndexFlatIP, IndexScalarQuantizer and the store
      // equal to cosine similarity.
      const float inv = static_cast<float>(1.0 / std::sqrt(norm));
      for (uint64_t j = 0; j < dim; ++j) v[j] *= inv;
    }
  });
  return out;
}

// For each query, counts how many of the returned kK ids appear among the exact kK, over 200 x 10
// = 2,000 slots; 1,990 hits give 0.995. The -1 placeholders of missing hits never match.
double recall_at_k(const std::vector<int64_t>& truth, const std::vector<int64_t>& got) {
  size_t hit = 0;
  for (size_t q = 0; q < kQueries; ++q)
    for (int a = 0; a < kK; ++a)
      for (int b = 0; b < kK; ++b)
        if (got[q * kK + a] >= 0 && got[q * kK + a] == truth[q * kK + b]) ++hit;
  return static_cast<double>(hit) / (kQueries * kK);
}

// Runs queries one after another, cycling through the set, for at least kRoundSeconds.
template <class Fn>
double qps_of(Fn&& one_query) {
  // The query index cycles modulo kQueries, and the loop stops only once both a second has passed
  // and at least five queries have run.
  size_t done = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    one_query(done % kQueries);
    ++done;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < kRoundSeconds || done < 5);
  return static_cast<double>(done) / elapsed;
}

// Sorts a copy and takes the element at size / 2, which is the fourth of the seven rounds.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run(uint64_t n, uint64_t dim) {
  std::printf("== %llu x %llu, %d clusters, %d threads\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(dim), kCentres, kThreads);
  const auto data = clustered(n, dim, 1);
  const auto queries = clustered(kQueries, dim, 2);

  // Exact inner product on unit vectors is the exact cosine top 10 that both indexes are scored
  // against.
  std::vector<int64_t> truth(kQueries * kK);
  {
    faiss::IndexFlatIP exact(static_cast<int>(dim));
    exact.add(static_cast<idx_t>(n), data.data());
    std::vector<float> d(kQueries * kK);
    exact.search(kQueries, queries.data(), kK, d.data(), truth.data());
  }

  // Naming the directory by n and dim keeps the two default runs apart, and remove_all clears
  // anything left from an earlier run.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("trelm-bench-sq8-" + std::to_string(n) + "x" + std::to_string(dim));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const uint64_t train_n = std::min(n, kTraining);
  FloatRows training;
  training.reserve(train_n, train_n * dim);
  for (uint64_t i = 0; i < train_n; ++i) training.add_row(std::span(&data[i * dim], dim));
  // This timing spans training, every add and the flush to disk, while the FAISS timing below only
  // trains and adds in memory.
  auto t0 = Clock::now();
  auto created = ScalarQuantizedStorage::create(dir, dim, training);
  if (!created) {
    std::printf("create failed: %s\n", created.error().full().c_str());
    std::exit(1);
  }
  std::optional<ScalarQuantizedStorage> store(std::move(*created));
  for (uint64_t i = 0; i < n; ++i)
    if (!store->add(std::span(&data[i * dim], dim))) std::exit(1);
  if (!store->flush()) std::exit(1);
  const double ours_build = std::chrono::duration<double>(Clock::now() - t0).count();

  t0 = Clock::now();
  faiss::IndexScalarQuantizer peer(static_cast<int>(dim), faiss::ScalarQuantizer::QT_8bit,
                                   faiss::METRIC_INNER_PRODUCT);
  peer.train(static_cast<idx_t>(train_n), data.data());
  peer.add(static_cast<idx_t>(n), data.data());
  const double peer_build = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("build: trelm %.1f s (incl. file writes), faiss %.1f s\n", ours_build, peer_build);

  // The -1 fill stays wherever a query returns fewer than kK hits, and recall_at_k counts those
  // slots as misses.
  std::vector<int64_t> ours_ids(kQueries * kK, -1), peer_ids(kQueries * kK, -1);
  for (size_t q = 0; q < kQueries; ++q) {
    auto hits = store->search(std::span(&queries[q * dim], dim), kK);
    for (size_t r = 0; r < hits->size(); ++r) ours_ids[q * kK + r] = static_cast<int64_t>((*hits)[r].index);
  }
  {
    std::vector<float> d(kQueries * kK);
    peer.search(kQueries, queries.data(), kK, d.data(), peer_ids.data());
  }

  std::vector<float> dist(kK);
  std::vector<idx_t> ids(kK);
  // Aborts on a failed or short search, so a fast error path cannot count as a query.
  auto ours_one = [&](size_t q) {
    auto hits = store->search(std::span(&queries[q * dim], dim), kK);
    if (!hits || hits->size() != static_cast<size_t>(kK)) std::abort();
  };
  auto peer_one = [&](size_t q) { peer.search(1, &queries[q * dim], kK, dist.data(), ids.data()); };
  // Times whole 200-query calls until a second has passed, counting 200 queries per call; FAISS
  // spreads each call's queries over its OpenMP threads.
  auto peer_batch = [&] {
    std::vector<float> d(kQueries * kK);
    std::vector<idx_t> i(kQueries * kK);
    const auto start = Clock::now();
    size_t done = 0;
    double elapsed = 0;
    do {
      peer.search(kQueries, queries.data(), kK, d.data(), i.data());
      done += kQueries;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < kRoundSeconds);
    return static_cast<double>(done) / elapsed;
  };
  (void)qps_of(ours_one);  // warm the map and the pools
  (void)qps_of(peer_one);

  // One thread each: FAISS spends one thread on a single query, so this is the per-core match.
  tbb::task_arena single(1);
  // Within each round the measurements run back to back, so each round's ratio compares runs made
  // under similar machine load.
  std::vector<double> ours_qps, peer_qps, ratio, batch_qps, ours_single;
  for (int r = 0; r < kRounds; ++r) {
    ours_qps.push_back(qps_of(ours_one));
    peer_qps.push_back(qps_of(peer_one));
    ratio.push_back(ours_qps.back() / peer_qps.back());
    batch_qps.push_back(peer_batch());
    // Inside the one-thread arena, the store's parallel scan runs on a single worker.
    ours_single.push_back(single.execute([&] { return qps_of(ours_one); }));
  }
  const auto [rmin, rmax] = std::minmax_element(ratio.begin(), ratio.end());
  std::printf("QPS one query at a time (median of %d rounds):\n", kRounds);
  std::printf("  trelm SQ8 scan          %10.1f   (rounds %.1f .. %.1f)\n", median(ours_qps),
              *std::min_element(ours_qps.begin(), ours_qps.end()), *std::max_element(ours_qps.begin(), ours_qps.end()));
  std::printf("  faiss IndexSQ QT_8bit   %10.1f   (rounds %.1f .. %.1f)  [Debian generic x86-64 build, SSE2 kernels]\n",
              median(peer_qps), *std::min_element(peer_qps.begin(), peer_qps.end()),
              *std::max_element(peer_qps.begin(), peer_qps.end()));
  std::printf("  ratio trelm / faiss     %10.2f   (rounds %.2f .. %.2f)\n", median(ratio), *rmin, *rmax);
  std::printf("  faiss, %zu queries per call (its threads split the queries): %.1f QPS\n", kQueries,
              median(batch_qps));
  std::printf("  trelm on one thread: %.1f QPS, %.2f x faiss's single query\n", median(ours_single),
              median(ours_single) / median(peer_qps));
  std::printf("recall@%d against exact search: trelm %.4f, faiss %.4f\n\n", kK, recall_at_k(truth, ours_ids),
              recall_at_k(truth, peer_ids));
  std::fflush(stdout);
  store.reset();  // release the map before the files go
  std::filesystem::remove_all(dir);
}

}  // namespace

// The global_control lives until main returns, capping every TBB pool for both runs.
int main(int argc, char** argv) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
  omp_set_num_threads(kThreads);
  // With exactly two arguments, runs one set of N x D parsed as decimal; otherwise runs the two
  // default sets in turn.
  if (argc == 3) {
    run(std::strtoull(argv[1], nullptr, 10), std::strtoull(argv[2], nullptr, 10));
    return 0;
  }
  run(1000000, 128);
  run(100000, 1536);
  return 0;
}
