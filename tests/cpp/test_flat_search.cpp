/*
 * Tests the flat vector store's scan and the top-k selection it uses. select_top_k is checked on
 * small hit lists for its ordering rules: NaN ranks last, and when k covers every hit, a swap
 * followed by a stable sort decides the order of ties. The store, filled through open, add_batch
 * and flush in a temporary directory, is checked for cosine-scaled scores, zero and wrong-length
 * queries, parallel and batch scans equal to sequential scoring, concurrent first scans, deleted
 * records, and a truncated file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <thread>

#include "storage/flat/vector_storage.hpp"
#include "storage/scan.hpp"
#include "storage/search_hit.hpp"
#include "temp_dir.hpp"
#include "utils/distance/distance.hpp"

namespace trelm {
namespace {

using testing::TempDir;

std::vector<uint64_t> indexes(const std::vector<SearchHit>& hits) {
  std::vector<uint64_t> out;
  for (const auto& h : hits) out.push_back(h.index);
  return out;
}

// Indexes run 0, 1, 2… in list order, so the expected results read as positions in the score list.
std::vector<SearchHit> hits_of(std::initializer_list<float> scores) {
  std::vector<SearchHit> h;
  uint64_t i = 0;
  for (float s : scores) h.push_back({i++, s});
  return h;
}

struct TopKCase {
  const char* name;
  std::vector<SearchHit> hits;
  uint64_t k;
  std::vector<uint64_t> expected;
};

class SelectTopK : public ::testing::TestWithParam<TopKCase> {};

TEST_P(SelectTopK, KeepsDocumentedOrder) {
  const auto& c = GetParam();
  EXPECT_EQ(indexes(select_top_k(c.hits, c.k)), c.expected);
}

// A quiet NaN shared by the cases below.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Take "all_first_lowest_is_swapped" with scores 0.2, 0.9, 0.2, 0.5. The first lowest, index 0,
// swaps with the last hit, index 3, giving 3, 1, 2, 0. The stable descending sort then yields 1
// (0.9), 3 (0.5), 2 (0.2), 0 (0.2).
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectTopK,
    ::testing::Values(
        TopKCase{"empty", {}, 5, {}},
        TopKCase{"k0", hits_of({1, 2}), 0, {}},
        // k >= n: the first lowest trades places with the last hit, then a stable sort.
        TopKCase{"all_ties_only_the_swap_moves", hits_of({0.5, 0.5, 0.5}), 3, {2, 1, 0}},
        TopKCase{"all_swap_moves_last_before_equal_peers", hits_of({0.1, 0.7, 0.7, 0.7}), 10, {3, 1, 2, 0}},
        TopKCase{"all_first_lowest_is_swapped", hits_of({0.2, 0.9, 0.2, 0.5}), 4, {1, 3, 2, 0}},
        TopKCase{"k1_earliest_best", hits_of({0.3, 0.9, 0.1, 0.9}), 1, {1}},
        TopKCase{"partial", hits_of({0.3, 0.9, 0.1, 0.8, 0.5}), 2, {1, 3}},
        TopKCase{"nan_ranks_last_all", hits_of({kNaN, 0.5, -1.0}), 3, {1, 2, 0}},
        TopKCase{"nan_never_best", hits_of({kNaN, 0.1, kNaN}), 1, {1}},
        TopKCase{"nan_partial", hits_of({kNaN, 0.2, kNaN, 0.3, kNaN}), 2, {3, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SelectTopKStress, ManyNaNsNeverBreakTheSort) {
  std::vector<SearchHit> h;
  std::mt19937 rng(7);
  // 5000 hits, about a third of them NaN, check that the ordering stays consistent at scale.
  for (uint64_t i = 0; i < 5000; ++i) h.push_back({i, rng() % 3 == 0 ? kNaN : static_cast<float>(rng() % 100)});
  auto out = select_top_k(h, 4000);
  ASSERT_EQ(out.size(), 4000u);
  // No hit may score greater than the one before it under score_greater, NaN included.
  for (size_t i = 1; i < out.size(); ++i) EXPECT_FALSE(score_greater(out[i].score, out[i - 1].score));
}

// A store filled through the public path (append, flush) from explicit vectors.
class FlatStoreFixture : public ::testing::Test {
 protected:
  void fill(const std::vector<std::vector<float>>& vs) {
    // The dimension follows the first vector, or 128 for an empty list. A failure in open,
    // add_batch or flush ends the test before store is set.
    auto s = VectorStorage::open(dir.path(), vs.empty() ? 128 : vs[0].size());
    ASSERT_TRUE(s) << s.error().full();
    FloatRows r;
    for (const auto& v : vs) r.add_row(v);
    ASSERT_TRUE(s->add_batch(r));
    ASSERT_TRUE(s->flush());
    store.emplace(std::move(*s));
  }
  TempDir dir;
  // Stays empty until fill succeeds.
  std::optional<VectorStorage> store;
};

std::vector<float> axis(size_t dim, size_t i, float v = 1.0f) {
  std::vector<float> x(dim, 0.0f);
  x[i] = v;
  return x;
}

TEST_F(FlatStoreFixture, ScoresFollowCosineScale) {
  const auto q = axis(128, 0);
  std::vector<float> neg = q;
  neg[0] = -1.0f;
  // The records are the query itself, its negative, an orthogonal axis, and the zero vector. A
  // score is 1 − d/2 for cosine distance d, so they score 1, 0, 0.5 and 0.5.
  fill({q, neg, axis(128, 1), std::vector<float>(128, 0.0f)});
  auto hits = store->search(q, 10);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].index, 0u);
  EXPECT_NEAR(hits[0].score, 1.0f, 1e-6);
  // Orthogonal and zero records both score exactly one half; the lowest hit (index 1) traded
  // places with the last one before the stable sort, so index 3 now comes first.
  EXPECT_EQ(hits[1].score, 0.5f);
  EXPECT_EQ(hits[2].score, 0.5f);
  EXPECT_EQ(hits[1].index, 3u);
  EXPECT_EQ(hits[2].index, 2u);
  EXPECT_NEAR(hits[3].score, 0.0f, 1e-6);

  // A zero query scores 1 against the zero record and 0.5 against every other record.
  auto zero_q = store->search(std::vector<float>(128, 0.0f), 10);
  ASSERT_EQ(zero_q.size(), 4u);
  EXPECT_EQ(zero_q[0].index, 3u);
  EXPECT_EQ(zero_q[0].score, 1.0f);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(zero_q[i].score, 0.5f);

  // A 64-float query against 128-float records is not rejected; every record scores 0.
  auto wrong_len = store->search(std::vector<float>(64, 1.0f), 10);
  ASSERT_EQ(wrong_len.size(), 4u);
  for (const auto& h : wrong_len) EXPECT_EQ(h.score, 0.0f);
  EXPECT_TRUE(store->search(q, 0).empty());
}

TEST_F(FlatStoreFixture, KOneTiesGoToSmallestIndex) {
  std::vector<std::vector<float>> vs;
  // Records lie on axes 1 to 5, except 300 and 520 on axis 0, with 520 three times longer. Cosine
  // ignores length, so both score 1 and k = 1 keeps the smaller index, 300.
  for (int i = 0; i < 700; ++i) vs.push_back(axis(128, 1 + i % 5));
  vs[300] = axis(128, 0);
  vs[520] = axis(128, 0, 3.0f);
  fill(vs);
  auto hits = store->search(axis(128, 0), 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].index, 300u);
}

std::vector<std::vector<float>> random_vectors(size_t n, size_t dim, uint32_t seed) {
  // Seeded, so each call with the same arguments gives the same vectors.
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out)
    for (auto& x : v) x = g(rng);
  return out;
}

// The scan must equal a plain sequential scoring followed by the selection, for every path
// (chunk edges, the candidate path and the keep-everything path).
TEST_F(FlatStoreFixture, ParallelScanMatchesSequentialScan) {
  const auto vs = random_vectors(1000, 128, 3);
  fill(vs);
  const auto q = random_vectors(1, 128, 4)[0];
  std::vector<SearchHit> seq;
  // The reference scores each record with the same lane_dot, inverse_norm and cosine_from_dot
  // calls and the same 1 − d/2 mapping, so scores must match bit for bit.
  const float inv_q = inverse_norm(lane_dot(q.data(), q.data(), 128));
  for (uint64_t i = 0; i < vs.size(); ++i) {
    const float inv_v = inverse_norm(lane_dot(vs[i].data(), vs[i].data(), 128));
    const double d = cosine_from_dot(lane_dot(q.data(), vs[i].data(), 128), inv_q, inv_v);
    seq.push_back({i, 1.0f - static_cast<float>(d) * 0.5f});
  }
  // k straddles 256 and the record count of 1000, and 5000 exceeds it. Indexes are compared only
  // when k reaches the record count; otherwise only scores are compared.
  for (uint64_t k : {1ull, 2ull, 10ull, 255ull, 256ull, 257ull, 999ull, 1000ull, 5000ull}) {
    auto got = store->search(q, k);
    auto want = select_top_k(seq, std::min<uint64_t>(k, vs.size()));
    ASSERT_EQ(got.size(), want.size()) << k;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].score, want[i].score) << "k=" << k << " rank " << i;
      if (k >= vs.size()) {
        EXPECT_EQ(got[i].index, want[i].index);
      }
    }
  }
}

// Every query of a batch gets exactly its single search, whatever its place in the tiles of
// queries and the blocks of rows: dimensions on and off the vector width, query counts that leave
// partial tiles, row counts that leave a partial last chunk, and exact ties between copies.
TEST(FlatStoreBatch, EveryQueryEqualsItsSingleSearch) {
  for (const size_t dim : {1u, 3u, 16u, 17u, 100u, 128u, 784u, 1536u}) {
    TempDir dir;
    auto s = VectorStorage::open(dir.path(), dim);
    ASSERT_TRUE(s);
    auto vs = random_vectors(700, dim, static_cast<uint32_t>(dim));
    // Rows 600 to 619 copy rows 0 to 19, giving exact ties, and row 650 is zero.
    for (size_t i = 0; i < 20; ++i) vs[600 + i] = vs[i];
    vs[650] = std::vector<float>(dim, 0.0f);
    FloatRows rows;
    for (const auto& v : vs) rows.add_row(v);
    ASSERT_TRUE(s->add_batch(rows));
    ASSERT_TRUE(s->flush());
    FloatRows queries;
    for (size_t i = 0; i < 6; ++i) queries.add_row(vs[i]);
    queries.add_row(std::vector<float>(dim, 0.0f));
    // Seven fixed queries plus SCAN_QUERY_TILE + 14 random ones make a query count that leaves a
    // partial last tile.
    for (const auto& v : random_vectors(SCAN_QUERY_TILE + 14, dim, 99)) queries.add_row(v);
    // k = 700 equals the record count.
    for (const uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{700}}) {
      const auto batch = s->search_batch(queries, k);
      ASSERT_EQ(batch.size(), queries.size());
      for (size_t q = 0; q < queries.size(); ++q) {
        const auto single = s->search(queries.row(q), k);
        ASSERT_EQ(batch[q].size(), single.size());
        for (size_t i = 0; i < single.size(); ++i) {
          ASSERT_EQ(batch[q][i].index, single[i].index) << "dim " << dim << " k " << k << " query " << q;
          ASSERT_EQ(batch[q][i].score, single[i].score) << "dim " << dim << " k " << k << " query " << q;
        }
      }
    }
  }
}

// The first scans after records arrive fill the store's norms; several at once must each see them
// whole and agree with a later scan.
TEST_F(FlatStoreFixture, ConcurrentFirstScansAgree) {
  // Six threads search the freshly filled store at once, and each result is compared with a later
  // single search.
  const auto vs = random_vectors(3000, 40, 12);
  fill(vs);
  const auto q = random_vectors(1, 40, 13)[0];
  std::vector<std::vector<SearchHit>> got(6);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of got.
  for (auto& g : got) threads.emplace_back([&] { g = store->search(q, 7); });
  for (auto& t : threads) t.join();
  const auto want = store->search(q, 7);
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), want.size());
    for (size_t i = 0; i < g.size(); ++i) {
      EXPECT_EQ(g[i].index, want[i].index);
      EXPECT_EQ(g[i].score, want[i].score);
    }
  }
}

TEST_F(FlatStoreFixture, DeletedRecordsTakeNoPlace) {
  std::vector<std::vector<float>> vs;
  // Even indexes lie on axis 0 and odd ones on axis 1.
  for (int i = 0; i < 300; ++i) vs.push_back(axis(128, i % 2));
  fill(vs);
  LiveSet live;
  for (uint64_t i = 0; i < 300; ++i)
    if (i % 2 == 1 || i >= 290) live.insert(i);  // most axis-0 records are deleted
  // Only the even records from 290 to 298 are both live and on axis 0, exactly five, so all of
  // them must fill k = 5.
  auto hits = store->search(axis(128, 0), 5, &live);
  ASSERT_EQ(hits.size(), 5u);
  for (const auto& h : hits) {
    EXPECT_TRUE(live.contains(h.index));
    EXPECT_EQ(h.index % 2, 0u);
    EXPECT_GE(h.index, 290u);
  }
  LiveSet none;
  // An empty live set yields no hits at all.
  EXPECT_TRUE(store->search(axis(128, 0), 5, &none).empty());
}

TEST(FlatStoreDamage, ChunksFromFirstMissingRecordContributeNothing) {
  TempDir dir;
  {
    auto s = VectorStorage::open(dir.path(), 128);
    FloatRows r;
    // Each record is 128 floats, 512 bytes, so 600 records fill three chunks of 256.
    for (int i = 0; i < 600; ++i) r.add_row(axis(128, 0));
    ASSERT_TRUE(s->add_batch(r));
    ASSERT_TRUE(s->flush());
  }
  // Cut the file inside chunk 1 (records 256..511) while the header still counts 600.
  std::filesystem::resize_file(dir / "vectors.bin", 24 + 300 * 512);
  // The cut at 24 + 300 × 512 bytes keeps records 0 to 299, so chunk 1 lacks records 300 to 511.
  auto s = VectorStorage::open(dir.path(), 128);
  ASSERT_TRUE(s);
  // count still reads 600 from the header.
  EXPECT_EQ(s->count(), 600u);
  auto hits = s->search(axis(128, 0), 1000);
  // Only chunk 0, records 0 to 255, is scored; the chunk holding the first missing record and
  // every later chunk add nothing.
  ASSERT_EQ(hits.size(), 256u);
  for (const auto& h : hits) EXPECT_LT(h.index, 256u);
}

}  // namespace
}  // namespace trelm
