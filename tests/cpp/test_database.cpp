/*
 * Exercises TrelmDatabase end to end in a temporary directory. It covers argument checks at open,
 * refusal of a second opener, ids and metadata surviving a reopen, deletion, search that skips
 * deleted rows, batch search agreeing with single search, recovery when metadata runs past the
 * vector file, and the order and messages of add's checks. Small helpers build axis vectors of
 * dimension kDim, keep the parallel id, vector and metadata lists that add takes, open a database
 * reporting any error, and run the search_prepare then search_run sequence, keeping only the hit
 * ids.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "core/database/trelm_database.hpp"
#include "metadata/metadata_store.hpp"
#include "temp_dir.hpp"

namespace trelm {
namespace {

using testing::TempDir;

constexpr uint64_t kDim = 128;

// i wraps modulo kDim, so any index names a valid axis.
std::vector<float> axis(size_t i, float v = 1.0f) {
  std::vector<float> x(kDim, 0.0f);
  x[i % kDim] = v;
  return x;
}

// The three lists stay the same length, one entry per add call; metadata defaults to an empty JSON
// object.
struct Batch {
  std::vector<std::string> ids;
  FloatRows vectors;
  std::vector<std::string> metas;
  void add(std::string id, std::vector<float> v, std::string meta = "{}") {
    ids.push_back(std::move(id));
    vectors.add_row(v);
    metas.push_back(std::move(meta));
  }
};

// A failed open records a non-fatal test failure with the error message and returns null.
std::unique_ptr<TrelmDatabase> open_db(const TempDir& dir, std::string_view mode = "flat") {
  auto db = TrelmDatabase::open(dir.path().string(), kDim, mode);
  EXPECT_TRUE(db) << db.error().message();
  return db ? std::move(*db) : nullptr;
}

// Every search goes through search_prepare before search_run with the same query, and the hits
// keep the order search_run returns.
std::vector<std::string> search_ids(TrelmDatabase& db, std::span<const float> q, uint64_t k) {
  EXPECT_TRUE(db.search_prepare(q));
  auto hits = db.search_run(q, k);
  EXPECT_TRUE(hits);
  std::vector<std::string> out;
  for (const auto& h : *hits) out.push_back(*h.id);
  return out;
}

// The first case has both a bad dimension and a bad mode, and its message names only the
// dimension, so the dimension is checked first.
TEST(Database, ArgumentChecksComeBeforeTheFileSystem) {
  TempDir dir;
  const auto p = (dir / "new").string();
  struct Case {
    uint64_t dim;
    std::string mode;
    std::string message;
  } cases[] = {
      {127, "nonsense", "Dimension must be between 128 and 4096, got 127. Common values: 384 (MiniLM), 768 (MPNet/Cohere), 1024 (Cohere v3), 1536 (OpenAI)"},
      {4097, "flat", "Dimension must be between 128 and 4096, got 4097. Common values: 384 (MiniLM), 768 (MPNet/Cohere), 1024 (Cohere v3), 1536 (OpenAI)"},
      {128, "Quantum", "Invalid mode 'Quantum'. Choose: 'flat', 'hnsw', 'sq8', 'pq', or 'auto'"},
  };
  for (const auto& c : cases) {
    auto db = TrelmDatabase::open(p, c.dim, c.mode);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), Error::Kind::Value);
    EXPECT_EQ(db.error().message(), c.message);
  }
  // A path holding a NUL byte must also fail as a Value error, and the last check shows that none
  // of these opens created the directory p.
  auto nul = TrelmDatabase::open(p + std::string(1, '\0') + "x", 128, "flat");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), Error::Kind::Value);
  EXPECT_FALSE(std::filesystem::exists(p));
}

TEST(Database, SecondOpenerFailsWithoutTouchingFiles) {
  TempDir dir;
  auto first = open_db(dir);
  Batch b;
  b.add("a", axis(0));
  ASSERT_TRUE(first->add(b.ids, b.vectors, b.metas));
  const auto size_before = std::filesystem::file_size(dir / "vectors.bin");
  std::filesystem::remove(dir / "vectors.bin");  // the second opener must not recreate it
  // The first database is still open here, so this open fails creating metadata.db even with a
  // different dimension, and it must not recreate the removed vectors.bin.
  auto second = TrelmDatabase::open(dir.path().string(), 256, "flat");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Database init failed: Failed to create metadata.db");
  EXPECT_FALSE(std::filesystem::exists(dir / "vectors.bin"));
  (void)size_before;
}

// The relative path "rel" is opened while the working directory is the temp dir, and the working
// directory is restored before writing. The file still lands in dir/rel, with 24 bytes plus one
// 128-float record, i.e. 536 bytes.
TEST(Database, DirectoryIsFixedWhenOpened) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto db = open_db(dir, "flat");
  db = nullptr;
  auto rel = TrelmDatabase::open("rel", kDim, "flat");
  ASSERT_TRUE(rel);
  std::filesystem::current_path(cwd);
  Batch b;
  b.add("x", axis(1));
  ASSERT_TRUE((*rel)->add(b.ids, b.vectors, b.metas));
  ASSERT_TRUE((*rel)->persist());
  EXPECT_EQ(std::filesystem::file_size(dir / "rel" / "vectors.bin"), 24u + kDim * 4);
}

// Five rows go in: "dup" twice and "gone", which is removed before persisting. After reopening,
// the ids list holds three names.
TEST(Database, IdsAndMetadataSurviveReopening) {
  TempDir dir;
  {
    auto db = open_db(dir);
    Batch b;
    b.add("a", axis(0), R"({"k":1})");
    b.add("b", axis(1));
    b.add("dup", axis(2));
    b.add("dup", axis(3));  // repeated inside one call: maps to its last index
    b.add("gone", axis(4));
    ASSERT_TRUE(db->add(b.ids, b.vectors, b.metas));
    EXPECT_EQ(db->remove(std::vector<std::string>{"gone"}), 1u);
    ASSERT_TRUE(db->persist());
  }
  auto db = open_db(dir);
  auto ids = db->get_all_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "dup"}));
  auto meta = db->get("a");
  ASSERT_TRUE(meta);
  // get returns the stored metadata with an "__id__" key placed before the caller's own keys.
  EXPECT_EQ(**meta, R"({"__id__":"a","k":1})");
  EXPECT_EQ(search_ids(*db, axis(0), 1), (std::vector<std::string>{"a"}));
  // The query along axis 3 finds the row at index 3, which carries the repeated id "dup".
  EXPECT_EQ(search_ids(*db, axis(3), 1), (std::vector<std::string>{"dup"}));
  // Five rows minus the removed one leaves four, both "dup" rows among them, so k = 5 yields four
  // hits.
  EXPECT_TRUE(search_ids(*db, axis(4), 5).size() == 4u) << "the deleted vector takes no place";
  auto gone = db->get("gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "ID not found: gone");
  // count() reports the five rows stored, the removed one included, not the live ids.
  EXPECT_EQ(db->count(), 5u);
}

TEST(Database, DeleteRemovesEveryOccurrenceOfARepeatedId) {
  TempDir dir;
  auto db = open_db(dir);
  Batch b;
  b.add("a", axis(0));
  b.add("a", axis(0, 2.0f));
  b.add("b", axis(1));
  ASSERT_TRUE(db->add(b.ids, b.vectors, b.metas));
  // "a" repeated and the unknown "zzz" count as one removal, yet both rows stored under "a"
  // disappear from search.
  EXPECT_EQ(db->remove(std::vector<std::string>{"a", "a", "zzz"}), 1u);
  EXPECT_EQ(search_ids(*db, axis(0), 10), (std::vector<std::string>{"b"}));
}

// There are 50 "near" rows along axis 0 with lengths 1 to 50, each cosine 1 to the query, and 20
// orthogonal "far" rows. After 48 near rows are removed, k = 5 must still be filled: the two
// surviving near rows first, then far rows.
TEST(Database, SearchReturnsKLiveVectorsDespiteDeletions) {
  TempDir dir;
  auto db = open_db(dir);
  Batch b;
  for (int i = 0; i < 50; ++i) b.add("near" + std::to_string(i), axis(0, 1.0f + i));
  for (int i = 0; i < 20; ++i) b.add("far" + std::to_string(i), axis(1));
  ASSERT_TRUE(db->add(b.ids, b.vectors, b.metas));
  std::vector<std::string> drop;
  for (int i = 0; i < 48; ++i) drop.push_back("near" + std::to_string(i));
  db->remove(drop);
  auto got = search_ids(*db, axis(0), 5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].substr(0, 4), "near");
  EXPECT_EQ(got[1].substr(0, 4), "near");
  EXPECT_EQ(got[2].substr(0, 3), "far");
}

// The batch runs its queries on the pool at once, each query's scan on the pool too; every answer
// must be the one that query gets alone.
TEST(Database, BatchSearchAnswersEachQueryAsASingleSearchDoes) {
  // A fixed seed gives both modes and every run the same data.
  std::mt19937 rng(3);
  std::normal_distribution<float> g;
  const auto random_rows = [&](size_t n) {
    FloatRows rows;
    for (size_t i = 0; i < n; ++i) {
      std::vector<float> v(kDim);
      for (auto& x : v) x = g(rng);
      rows.add_row(v);
    }
    return rows;
  };
  // These 300 rows serve only as training input for the product-quantized case.
  const FloatRows training = random_rows(300);
  const struct {
    const char* mode;
    std::function<std::unique_ptr<TrelmDatabase>(const TempDir&)> open;
  } cases[] = {
      {"flat", [](const TempDir& dir) { return open_db(dir); }},
      {"pq", [&](const TempDir& dir) {
         auto db = TrelmDatabase::new_product_quantized(dir.path().string(), kDim, training);
         EXPECT_TRUE(db) << db.error().message();
         return db ? std::move(*db) : nullptr;
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ::testing::internal::CaptureStdout();  // PQ training reports its progress
    auto db = c.open(dir);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(db) << c.mode;
    Batch b;
    const FloatRows data = random_rows(1500);  // several scan chunks per query
    for (size_t i = 0; i < data.size(); ++i) b.add("v" + std::to_string(i), {data.row(i).begin(), data.row(i).end()});
    // Copies far from their originals: exact ties that fall into different chunks and tasks.
    for (size_t i = 0; i < 40; ++i) b.add("dup" + std::to_string(i), {data.row(i).begin(), data.row(i).end()});
    ASSERT_TRUE(db->add(b.ids, b.vectors, b.metas)) << c.mode;
    std::vector<std::string> drop;
    // Every seventh "v" row is removed (0, 7, 14, …), so query row 0 survives only as its copy
    // dup0.
    for (int i = 0; i < 1500; i += 7) drop.push_back("v" + std::to_string(i));
    db->remove(drop);
    // Queries equal to duplicated rows rank the tied pair first; the rest are random.
    FloatRows queries;
    for (size_t i = 0; i < 8; ++i) queries.add_row(data.row(i));
    const FloatRows random_queries = random_rows(16);
    for (size_t i = 0; i < random_queries.size(); ++i) queries.add_row(random_queries.row(i));
    for (const uint64_t k : {uint64_t{5}, uint64_t{1400}}) {  // the kept-best and the keep-all scans
      // A batch prepare precedes each batch run, as the two-step protocol requires.
      ASSERT_TRUE(db->search_batch_prepare(queries));
      const auto batch = db->search_batch_run(queries, k);
      ASSERT_TRUE(batch) << c.mode;
      ASSERT_EQ(batch->size(), queries.size());
      for (size_t q = 0; q < queries.size(); ++q) {
        const auto single = db->search_run(queries.row(q), k);
        ASSERT_TRUE(single) << c.mode;
        ASSERT_EQ((*batch)[q].size(), single->size()) << c.mode << " query " << q;
        for (size_t i = 0; i < single->size(); ++i) {
          // Ids and scores must match exactly, so the order among tied hits must not depend on how
          // the batch splits its work.
          EXPECT_EQ(*(*batch)[q][i].id, *(*single)[i].id) << c.mode << " query " << q << " rank " << i;
          EXPECT_EQ((*batch)[q][i].score, (*single)[i].score) << c.mode << " query " << q << " rank " << i;
        }
      }
    }
  }
}

TEST(Database, PairsOfRecordsNeverFlushedAreDropped) {
  TempDir dir;
  {
    auto db = open_db(dir);
    Batch b;
    b.add("kept", axis(0));
    ASSERT_TRUE(db->add(b.ids, b.vectors, b.metas));
    ASSERT_TRUE(db->persist());
  }
  {
    // Metadata committed for index 1, but the record never counted by vectors.bin (a crash).
    auto meta = MetadataStore::open(dir.path());
    ASSERT_TRUE(meta);
    // Index 1 is written to the metadata store alone, while vectors.bin counts only the flushed
    // record at index 0.
    meta->insert(1, R"({"__id__":"ghost"})");
    meta->insert_id(1, "ghost");
    ASSERT_TRUE(meta->flush());
  }
  auto db = open_db(dir);
  // On reopen, metadata beyond vectors.bin's count is dropped, so only "kept" is listed.
  EXPECT_EQ(db->get_all_ids(), (std::vector<std::string>{"kept"}));
  Batch b;
  b.add("new", axis(1));
  // The next add reuses index 1 and must be found under its own id, not "ghost".
  ASSERT_TRUE(db->add(b.ids, b.vectors, b.metas));
  EXPECT_EQ(search_ids(*db, axis(1), 1), (std::vector<std::string>{"new"}));
}

TEST(Database, AddChecksRunInOrderAndChangeNothing) {
  TempDir dir;
  auto db = open_db(dir);
  Batch first;
  first.add("a", axis(0));
  ASSERT_TRUE(db->add(first.ids, first.vectors, first.metas));

  Batch b;
  b.add("a", axis(0));
  b.add("x", axis(1));
  b.ids.push_back("y");
  b.vectors.add_row(std::vector<float>(5, 1.0f));
  b.metas.push_back("{}");
  // This batch has a duplicate "a" and a 5-float vector at position 2. The message names only the
  // dimension, so dimensions are checked before duplicates.
  auto r = db->add(b.ids, b.vectors, b.metas);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Vector 2 has dimension 5, expected 128. Database was created with dimension 128. Common models: 384 "
            "(MiniLM), 768 (MPNet), 1536 (OpenAI)");
  Batch dup;
  dup.add("a", axis(0));
  r = db->add(dup.ids, dup.vectors, dup.metas);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Duplicate ID: 'a'. Use unique IDs or call delete() first.");
  std::vector<std::string> two{"p", "q"};
  r = db->add(two, dup.vectors, dup.metas);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ids, embeddings, and metadatas must have same length");
  // count stays 1, so none of the failing adds stored anything.
  EXPECT_EQ(db->count(), 1u);
}

TEST(Database, QuantizedModesWithoutStoreFailClearly) {
  TempDir dir;
  // Plain open accepts "PQ" without quantized storage, and describe keeps the mode string as
  // given.
  auto db = open_db(dir, "PQ");
  EXPECT_EQ(db->describe(), "Trelm(dimension=128, mode='PQ', vectors=0)");
  Batch none;
  // Even an empty add fails on the missing storage, as does an empty batch search below.
  auto r = db->add(none.ids, none.vectors, none.metas);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Add failed: Quantization enabled but quantized storage not initialized");
  const auto q = axis(0);
  ASSERT_TRUE(db->search_prepare(q));
  auto s = db->search_run(q, 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Search failed: Product Quantization enabled but storage not initialized");
  FloatRows empty;
  ASSERT_TRUE(db->search_batch_prepare(empty));
  auto bs = db->search_batch_run(empty, 1);
  ASSERT_FALSE(bs);
  EXPECT_EQ(bs.error().message(), "Batch search failed: Quantization enabled but quantized storage not initialized");
}

}  // namespace
}  // namespace trelm
