// Insertion: the first nodes, neighbour limits, re-insertion, filling in missing records, and the
// neighbour selection keeping clustered data in one connected graph.
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <numeric>

#include "index/hnsw/hnsw_graph.hpp"
#include "test_hnsw_support.hpp"

namespace trelm {
namespace {

using namespace hnsw_test;

// Every node on level 0, so that the tests below know the graph's shape.
HnswConfig flat_config(uint64_t m) {
  HnswConfig c = HnswConfig::with_m(m, 100, 50);
  c.ml = 0.0f;
  return c;
}

std::vector<uint64_t> iota_ids(uint64_t n) {
  std::vector<uint64_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0);
  return ids;
}

TEST(HnswInsert, FirstNodesBecomeEntryAndLinkBothWays) {
  TestStore store(16, random_rows(3, 16, 1));
  HnswIndex g(flat_config(4));
  ASSERT_TRUE(g.insert(0, *store));
  EXPECT_EQ(g.entry_point(), 0u);
  EXPECT_EQ(g.max_level(), 0u);
  EXPECT_TRUE(g.neighbors(0, 0).empty());
  ASSERT_TRUE(g.insert(1, *store));
  EXPECT_EQ(g.neighbors(0, 0), std::vector<uint64_t>{1});
  EXPECT_EQ(g.neighbors(1, 0), std::vector<uint64_t>{0});
  EXPECT_EQ(g.entry_point(), 0u);
}

// A node that draws a higher level than the graph's top becomes the entry point; its layers above
// the old top stay empty.
TEST(HnswInsert, HigherNodeTakesOverTheEntryPoint) {
  TestStore store(16, random_rows(2, 16, 2));
  HnswConfig tall = flat_config(4);
  tall.ml = std::numeric_limits<float>::max();  // every draw gives the top level
  auto tall_graph = graph_from(graph_file({{0, 0, {{}}}}, 0, 0, tall));
  ASSERT_TRUE(tall_graph.insert(1, *store));
  EXPECT_EQ(tall_graph.entry_point(), 1u);
  EXPECT_EQ(tall_graph.max_level(), HNSW_LEVEL_CAP);
  EXPECT_EQ(tall_graph.neighbors(1, 0), std::vector<uint64_t>{0});
  EXPECT_EQ(tall_graph.neighbors(0, 0), std::vector<uint64_t>{1});
  for (uint64_t layer = 1; layer <= HNSW_LEVEL_CAP; ++layer) EXPECT_TRUE(tall_graph.neighbors(1, layer).empty());
}

TEST(HnswInsert, ListsStayWithinLimits) {
  SCOPED_TRACE(graph_seed_note());
  const size_t n = 2000;
  TestStore store(16, random_rows(n, 16, 3));
  HnswConfig c = HnswConfig::with_m(4, 40, 20);
  c.ml = 1.0f;  // many upper layers, so that m_max is exercised as much as m_max0
  HnswIndex g = seeded_graph(c);
  EXPECT_EQ(g.insert_missing(*store), n);
  expect_well_formed(g, iota_ids(n));
  EXPECT_GE(g.max_level(), 3u);
}

TEST(HnswInsert, ReinsertKeepsOneNodeAndItsIncomingLinks) {
  SCOPED_TRACE(graph_seed_note());
  const size_t n = 200;
  const Rows rows = random_rows(n, 16, 4);
  TestStore store(16, rows);
  HnswIndex g = seeded_graph(HnswConfig::with_m(6, 50, 20));
  g.insert_missing(*store);
  std::vector<uint64_t> pointing_at_7;
  for (uint64_t id = 0; id < n; ++id) {
    const auto l = g.neighbors(id, 0);
    if (std::find(l.begin(), l.end(), 7) != l.end()) pointing_at_7.push_back(id);
  }
  const auto old_level = *g.level(7);
  ASSERT_TRUE(g.insert(7, *store));
  EXPECT_EQ(g.size(), n);
  EXPECT_GE(*g.level(7), old_level);
  expect_well_formed(g, iota_ids(n));
  for (uint64_t id : pointing_at_7) {
    const auto l = g.neighbors(id, 0);
    EXPECT_EQ(std::count(l.begin(), l.end(), 7), 1) << id;
  }
  EXPECT_EQ(ids_of(g.search(rows[7], 1, *store)), std::vector<uint64_t>{7});
}

// A record that is not readable is still inserted, at the largest distance from everything.
TEST(HnswInsert, UnreadableRecordIsInsertedAllTheSame) {
  SCOPED_TRACE(graph_seed_note());
  TestStore store(16, random_rows(50, 16, 5));
  HnswIndex g = seeded_graph(HnswConfig::with_m(4, 20, 20));
  g.insert_missing(*store);
  ASSERT_TRUE(g.insert(500, *store));
  EXPECT_TRUE(g.contains(500));
  EXPECT_FALSE(g.contains(499));
  auto ids = iota_ids(50);
  ids.push_back(500);
  expect_well_formed(g, ids);
}

TEST(HnswInsertMissing, InsertsOnlyWhatTheGraphLacks) {
  SCOPED_TRACE(graph_seed_note());
  const Rows rows = random_rows(700, 16, 6);
  TestStore store(16, Rows(rows.begin(), rows.begin() + 500));
  HnswIndex g = seeded_graph(HnswConfig::with_m(6, 40, 20));
  EXPECT_TRUE(g.changed());  // a new graph has never been written
  EXPECT_EQ(g.insert_missing(*store), 500u);
  EXPECT_EQ(g.insert_missing(*store), 0u);
  store.add(Rows(rows.begin() + 500, rows.end()));
  EXPECT_EQ(g.insert_missing(*store), 200u);
  EXPECT_EQ(g.size(), 700u);
  expect_well_formed(g, iota_ids(700));

  // A graph holding scattered ids fills the gaps.
  HnswIndex sparse = seeded_graph(HnswConfig::with_m(6, 40, 20));
  for (uint64_t id : {650u, 3u, 10u, 0u}) ASSERT_TRUE(sparse.insert(id, *store));
  EXPECT_EQ(sparse.insert_missing(*store), 696u);
  EXPECT_EQ(sparse.insert_missing(*store), 0u);
  expect_well_formed(sparse, iota_ids(700));
}

// Two nodes that point only at each other cannot be reached from the entry point; the check
// after a batch of insertions links them back in.
TEST(HnswInsertMissing, JoinsIslandsBackIntoTheGraph) {
  SCOPED_TRACE(graph_seed_note());
  TestStore store(16, random_rows(13, 16, 8));
  std::vector<FileNode> nodes;
  for (uint64_t i = 0; i < 10; ++i) nodes.push_back({i, 0, {{(i + 1) % 10}}});
  nodes.push_back({10, 0, {{11}}});
  nodes.push_back({11, 0, {{10}}});
  auto g = graph_from(graph_file(nodes, 0, 0, HnswConfig::with_m(4, 20, 20)));
  g.seed_draws(graph_seed());
  ASSERT_EQ(g.insert_missing(*store), 1u);
  std::set<uint64_t> reached{*g.entry_point()};
  std::vector<uint64_t> todo{*g.entry_point()};
  while (!todo.empty()) {
    const uint64_t id = todo.back();
    todo.pop_back();
    for (uint64_t n : g.neighbors(id, 0))
      if (reached.insert(n).second) todo.push_back(n);
  }
  EXPECT_EQ(reached.size(), 13u);
}

// Tight, far-apart clusters are where plain nearest-neighbour lists fall apart into islands; the
// selection must keep every node reachable and every stored vector findable.
TEST(HnswInsert, ClusteredDataStaysConnected) {
  SCOPED_TRACE(graph_seed_note());
  const size_t clusters = 500, per = 100, dim = 16;
  const Rows rows = clustered_rows(clusters, per, dim, 0.01f, 7);
  TestStore store(dim, rows);
  HnswIndex g = seeded_graph(HnswConfig::with_m(16, 200, 50));
  ASSERT_EQ(g.insert_missing(*store), rows.size());

  std::vector<char> reached(rows.size(), 0);
  std::deque<uint64_t> queue{*g.entry_point()};
  reached[*g.entry_point()] = 1;
  size_t count = 1;
  while (!queue.empty()) {
    const uint64_t id = queue.front();
    queue.pop_front();
    for (uint64_t n : g.neighbors(id, 0))
      if (!reached[n]) {
        reached[n] = 1;
        ++count;
        queue.push_back(n);
      }
  }
  EXPECT_EQ(count, rows.size());

  size_t first = 0;
  for (uint64_t i = 0; i < rows.size(); ++i) {
    const auto hits = g.search(rows[i], 1, *store);
    first += !hits.empty() && hits[0].index == i;
  }
  EXPECT_GE(first, rows.size() * 99 / 100);
}

// Outliers among tight clusters are linked while the graph holds little near them; once it has
// grown, the few nodes that link to them can lie where no search for their neighbourhood passes.
// A node with few ways in must still be found by a search for its own vector.
TEST(HnswInsert, NodesWithFewWaysInAreFoundBySearchingForThem) {
  SCOPED_TRACE(graph_seed_note());
  const size_t dim = 24;
  for (uint32_t seed : {3u, 4u, 5u}) {
    Rows rows = clustered_rows(60, 80, dim, 0.05f, seed);
    const Rows outliers = random_rows(300, dim, seed + 100);
    rows.insert(rows.end(), outliers.begin(), outliers.end());
    TestStore store(dim, rows);
    HnswIndex g = seeded_graph(HnswConfig::with_m(8, 100, 32));
    ASSERT_EQ(g.insert_missing(*store), rows.size());
    std::vector<int> ways_in(rows.size(), 0);
    for (uint64_t i = 0; i < rows.size(); ++i)
      for (uint64_t n : g.neighbors(i, 0)) ++ways_in[n];
    size_t few = 0;
    for (uint64_t i = 0; i < rows.size(); ++i) {
      if (ways_in[i] > 4) continue;
      ++few;
      const auto hits = g.search(rows[i], 1, *store);
      ASSERT_FALSE(hits.empty());
      EXPECT_EQ(hits[0].index, i) << "seed " << seed << ", " << ways_in[i] << " ways in";
    }
    EXPECT_GT(few, 0u) << "seed " << seed;
  }
}

// The older records of `d`, inserted into `g` before the later ones, stay about as findable as when
// all the rows go into a graph in one batch: missed by at most three times as many searches for
// their own vector, or by 2 % of them.
void expect_older_found_as_in_one_batch(const HnswIndex& g, const VectorStorage& store, const SpreadThenDense& d,
                                        uint64_t dim) {
  TestStore together(dim, d.older);
  for (const Rows& batch : d.later) together.add(batch);
  HnswIndex one = seeded_graph(HnswConfig::with_m(16, 200, 50));
  ASSERT_EQ(one.insert_missing(*together), store.count());
  const size_t by_batches = own_vectors_missed(g, d.older, store);
  const size_t at_once = own_vectors_missed(one, d.older, *together);
  EXPECT_LE(by_batches, std::max<size_t>(3 * at_once, d.older.size() / 50))
      << by_batches << " of " << d.older.size() << " older records missed (" << at_once << " in one batch)";
}

// Records stored spread out, then batch after batch of near-duplicates around the same centres:
// every newcomer is nearer to an older record than the older records are to each other, so the
// lists around them fill with newcomers, cutting them back drops the links towards the older
// records, and the walks towards an older record's vector pass through newcomers only. The older
// records keep their links among themselves, so no other check notices. Inserted in one batch, the
// same rows interleave and all stay findable; inserted batch by batch, they must stay findable
// about as well.
TEST(HnswInsertMissing, OlderRecordsStayFoundAfterBatchesOfNearDuplicates) {
  SCOPED_TRACE(graph_seed_note());
  const SpreadThenDense d = spread_then_dense(64, 5, 1000, 8, 500, 11);
  TestStore store(64, d.older);
  HnswIndex g = seeded_graph(HnswConfig::with_m(16, 200, 50));
  ASSERT_EQ(g.insert_missing(*store), d.older.size());
  for (const Rows& batch : d.later) {
    store.add(batch);
    ASSERT_EQ(g.insert_missing(*store), batch.size());
  }
  expect_older_found_as_in_one_batch(g, *store, d, 64);
}

// A record at a time, as a database persisted after every add takes them: each near-duplicate
// makes lists give up links to older records, and the look after its batch searches for those. The
// look's work follows the batch, not the graph: never more than its budget of searches per record,
// the rest owed to later looks. Within it, the older records stay about as findable as when the
// same rows are inserted at once.
TEST(HnswInsertMissing, OneRecordBatchesLookWithinTheirBudget) {
  SCOPED_TRACE(graph_seed_note());
  const SpreadThenDense d = spread_then_dense(128, 10, 2000, 1, 300, 17);
  TestStore store(128, d.older);
  HnswIndex g = seeded_graph(HnswConfig::with_m(16, 200, 50));
  ASSERT_EQ(g.insert_missing(*store), d.older.size());
  uint64_t searches = g.look_work().searches, most = 0;
  for (const auto& row : d.later[0]) {
    store.add({row});
    ASSERT_EQ(g.insert_missing(*store), 1u);
    const HnswIndex::LookWork w = g.look_work();
    ASSERT_LE(w.searches - searches, hnsw::kLookSearchesPerRecord);
    most = std::max(most, w.searches - searches);
    searches = w.searches;
    ASSERT_LE(w.watched, hnsw::kWatchCap);
    ASSERT_LE(w.owed, hnsw::kOwedCap);
  }
  EXPECT_GT(most, 0u) << "no look searched: the fixture no longer cuts older records off";
  expect_older_found_as_in_one_batch(g, *store, d, 128);
}

// One seed, one build: a batch small enough to be inserted on one thread comes out byte for byte
// the same, and a parallel one gives every node the same level. Another seed builds another graph.
TEST(HnswSeededDraws, ReplayTheBuild) {
  const Rows rows = random_rows(1500, 16, 9);
  TestStore small(16, Rows(rows.begin(), rows.begin() + 40));
  TestStore large(16, rows);
  const HnswConfig c = HnswConfig::with_m(4, 40, 20);
  const auto build = [&](const TestStore& store, uint64_t seed) {
    HnswIndex g(c);
    g.seed_draws(seed);
    EXPECT_EQ(g.insert_missing(*store), store->count());
    return g;
  };
  const auto levels = [](const HnswIndex& g) {
    std::vector<uint64_t> out;
    for (uint64_t id = 0; id < g.size(); ++id) out.push_back(g.level(id).value_or(99));
    return out;
  };
  EXPECT_EQ(build(small, 5).to_bytes(), build(small, 5).to_bytes());
  EXPECT_NE(build(small, 5).to_bytes(), build(small, 6).to_bytes());
  EXPECT_EQ(levels(build(large, 5)), levels(build(large, 5)));
  EXPECT_NE(levels(build(large, 5)), levels(build(large, 6)));
}

}  // namespace
}  // namespace trelm
