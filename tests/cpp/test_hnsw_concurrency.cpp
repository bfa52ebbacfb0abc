// Insertions and queries from many threads at once (run under ThreadSanitizer in its own build).
// Only the first test uses the worker pool; the others start plain threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <thread>

#include "test_hnsw_support.hpp"

namespace trelm {
namespace {

using namespace hnsw_test;

// Recall against a brute-force scan done here, on this thread: the check itself stays free of
// any parallel code.
double recall_at_10(const HnswIndex& g, const VectorStorage& store, const Rows& rows, int queries) {
  size_t found = 0;
  for (int q = 0; q < queries; ++q) {
    const auto query = random_rows(1, rows[0].size(), 1000 + q)[0];
    std::vector<std::pair<float, uint64_t>> exact;
    for (uint64_t i = 0; i < rows.size(); ++i) exact.push_back({half_cosine_of(query, rows[i]), i});
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    for (const auto& h : g.search(query, 10, store))
      for (int i = 0; i < 10; ++i) found += exact[i].second == h.index;
  }
  return double(found) / double(queries * 10);
}

TEST(HnswConcurrency, ParallelInsertMissingBuildsASoundGraph) {
  SCOPED_TRACE(graph_seed_note());
  const size_t n = 6000, dim = 24;
  const Rows rows = random_rows(n, dim, 21);
  TestStore store(dim, rows);
  HnswIndex g = seeded_graph(HnswConfig::with_m(8, 80, 100));
  ASSERT_EQ(g.insert_missing(*store), n);
  std::vector<uint64_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0);
  expect_well_formed(g, ids);
  EXPECT_GE(recall_at_10(g, *store, rows, 50), 0.9);
}

// Many threads inserting scattered ids into one graph (as IVF population does), some of them the
// same id at the same time, which takes the exclusive path.
TEST(HnswConcurrency, ConcurrentSingleInsertions) {
  SCOPED_TRACE(graph_seed_note());
  const size_t n = 3000, dim = 24, threads = 8;
  const Rows rows = random_rows(n, dim, 22);
  TestStore store(dim, rows);
  HnswIndex g = seeded_graph(HnswConfig::with_m(8, 60, 100));
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < n; ++i) ids.push_back((i * 7919) % n);
  std::vector<std::thread> pool;
  std::atomic<bool> ok{true};
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (size_t i = t; i < n; i += threads)
        if (!g.insert(ids[i], *store)) ok = false;
      for (uint64_t i = 0; i < 20; ++i)  // every thread re-inserts the same few ids
        if (!g.insert(i, *store)) ok = false;
    });
  for (auto& th : pool) th.join();
  EXPECT_TRUE(ok);
  std::vector<uint64_t> all(n);
  std::iota(all.begin(), all.end(), 0);
  expect_well_formed(g, all);
  EXPECT_GE(recall_at_10(g, *store, rows, 50), 0.9);
}

TEST(HnswConcurrency, ConcurrentQueriesAgreeWithSerialOnes) {
  SCOPED_TRACE(graph_seed_note());
  const size_t n = 3000, dim = 24, threads = 8, per_thread = 40;
  TestStore store(dim, random_rows(n, dim, 23));
  HnswIndex g = seeded_graph(HnswConfig::with_m(8, 60, 40));
  for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(g.insert(i, *store));  // no pool: only the queries run at once
  const Rows queries = random_rows(threads * per_thread, dim, 24);
  std::vector<std::vector<uint64_t>> serial;
  for (const auto& q : queries) serial.push_back(ids_of(g.search(q, 10, *store)));
  std::vector<std::vector<uint64_t>> parallel(queries.size());
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (size_t i = t * per_thread; i < (t + 1) * per_thread; ++i)
        parallel[i] = ids_of(g.search(queries[i], 10, *store));
    });
  for (auto& th : pool) th.join();
  EXPECT_EQ(parallel, serial);
}

}  // namespace
}  // namespace trelm
