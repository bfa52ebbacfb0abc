/*
 * Tests the automatic mode choice that a database makes from its vector count and from the memory
 * total in a meminfo file the test writes, and the migrations between flat, HNSW and SQ8 stores
 * that persist carries out. Each test sets a memory total, opens a database, adds clustered
 * vectors and checks the exact lines printed, the files left in the directory, and that searching
 * with a stored vector returns its own id first. The failure cases check that a migration which
 * cannot run is announced once on standard error and leaves the current store serving.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <random>

#include "core/auto_tune/auto_tuner.hpp"
#include "core/database/trelm_database.hpp"
#include "temp_dir.hpp"
#include "test_seed.hpp"

namespace trelm {
namespace {

using testing::TempDir;

// Every vector has 128 components, which also fixes the SQ8 file sizes checked below at one byte
// per component after a 24-byte header.
constexpr uint64_t kDim = 128;

// A database directory plus a meminfo file the test controls; the graphs a migration builds are
// seeded.
class AutoMigration : public ::testing::Test {
 protected:
  ::testing::ScopedTrace seed_trace_{__FILE__, __LINE__, testing::graph_seed_note()};
  // Written in the form of a MemTotal line; the database reads this file in place of the system's,
  // so each test chooses the machine size.
  void set_ram_kb(uint64_t kb) { std::ofstream(meminfo_) << "MemTotal:       " << kb << " kB\n"; }
  std::unique_ptr<TrelmDatabase> open(std::string_view mode = "auto") {
    auto db = TrelmDatabase::open(dir_.path().string(), kDim, mode, meminfo_.c_str());
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return nullptr;
    (*db)->seed_graphs(testing::graph_seed());
    return std::move(*db);
  }
  // n clustered vectors with ids "v{first}..".
  void add(TrelmDatabase& db, uint64_t first, uint64_t n) {
    // Seeded from the first id, so a call with the same first and n yields the same vectors. Each
    // vector is Gaussian noise plus 8 in component (id mod 50), which makes 50 clusters; id 123
    // gets its 8 in component 23.
    std::mt19937 rng(static_cast<uint32_t>(first + 1));
    std::normal_distribution<float> g;
    std::vector<std::string> ids, metas;
    FloatRows rows;
    rows.reserve(n, n * kDim);
    for (uint64_t i = 0; i < n; ++i) {
      ids.push_back("v" + std::to_string(first + i));
      metas.push_back("{}");
      for (uint64_t j = 0; j < kDim; ++j) rows.push(g(rng) + ((first + i) % 50 == j ? 8.0f : 0.0f));
      rows.end_row();
    }
    ASSERT_TRUE(db.add(ids, rows, metas));
    // Kept so a test can search with the exact vector it just added; row(i) is the vector with id
    // first + i.
    last_rows_ = std::move(rows);
  }
  // What persist printed on standard output and standard error.
  std::pair<std::string, std::string> persist(TrelmDatabase& db) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(db.persist());
    auto out = ::testing::internal::GetCapturedStdout();
    return {out, ::testing::internal::GetCapturedStderr()};
  }
  std::string first_hit(TrelmDatabase& db, std::span<const float> q) {
    EXPECT_TRUE(db.search_prepare(q));
    auto hits = db.search_run(q, 1);
    EXPECT_TRUE(hits) << hits.error().message();
    // A failed or empty search gives an empty string, so it shows up as a mismatched id.
    return hits && !hits->empty() ? *(*hits)[0].id : "";
  }

  TempDir dir_;
  // The memory file sits beside the database directory, not inside it, and is named after it; it
  // is built from dir_, which is declared first and so already exists here.
  std::filesystem::path meminfo_ = dir_.path().parent_path() / (dir_.path().filename().string() + ".meminfo");
  FloatRows last_rows_;
};

TEST_F(AutoMigration, EnteringAutoModePrintsTheAnalysis) {
  // 16384000 kB divided by 1024 twice is the 15.625 GB printed below; with no vectors the choice
  // is Flat.
  set_ram_kb(16384000);
  ::testing::internal::CaptureStdout();
  auto db = open();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Trelm Adaptive Core active. Analyzing environment...\n"
            "Trelm Auto-Tuner: System RAM 15.625 GB | Vectors 0 -> Selected Mode: Flat\n");
  ::testing::internal::CaptureStdout();
  // The mode name is accepted in upper case too, and switching to auto prints the analysis again.
  ASSERT_TRUE(db->set_mode("AUTO"));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Vectors 0 -> Selected Mode: Flat"), std::string::npos);
}

TEST_F(AutoMigration, FiftyThousandVectorsOnALargeMachineBuildAGraph) {
  set_ram_kb(16 * 1024 * 1024);
  auto db = open();
  add(*db, 0, 49999);
  // At 49999 vectors nothing migrates and persist prints nothing; the single vector added next
  // brings the count to 50000 and triggers the graph build.
  EXPECT_EQ(persist(*db), std::make_pair(std::string(), std::string()));
  add(*db, 49999, 1);
  auto [out, err] = persist(*db);
  EXPECT_EQ(out,
            "Trelm Adaptive Core: Migrating from Flat to Hnsw\n"
            "  -> Building HNSW Graph for 50000 vectors...\n"
            "  -> HNSW Migration Complete.\n");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "hnsw.graph"));
  // A second persist finds the graph current and prints nothing.
  EXPECT_EQ(persist(*db).first, "");
  // Row 0 of the last add is the vector with id 49999.
  EXPECT_EQ(first_hit(*db, last_rows_.row(0)), "v49999");
  db.reset();

  // Reopened in Auto mode: the loaded graph serves at once, nothing migrates.
  ::testing::internal::CaptureStdout();
  db = open();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Vectors 50000 -> Selected Mode: Hnsw"), std::string::npos);
  EXPECT_EQ(persist(*db).first, "");
}

TEST_F(AutoMigration, FiftyThousandVectorsOnASmallMachineCompressToSq8) {
  // With 4 GiB the same 50000 vectors select SQ8 rather than a graph.
  set_ram_kb(4 * 1024 * 1024);
  auto db = open();
  add(*db, 0, 50000);
  auto [out, err] = persist(*db);
  EXPECT_EQ(out,
            "Trelm Adaptive Core: Migrating from Flat to Sq8\n"
            "  -> Compressing to SQ8 (Scalar Quantization)...\n"
            "  -> Quantizing 50000 vectors...\n"
            "  -> SQ8 Migration Complete.\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(db->count(), 50000u);
  EXPECT_EQ(first_hit(*db, last_rows_.row(123)), "v123");
  add(*db, 50000, 10);
  EXPECT_EQ(db->count(), 50010u);  // later adds go to the SQ8 store
  // Row 3 of the last add, which began at id 50000, is v50003.
  EXPECT_EQ(first_hit(*db, last_rows_.row(3)), "v50003");
  EXPECT_EQ(persist(*db).first, "");
  db.reset();
  // 24 + 50010 x 128 = 6401304 bytes: the header plus one byte per component for every record,
  // including those added after the migration.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "sq8_vectors.bin"), 24u + 50010u * kDim);
}

TEST_F(AutoMigration, ChoiceWithoutItsStoreLeavesFlatServingUntilTheMigration) {
  set_ram_kb(16 * 1024 * 1024);
  {
    auto db = open("flat");
    add(*db, 0, 50000);
  }
  // The records were written by a flat-mode database on a large machine; reopening in auto mode on
  // 2 GiB chooses SQ8.
  set_ram_kb(2 * 1024 * 1024);
  ::testing::internal::CaptureStdout();
  auto db = open();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("-> Selected Mode: Sq8"), std::string::npos);
  // The choice is Sq8 but no SQ8 store exists yet: adds and searches still work on the flat store...
  add(*db, 50000, 1);
  // ...and the next persist (here the one before the search) migrates.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(first_hit(*db, last_rows_.row(0)), "v50000");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Migrating from Flat to Sq8"), std::string::npos);
}

TEST_F(AutoMigration, Sq8MigrationDropsTheGraphItWouldBreak) {
  set_ram_kb(16 * 1024 * 1024);
  auto db = open();
  add(*db, 0, 50000);
  EXPECT_NE(persist(*db).first.find("HNSW Migration Complete"), std::string::npos);
  // The memory file is read again at persist, so shrinking it between persists moves the store
  // from the graph to SQ8.
  set_ram_kb(4 * 1024 * 1024);
  auto [out, err] = persist(*db);
  EXPECT_NE(out.find("Migrating from Hnsw to Sq8"), std::string::npos);
  EXPECT_EQ(err, "");
  EXPECT_EQ(first_hit(*db, last_rows_.row(77)), "v77");
  // The graph file goes with the graph: reopened, the SQ8 store serves alone in every mode.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "hnsw.graph"));
  for (const char* mode : {"auto", "flat", "hnsw"}) {
    db.reset();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    db = open(mode);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << mode;
    EXPECT_EQ(first_hit(*db, last_rows_.row(78)), "v78") << mode;
  }
}

TEST_F(AutoMigration, MigrationThatCannotRunIsAnnouncedOncePerObject) {
  set_ram_kb(16 * 1024 * 1024);
  {
    FloatRows training;
    std::mt19937 rng(5);
    std::normal_distribution<float> g;
    for (int i = 0; i < 300; ++i) {
      for (uint64_t j = 0; j < kDim; ++j) training.push(g(rng));
      training.end_row();
    }
    ::testing::internal::CaptureStdout();
    // The capture swallows the training progress lines; the PQ database then takes 50000 vectors,
    // so reopening in auto mode chooses Hnsw.
    auto pq = TrelmDatabase::new_product_quantized(dir_.path().string(), kDim, training);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(pq);
    add(**pq, 0, 50000);
  }
  ::testing::internal::CaptureStdout();
  auto db = open();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Vectors 50000 -> Selected Mode: Hnsw"), std::string::npos);
  // A PQ database has no flat store to build a graph from.
  auto [out, err] = persist(*db);
  EXPECT_EQ(out,
            "Trelm Adaptive Core: Migrating from Flat to Hnsw\n"
            "  -> Building HNSW Graph for 50000 vectors...\n");
  EXPECT_EQ(err, "Auto-Tuning Migration Warning: Cannot migrate to HNSW: No vector storage found.\n");
  // Later persists stay silent on both streams: the failure is reported once for each database
  // object.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(persist(*db), std::make_pair(std::string(), std::string()));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Searches print nothing either, and still return a hit.
  EXPECT_NE(first_hit(*db, last_rows_.row(3)), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(AutoMigration, NeverAppendsToAnSq8StoreThatHoldsRecords) {
  set_ram_kb(4 * 1024 * 1024);
  {
    // Another store's records in the directory (for example from an earlier life of it).
    FloatRows training;
    for (int i = 0; i < 3; ++i) training.add_row(std::vector<float>(kDim, static_cast<float>(i)));
    // A separate SQ8 database in a subdirectory, given one record; its two files are copied into
    // the main directory below, so the migration finds an SQ8 store that is not empty.
    auto other = TrelmDatabase::new_scalar_quantized((dir_ / "other").string(), kDim, training);
    ASSERT_TRUE(other);
    std::vector<std::string> ids{"x"}, metas{"{}"};
    FloatRows one;
    one.add_row(std::vector<float>(kDim, 1.0f));
    ASSERT_TRUE((*other)->add(ids, one, metas));
  }
  auto db = open();
  add(*db, 0, 50000);
  std::filesystem::copy_file(dir_ / "other" / "sq8_vectors.bin", dir_ / "sq8_vectors.bin");
  std::filesystem::copy_file(dir_ / "other" / "scalar_quantizer.bin", dir_ / "scalar_quantizer.bin");
  const auto before = std::filesystem::file_size(dir_ / "sq8_vectors.bin");
  auto [out, err] = persist(*db);
  EXPECT_EQ(err,
            "Auto-Tuning Migration Warning: sq8_vectors.bin already holds 1 vectors; reopen the database "
            "instead of training a new quantizer\n");
  // The copied store keeps its size and the flat store keeps its 50000 records.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "sq8_vectors.bin"), before);
  EXPECT_EQ(db->count(), 50000u);
  EXPECT_EQ(first_hit(*db, last_rows_.row(9)), "v9");  // the flat store keeps serving
}

TEST_F(AutoMigration, HalfFinishedSq8MigrationLeavesAnEmptyStore) {
  {
    auto flat = open("flat");
    add(*flat, 0, 50000);
    ASSERT_TRUE(flat->persist());
  }
  set_ram_kb(4 * 1024 * 1024);
  ::testing::internal::CaptureStdout();
  auto db = open();
  ::testing::internal::GetCapturedStdout();
  // Let files grow to 1 MiB only: the quantizer file fits, the 6.4 MB of codes do not.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // 1 << 20 bytes is 1 MiB, while 50000 x 128 one-byte codes come to 6400000 bytes.
  small.rlim_cur = 1 << 20;
  setrlimit(RLIMIT_FSIZE, &small);
  std::string out, err;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(db->persist());
  out = ::testing::internal::GetCapturedStdout();
  err = ::testing::internal::GetCapturedStderr();
  // Restored before the checks, so the rest of this test and later tests write files normally.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(err, "Auto-Tuning Migration Warning: File too large (os error 27)\n");
  // Only the 24-byte header is left, so the store holds no records rather than some of them.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "sq8_vectors.bin"), 24u);
  EXPECT_EQ(first_hit(*db, last_rows_.row(5)), "v5");
  // Reopened, the empty SQ8 store does not take the place of the flat store that holds the records.
  db.reset();
  db = open("flat");
  EXPECT_EQ(db->count(), 50000u);
  // The ids, not only the count, come back from the flat store.
  EXPECT_EQ(db->get_all_ids().size(), 50000u);
  EXPECT_EQ(first_hit(*db, last_rows_.row(6)), "v6");
}

}  // namespace
}  // namespace trelm
