// Layer search and query semantics, on hand-made graphs whose shape fixes the answer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "test_hnsw_support.hpp"

namespace trelm {
namespace {

using namespace hnsw_test;

constexpr size_t kDim = 8;

// Ten unit vectors 10 degrees apart in the first plane: row i at angle 10i.
Rows fan() {
  Rows rows;
  for (int i = 0; i < 10; ++i) {
    std::vector<float> v(kDim, 0.0f);
    const double a = i * 10.0 * std::numbers::pi / 180.0;
    v[0] = static_cast<float>(std::cos(a));
    v[1] = static_cast<float>(std::sin(a));
    rows.push_back(v);
  }
  return rows;
}

std::vector<float> at_degrees(double deg) {
  std::vector<float> v(kDim, 0.0f);
  v[0] = static_cast<float>(std::cos(deg * std::numbers::pi / 180.0));
  v[1] = static_cast<float>(std::sin(deg * std::numbers::pi / 180.0));
  return v;
}

HnswConfig with_ef_search(uint64_t ef) {
  HnswConfig c;
  c.ef_search = ef;
  return c;
}

// Nodes 0..n-1 of level 0 linked in a chain on layer 0 (i <-> i+1).
std::vector<FileNode> chain(uint64_t n) {
  std::vector<FileNode> nodes;
  for (uint64_t i = 0; i < n; ++i) {
    std::vector<uint64_t> l;
    if (i > 0) l.push_back(i - 1);
    if (i + 1 < n) l.push_back(i + 1);
    nodes.push_back({i, 0, {l}});
  }
  return nodes;
}

class HnswSearchTest : public ::testing::Test {
 protected:
  Rows rows = fan();
  TestStore store{kDim, rows};
};

TEST_F(HnswSearchTest, EmptyGraphAndZeroKFindNothing) {
  HnswIndex empty(HnswConfig{});
  EXPECT_TRUE(empty.search(rows[0], 5, *store).empty());
  const auto g = graph_from(graph_file(chain(10), 0, 0));
  EXPECT_TRUE(g.search(rows[0], 0, *store).empty());
}

TEST_F(HnswSearchTest, OneNodeIsFoundWithItsScore) {
  const auto g = graph_from(graph_file({{3, 0, {{}}}}, 3, 0));
  const auto q = at_degrees(45);
  const auto hits = g.search(q, 4, *store);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].index, 3u);
  EXPECT_EQ(hits[0].score, 1.0f - half_cosine_of(q, rows[3]));
}

// With ef at least the reachable nodes, the layer search returns all of them, nearest first, and
// the query keeps the first k.
TEST_F(HnswSearchTest, WideSearchReturnsEveryReachableNodeNearestFirst) {
  const auto g = graph_from(graph_file(chain(10), 0, 0, with_ef_search(100)));
  const auto q = at_degrees(63);
  const auto hits = g.search(q, 10, *store);
  ASSERT_EQ(hits.size(), 10u);
  std::vector<uint64_t> expected(10);
  std::iota(expected.begin(), expected.end(), 0);
  std::stable_sort(expected.begin(), expected.end(),
                   [&](uint64_t a, uint64_t b) { return half_cosine_of(q, rows[a]) < half_cosine_of(q, rows[b]); });
  EXPECT_EQ(ids_of(hits), expected);
  for (const auto& h : hits) EXPECT_EQ(h.score, 1.0f - half_cosine_of(q, rows[h.index]));
  EXPECT_EQ(ids_of(g.search(q, 3, *store)), std::vector<uint64_t>(expected.begin(), expected.begin() + 3));
}

// Upper layers are walked greedily: the descent follows nearer neighbours and stops where no
// neighbour is nearer; layer 0 without links then returns just that node.
TEST_F(HnswSearchTest, DescentMovesGreedilyToTheNearestNode) {
  struct Case {
    const char* name;
    bool broken_at_5;
    uint64_t expected;
  };
  for (const Case& c : {Case{"whole_chain", false, 9}, Case{"chain_cut_after_5", true, 5}}) {
    std::vector<FileNode> nodes;
    for (uint64_t i = 0; i < 10; ++i) {
      std::vector<uint64_t> up;
      if (i > 0) up.push_back(i - 1);
      if (i + 1 < 10 && !(c.broken_at_5 && i == 5)) up.push_back(i + 1);
      nodes.push_back({i, 1, {{}, up}});
    }
    const auto g = graph_from(graph_file(nodes, 0, 1, with_ef_search(1)));
    EXPECT_EQ(ids_of(g.search(at_degrees(95), 1, *store)), std::vector<uint64_t>{c.expected}) << c.name;
  }
}

// A node whose record is not readable lies at the largest float: it is taken only while the
// result set has room, and then ranks last with score -FLT_MAX.
TEST_F(HnswSearchTest, UnreadableNodeRanksLast) {
  auto nodes = chain(10);
  nodes[9].lists[0].insert(nodes[9].lists[0].begin(), 42);  // walked before node 8
  nodes.push_back({42, 0, {{9}}});
  const auto q = at_degrees(90);
  const auto wide = graph_from(graph_file(nodes, 9, 0, with_ef_search(100)));
  const auto hits = wide.search(q, 20, *store);
  ASSERT_EQ(hits.size(), 11u);
  EXPECT_EQ(hits.back().index, 42u);
  EXPECT_EQ(hits.back().score, -std::numeric_limits<float>::max());

  // ef = 2: node 42 enters while there is room and is pushed out by node 8.
  const auto narrow = graph_from(graph_file(nodes, 9, 0, with_ef_search(2)));
  EXPECT_EQ(ids_of(narrow.search(q, 1, *store)), std::vector<uint64_t>{9});
  EXPECT_EQ(ids_of(narrow.search(q, 2, *store)), (std::vector<uint64_t>{9, 8}));
}

TEST_F(HnswSearchTest, QueryOfAnotherLengthScoresZero) {
  const auto g = graph_from(graph_file(chain(10), 0, 0, with_ef_search(100)));
  const auto hits = g.search(std::vector<float>(kDim + 1, 1.0f), 3, *store);
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& h : hits) EXPECT_EQ(h.score, 0.0f);
}

// The walk ranks by dot products with inverse norms, but every returned score is the kernel's
// distance, and the hits are in its order: vectors of mixed lengths, a width that is not a whole
// number of SIMD registers, duplicated rows (exact ties), zero rows and a zero query.
TEST(HnswReturnedScores, AreTheKernelsAndInItsOrder) {
  SCOPED_TRACE(graph_seed_note());
  const size_t dim = 37;
  Rows rows = random_rows(1500, dim, 5);
  for (size_t i = 0; i < rows.size(); ++i)
    for (float& x : rows[i]) x *= 0.01f + float(i % 13) * 7.5f;
  for (size_t i = 0; i < 200; ++i) rows.push_back(rows[i * 3]);
  rows.push_back(std::vector<float>(dim, 0.0f));
  rows.push_back(std::vector<float>(dim, 0.0f));
  TestStore store(dim, rows);
  HnswIndex g = seeded_graph(HnswConfig::with_m(8, 64, 40));
  ASSERT_EQ(g.insert_missing(*store), rows.size());
  std::vector<std::vector<float>> queries;
  for (int qi = 0; qi < 30; ++qi) queries.push_back(random_rows(1, dim, 700 + qi)[0]);
  queries.push_back(rows[9]);
  queries.push_back(std::vector<float>(dim, 0.0f));
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    const auto& q = queries[qi];
    for (uint64_t k : {1, 10, 50}) {
      const auto hits = g.search(q, k, *store);
      ASSERT_EQ(hits.size(), k) << qi;
      for (size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].score, 1.0f - half_cosine_of(q, rows[hits[i].index])) << qi << " " << i;
        if (i > 0) {
          EXPECT_GE(hits[i - 1].score, hits[i].score) << qi << " " << i;
        }
      }
    }
  }
}

// Two records whose cosines with the query differ below f32's resolution get the same score; the
// one of them returned for the last place is the one nearer in exact arithmetic, wherever the
// two lie in the store and whichever the walk meets first.
TEST(HnswNearTies, TheLastPlaceGoesToTheExactlyNearerRecord) {
  constexpr size_t dim = 8;
  std::vector<float> nearer(dim, 0.0f), farther(dim, 0.0f), q(dim, 0.0f);
  nearer[0] = farther[0] = q[0] = 1.0f;
  nearer[1] = 1.0e-4f;
  farther[1] = 1.1e-4f;
  ASSERT_EQ(half_cosine_of(q, nearer), half_cosine_of(q, farther));
  struct Case {
    const char* name;
    bool nearer_first;
    uint64_t entry;
  };
  for (const Case& c : {Case{"nearer_stored_first_entry_0", true, 0}, Case{"nearer_stored_first_entry_1", true, 1},
                        Case{"farther_stored_first_entry_0", false, 0},
                        Case{"farther_stored_first_entry_1", false, 1}}) {
    const Rows rows = c.nearer_first ? Rows{nearer, farther} : Rows{farther, nearer};
    TestStore store(dim, rows);
    const auto g = graph_from(graph_file({{0, 0, {{1}}}, {1, 0, {{0}}}}, c.entry, 0, with_ef_search(10)));
    const auto hits = g.search(q, 1, *store);
    ASSERT_EQ(hits.size(), 1u) << c.name;
    EXPECT_EQ(hits[0].index, c.nearer_first ? 0u : 1u) << c.name;
    EXPECT_EQ(hits[0].score, 1.0f - half_cosine_of(q, nearer)) << c.name;
    EXPECT_EQ(g.search(q, 2, *store).size(), 2u) << c.name;
  }
}

// Deleted nodes are walked through but never returned, and the search keeps going until it holds
// k live nodes when that many are reachable.
TEST(HnswDeletedIds, LiveResultsFillK) {
  SCOPED_TRACE(graph_seed_note());
  const size_t n = 3000, dim = 16;
  const Rows rows = random_rows(n, dim, 11);
  TestStore store(dim, rows);
  HnswIndex g = seeded_graph(HnswConfig::with_m(8, 64, 64));
  ASSERT_EQ(g.insert_missing(*store), n);

  struct Case {
    const char* name;
    uint64_t keep_every;  // ids i with i % keep_every == 0 stay live
  };
  for (const Case& c : {Case{"most_live", 1}, Case{"one_in_ten", 10}, Case{"one_in_three_hundred", 300}}) {
    LiveSet live;
    for (uint64_t i = 0; i < n; i += c.keep_every) live.insert(i);
    if (c.keep_every == 1) live.erase(*g.entry_point());
    const uint64_t live_count = (n + c.keep_every - 1) / c.keep_every - (c.keep_every == 1 ? 1 : 0);
    const uint64_t k = 10;
    size_t exact_overlap = 0;
    for (int qi = 0; qi < 20; ++qi) {
      const auto q = random_rows(1, dim, 100 + qi)[0];
      const auto hits = g.search(q, k, *store, &live);
      ASSERT_EQ(hits.size(), std::min<uint64_t>(k, live_count)) << c.name;
      for (const auto& h : hits) EXPECT_TRUE(live.contains(h.index)) << c.name;
      for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
      const auto exact = store->search(q, k, &live);
      for (const auto& e : exact)
        for (const auto& h : hits) exact_overlap += e.index == h.index;
    }
    EXPECT_GE(exact_overlap, 20 * k * 9 / 10) << c.name;
  }

  LiveSet none;
  EXPECT_TRUE(g.search(rows[0], 5, *store, &none).empty());
}

}  // namespace
}  // namespace trelm
