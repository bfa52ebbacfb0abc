// Population and search of a trained IVF index: where records go, what a query finds and how it
// is scored, deleted records, records added after training, and repeated training.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "test_ivf_support.hpp"

namespace trelm {
namespace {

using namespace ivf_test;
using hnsw_test::half_cosine_of;
using hnsw_test::ids_of;

constexpr uint64_t kDim = 24, kNlist = 8;

IvfConfig small_config(uint64_t nprobe = 2) {
  IvfConfig c = IvfConfig::configured(kNlist, nprobe);
  c.tolerance = 0.0f;
  return c;
}

// 8 clusters of 25: each partition ends up smaller than ef_search, so a partition search reaches
// all of its records and the answers below should not depend on the graphs' random shape (the
// graphs are seeded all the same, so that a failure can be replayed).
class IvfSearchTest : public ::testing::Test {
 protected:
  ::testing::ScopedTrace seed_trace{__FILE__, __LINE__, graph_seed_note()};
  void SetUp() override {
    store.add(rows);
    train_quietly(index, float_rows(rows));
    index.populate(*store, store->count());
  }
  Rows rows = hnsw_test::clustered_rows(kNlist, 25, kDim, 0.2f, 5);
  TestStore store{kDim};
  IvfIndex index = seeded_index(small_config());

  std::vector<SearchHit> search(const std::vector<float>& q, uint64_t k, const LiveSet* live = nullptr) const {
    auto hits = index.search(q, k, &*store, live);
    EXPECT_TRUE(hits) << hits.error().full();
    return hits ? *hits : std::vector<SearchHit>{};
  }
};

TEST(IvfSearch, UntrainedAnswersWithTheExactScan) {
  TestStore store(kDim, hnsw_test::random_rows(300, kDim, 2));
  IvfIndex index(IvfConfig::default_index());
  LiveSet live;
  for (uint64_t i = 0; i < 300; i += 2) live.insert(i);
  const auto q = hnsw_test::random_rows(1, kDim, 3)[0];
  for (const LiveSet* l : {static_cast<const LiveSet*>(nullptr), static_cast<const LiveSet*>(&live)}) {
    const auto got = index.search(q, 10, &*store, l);
    ASSERT_TRUE(got);
    const auto want = store->search(q, 10, l);
    ASSERT_EQ(ids_of(*got), ids_of(want));
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*got)[i].score, want[i].score);
  }
  const auto own = index.search(*store->get(17), 1, &*store);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->front().index, 17u);
  EXPECT_NEAR(own->front().score, 1.0f, 1e-6f);
  EXPECT_EQ(index.place_missing(*store), 0u);
}

TEST(IvfSearch, MissingStoreIsAnError) {
  IvfIndex untrained(small_config());
  const std::vector<float> q(kDim, 1.0f);
  auto r = untrained.search(q, 3, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Vector storage not initialized");
  IvfIndex trained(small_config());
  train_quietly(trained, float_rows(hnsw_test::random_rows(50, kDim, 4)));
  r = trained.search(q, 3, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Vector storage required for IVF search");
}

TEST_F(IvfSearchTest, PopulationPlacesEveryRecordOnceUnderItsNearestCentroid) {
  expect_each_placed_once(index, rows.size());
  const auto c = index.centroids();
  for (uint64_t id = 0; id < rows.size(); ++id) {
    uint64_t best = 0;
    float best_d = 2.0f;
    for (uint64_t p = 0; p < kNlist; ++p) {
      const std::vector<float> centroid(c.begin() + static_cast<ptrdiff_t>(p * kDim), c.begin() + static_cast<ptrdiff_t>((p + 1) * kDim));
      const float d = half_cosine_of(rows[id], centroid);
      if (d < best_d) best_d = d, best = p;
    }
    EXPECT_EQ(index.partition_of(id), best) << id;
  }
  // Everything is placed already: populating again adds nothing.
  index.populate(*store, store->count());
  expect_each_placed_once(index, rows.size());
  EXPECT_EQ(index.place_missing(*store), 0u);
}

TEST_F(IvfSearchTest, StoredVectorFindsItselfFirstWithSimilarityScores) {
  for (uint64_t id = 0; id < rows.size(); id += 7) {
    const auto hits = search(rows[id], 10);
    ASSERT_EQ(hits.size(), 10u) << id;
    EXPECT_EQ(hits.front().index, id);
    EXPECT_NEAR(hits.front().score, 1.0f, 1e-6f);
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].score, 1.0f - half_cosine_of(rows[id], rows[hits[i].index])) << id;
      if (i > 0) {
        EXPECT_TRUE(hits[i - 1].score > hits[i].score ||
                    (hits[i - 1].score == hits[i].score && hits[i - 1].index < hits[i].index))
            << id << " at " << i;
      }
    }
  }
}

TEST_F(IvfSearchTest, ProbesAndKBoundTheResult) {
  const auto& q = rows[30];
  EXPECT_TRUE(search(q, 0).empty());
  IvfIndex none = seeded_index(small_config(0));
  train_quietly(none, float_rows(rows));
  none.populate(*store, store->count());
  const auto r = none.search(q, 10, &*store);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());

  // nprobe beyond nlist probes every partition: with k beyond the records, all of them come back.
  IvfIndex all = seeded_index(small_config(1000));
  train_quietly(all, float_rows(rows));
  all.populate(*store, store->count());
  for (uint64_t k : {uint64_t{500}, UINT64_MAX}) {
    const auto hits = all.search(q, k, &*store);
    ASSERT_TRUE(hits);
    const auto list = ids_of(*hits);
    const std::set<uint64_t> ids(list.begin(), list.end());
    EXPECT_EQ(hits->size(), rows.size());
    EXPECT_EQ(ids.size(), rows.size());
  }
  // A single probe holds only the records of the query's own partition.
  IvfIndex one = seeded_index(small_config(1));
  train_quietly(one, float_rows(rows));
  one.populate(*store, store->count());
  const auto hits = one.search(q, 500, &*store);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), one.partition(*one.partition_of(30)).size());
  for (const auto& h : *hits) EXPECT_EQ(one.partition_of(h.index), one.partition_of(30));
}

TEST_F(IvfSearchTest, DeletedRecordsTakeNoPlace) {
  const uint64_t q = 40;
  const auto before = search(rows[q], 5);
  LiveSet live;
  for (uint64_t i = 0; i < rows.size(); ++i) live.insert(i);
  for (const auto& h : before) live.erase(h.index);
  const auto after = search(rows[q], 5, &live);
  ASSERT_EQ(after.size(), 5u);
  for (const auto& h : after) EXPECT_TRUE(live.contains(h.index)) << h.index;
  EXPECT_LE(after.front().score, before.back().score);
}

TEST_F(IvfSearchTest, RecordsAddedAfterTrainingArePlacedOnce) {
  const Rows more = hnsw_test::clustered_rows(3, 10, kDim, 0.2f, 6);
  store.add(more);
  const uint64_t n = rows.size() + more.size();
  EXPECT_EQ(index.place_missing(*store), more.size());
  expect_each_placed_once(index, n);
  EXPECT_EQ(index.place_missing(*store), 0u);
  for (uint64_t i = 0; i < more.size(); ++i) {
    const auto hits = search(more[i], 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].index, rows.size() + i);
  }
}

// A partition's graph takes the records added after training batch by batch; batches of
// near-duplicates must not cut the older records of the partition off from the searches for them
// (see HnswInsertMissing.OlderRecordsStayFoundAfterBatchesOfNearDuplicates).
TEST(IvfSearch, OlderRecordsStayFoundAfterBatchesOfNearDuplicates) {
  SCOPED_TRACE(graph_seed_note());
  const auto d = hnsw_test::spread_then_dense(64, 5, 1000, 8, 500, 11);
  const auto missed = [&](const IvfIndex& index, const TestStore& store) {
    size_t n = 0;
    for (uint64_t i = 0; i < d.older.size(); ++i) {
      const auto hits = index.search(d.older[i], 10, &*store);
      EXPECT_TRUE(hits) << hits.error().full();
      const auto found = hits ? ids_of(*hits) : std::vector<uint64_t>{};
      n += std::find(found.begin(), found.end(), i) == found.end();
    }
    return n;
  };
  TestStore store(64, d.older), together(64, d.older);
  IvfIndex index = seeded_index(IvfConfig::configured(5, 1)), one = seeded_index(IvfConfig::configured(5, 1));
  train_quietly(index, float_rows(d.older));
  train_quietly(one, float_rows(d.older));
  index.populate(*store, store->count());
  for (const Rows& batch : d.later) {
    store.add(batch);
    together.add(batch);
    ASSERT_EQ(index.place_missing(*store), batch.size());
  }
  one.populate(*together, together->count());
  const size_t by_batches = missed(index, store), at_once = missed(one, together);
  EXPECT_LE(by_batches, std::max<size_t>(3 * at_once, d.older.size() / 50))
      << by_batches << " of " << d.older.size() << " older records missed (" << at_once << " in one batch)";
}

// A partition's graph, filled in one population, gets the repairs the database's graph gets when
// built: the records that no walk reaches (here the spread-out ones, crowded out by near-duplicates
// inserted alongside) are linked. With every partition probed, a search for a record's own vector
// finds it about as surely as the graph does.
TEST(IvfSearch, OnePopulationFindsRecordsAmongNearDuplicates) {
  SCOPED_TRACE(graph_seed_note());
  const auto d = hnsw_test::spread_then_dense(128, 10, 2000, 1, 8000, 13);
  TestStore store(128, d.older);
  store.add(d.later[0]);
  IvfIndex index = seeded_index(IvfConfig::configured(10, 10));
  train_quietly(index, ivf_training_sample(*store));
  index.populate(*store, store->count());
  size_t missed = 0;
  for (uint64_t i = 0; i < d.older.size(); ++i) {
    const auto hits = index.search(d.older[i], 10, &*store);
    ASSERT_TRUE(hits) << hits.error().full();
    const auto found = ids_of(*hits);
    missed += std::find(found.begin(), found.end(), i) == found.end();
  }
  EXPECT_LE(missed, d.older.size() / 100) << missed << " of " << d.older.size() << " spread-out records missed";
}

TEST_F(IvfSearchTest, RetrainingStartsFromEmptyPartitions) {
  train_quietly(index, float_rows(rows), 2);
  for (uint64_t p = 0; p < kNlist; ++p) EXPECT_EQ(index.partition(p).size(), 0u);
  EXPECT_EQ(index.partition_of(0), std::nullopt);
  index.populate(*store, store->count());
  expect_each_placed_once(index, rows.size());
  for (uint64_t id = 0; id < rows.size(); ++id) {
    int holders = 0;
    for (uint64_t p = 0; p < kNlist; ++p) holders += index.partition(p).contains(id);
    EXPECT_EQ(holders, 1) << id;
  }
}

// One seed, one index: records enter their partitions in the same order and draw the same levels,
// so partitions that one task each builds come out byte for byte the same.
TEST_F(IvfSearchTest, SeededIndexRebuildsTheSamePartitions) {
  IvfIndex again = seeded_index(small_config());
  train_quietly(again, float_rows(rows));
  again.populate(*store, store->count());
  for (uint64_t p = 0; p < kNlist; ++p) EXPECT_EQ(again.partition(p).to_bytes(), index.partition(p).to_bytes()) << p;
}

TEST_F(IvfSearchTest, PopulatePlacesOnlyTheRangeItIsGiven) {
  IvfIndex partial = seeded_index(small_config());
  train_quietly(partial, float_rows(rows));
  partial.populate(*store, 120);
  for (uint64_t id = 0; id < rows.size(); ++id) EXPECT_EQ(partial.partition_of(id).has_value(), id < 120) << id;
  EXPECT_EQ(partial.place_missing(*store), rows.size() - 120);
  expect_each_placed_once(partial, rows.size());
}

TEST(IvfSearch, IndexWithoutPartitionsStaysAFlatScan) {
  TestStore store(kDim, hnsw_test::random_rows(40, kDim, 8));
  IvfIndex index(IvfConfig::configured(0, 10));
  train_quietly(index, float_rows(hnsw_test::random_rows(40, kDim, 8)));
  EXPECT_FALSE(index.trained());
  index.populate(*store, 40);
  EXPECT_EQ(index.place_missing(*store), 0u);
  const auto q = *store->get(3);
  const auto hits = index.search(q, 5, &*store);
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids_of(*hits), ids_of(store->search(q, 5)));
}

}  // namespace
}  // namespace trelm
