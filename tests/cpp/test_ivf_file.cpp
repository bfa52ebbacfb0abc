// The ivf/ directory: exact file contents, reading an index back, refusing damaged or mismatched
// files with one warning, writing only what changed, the errors of saving, and saves cut short at
// every step.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>

#include <fstream>
#include <limits>
#include <map>
#include <random>

#include "test_ivf_support.hpp"

namespace trelm {
namespace {

using namespace ivf_test;
namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

constexpr uint64_t kDim = 24, kNlist = 4;

Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

fs::path part(const fs::path& dir, uint64_t p) { return dir / "ivf" / "partitions" / ("part_" + std::to_string(p) + ".graph"); }

// What identifies one version of a file: a rewritten file is a new inode, one carried over into
// the next set is a second link to the same inode.
std::map<std::string, ino_t> inodes(const fs::path& dir) {
  std::map<std::string, ino_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir / "ivf")) {
    struct stat st;
    if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0) out[fs::relative(e.path(), dir).string()] = st.st_ino;
  }
  return out;
}

struct Loaded {
  std::optional<IvfIndex> index;
  std::string stderr_text;
};
Loaded load_from(const fs::path& dir, uint64_t dim = kDim) {
  ::testing::internal::CaptureStderr();
  auto index = IvfIndex::load(dir, dim);
  return {std::move(index), ::testing::internal::GetCapturedStderr()};
}

class IvfFileTest : public ::testing::Test {
 protected:
  ::testing::ScopedTrace seed_trace{__FILE__, __LINE__, graph_seed_note()};
  void SetUp() override {
    store.add(rows);
    train_quietly(index, float_rows(rows));
    index.populate(*store, store->count());
    ASSERT_TRUE(index.save(dir.path()));
  }
  Rows rows = hnsw_test::clustered_rows(kNlist, 40, kDim, 0.2f, 21);
  TestStore store{kDim};
  IvfIndex index = seeded_index(IvfConfig::configured(kNlist, 2));
  testing::TempDir dir;
};

TEST(IvfFile, UntrainedDefaultIndexWritesItsConfigEmptyCentroidsAndEmptyGraphs) {
  testing::TempDir dir;
  IvfIndex index(IvfConfig::default_index());
  ASSERT_TRUE(index.save(dir.path()));
  EXPECT_EQ(text_of(read_bytes(dir / "ivf/config.json")), IvfConfig::default_index().to_json());
  EXPECT_EQ(read_bytes(dir / "ivf/centroids.bin"), Bytes(8, 0));
  const Bytes empty_graph = HnswIndex(HnswConfig{}).to_bytes();
  ASSERT_EQ(empty_graph.size(), 62u);
  for (uint64_t p = 0; p < 100; ++p) EXPECT_EQ(read_bytes(part(dir.path(), p)), empty_graph) << p;
  EXPECT_FALSE(fs::exists(part(dir.path(), 100)));
  EXPECT_FALSE(index.changed());

  const auto back = load_from(dir.path(), 1536);
  ASSERT_TRUE(back.index);
  EXPECT_TRUE(back.stderr_text.empty());
  EXPECT_FALSE(back.index->trained());
  EXPECT_EQ(back.index->config(), IvfConfig::default_index());
  EXPECT_EQ(back.index->partition_count(), 100u);
}

TEST(IvfFile, IndexWithoutPartitionsSavesAndLoads) {
  testing::TempDir dir;
  IvfIndex index(IvfConfig::configured(0, 10));
  ASSERT_TRUE(index.save(dir.path()));
  EXPECT_EQ(read_bytes(dir / "ivf/centroids.bin"), Bytes(8, 0));
  EXPECT_TRUE(fs::is_empty(dir / "ivf/partitions"));
  const auto back = load_from(dir.path());
  ASSERT_TRUE(back.index) << back.stderr_text;
  EXPECT_EQ(back.index->partition_count(), 0u);
  EXPECT_FALSE(back.index->trained());
}

TEST(IvfFile, CentroidFileHoldsCountThenEachLengthAndValues) {
  testing::TempDir dir;
  IvfIndex index(IvfConfig::default_index());
  train_quietly(index, float_rows(hnsw_test::random_rows(400, 128, 3)));
  ASSERT_TRUE(index.save(dir.path()));
  const Bytes bytes = read_bytes(dir / "ivf/centroids.bin");
  ASSERT_EQ(bytes.size(), 52008u);
  ByteReader r(bytes);
  EXPECT_EQ(r.u64(), 100u);
  for (uint64_t c = 0; c < 100; ++c) {
    EXPECT_EQ(r.u64(), 128u);
    for (uint64_t j = 0; j < 128; ++j) ASSERT_EQ(r.f32(), index.centroids()[c * 128 + j]);
  }
  EXPECT_TRUE(r.at_end());
}

TEST_F(IvfFileTest, ReadsBackTheSameIndex) {
  auto back = load_from(dir.path());
  ASSERT_TRUE(back.index) << back.stderr_text;
  EXPECT_TRUE(back.stderr_text.empty());
  IvfIndex& loaded = *back.index;
  EXPECT_TRUE(loaded.trained());
  EXPECT_FALSE(loaded.changed());
  EXPECT_EQ(loaded.config(), index.config());
  ASSERT_EQ(loaded.centroids().size(), index.centroids().size());
  EXPECT_TRUE(std::equal(loaded.centroids().begin(), loaded.centroids().end(), index.centroids().begin()));
  for (uint64_t id = 0; id < rows.size(); ++id) EXPECT_EQ(loaded.partition_of(id), index.partition_of(id));
  for (uint64_t p = 0; p < kNlist; ++p) EXPECT_EQ(loaded.partition(p).to_bytes(), index.partition(p).to_bytes());
  for (uint64_t q = 0; q < rows.size(); q += 13) {
    const auto a = index.search(rows[q], 7, &*store), b = loaded.search(rows[q], 7, &*store);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(hnsw_test::ids_of(*a), hnsw_test::ids_of(*b));
    for (size_t i = 0; i < a->size(); ++i) EXPECT_EQ((*a)[i].score, (*b)[i].score);
  }
  // The loaded index knows which records it holds: only new ones are placed.
  loaded.seed_draws(graph_seed());
  store.add(hnsw_test::random_rows(30, kDim, 22));
  EXPECT_EQ(loaded.place_missing(*store), 30u);
  expect_each_placed_once(loaded, rows.size() + 30);
}

TEST(IvfFile, NothingSavedLoadsNothingSilently) {
  testing::TempDir dir;
  auto none = load_from(dir.path());
  EXPECT_FALSE(none.index);
  EXPECT_TRUE(none.stderr_text.empty());
  fs::create_directories(dir / "ivf/partitions");
  none = load_from(dir.path());
  EXPECT_FALSE(none.index);
  EXPECT_TRUE(none.stderr_text.empty());
}

// A damaged set of files gives one warning line and no index.
void expect_refused(const fs::path& dir, const std::string& what, uint64_t dim = kDim) {
  const auto got = load_from(dir, dim);
  EXPECT_FALSE(got.index) << what;
  EXPECT_EQ(got.stderr_text.rfind("Failed to load IVF index: ", 0), 0u) << what << ": " << got.stderr_text;
  EXPECT_EQ(std::count(got.stderr_text.begin(), got.stderr_text.end(), '\n'), 1) << what << ": " << got.stderr_text;
}

// Every regular file under ivf/, in a fixed order.
std::vector<fs::path> ivf_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir / "ivf"))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(IvfFileTest, EveryTruncationIsRefused) {
  const auto files = ivf_files(dir.path());
  ASSERT_EQ(files.size(), 2 + kNlist);
  for (const fs::path& file : files) {
    const Bytes whole = read_bytes(file);
    for (size_t len = 0; len < whole.size(); ++len) {
      write_bytes(file, Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(len)));
      expect_refused(dir.path(), file.filename().string() + " cut to " + std::to_string(len));
      if (::testing::Test::HasFailure()) return;
    }
    write_bytes(file, whole);
  }
  EXPECT_TRUE(load_from(dir.path()).index);
}

// Damage that still decodes (a vector value, a graph link, a field nothing checks) may be read; the
// index must then hold each record in exactly one partition, answer within k, place new records,
// and read back as it was once saved over the damaged files, as persist does.
TEST_F(IvfFileTest, DamagedFilesAreRefusedOrGiveACoherentIndex) {
  const Rows more = hnsw_test::random_rows(3, kDim, 23);
  store.add(more);
  const uint64_t total = rows.size() + more.size();
  const auto files = ivf_files(dir.path());
  std::map<fs::path, Bytes> originals;
  for (const auto& f : files) originals[f] = read_bytes(f);

  std::mt19937 rng(29);
  int refused = 0, loaded = 0;
  for (const fs::path& file : files) {
    const Bytes& whole = originals[file];
    // Every bit of the head, where the counts and lengths are, and a sample of the rest; then
    // random bytes, half of them behind the real head.
    std::vector<Bytes> damaged;
    for (size_t bit = 0; bit < 8 * std::min<size_t>(whole.size(), 64); ++bit) {
      damaged.push_back(whole);
      damaged.back()[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    }
    for (int i = 0; i < 150; ++i) {
      damaged.push_back(whole);
      damaged.back()[rng() % whole.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
    }
    for (int i = 0; i < 20; ++i) {
      Bytes b(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(i % 2 ? std::min<size_t>(whole.size(), 24) : 0));
      const size_t length = rng() % (2 * whole.size());
      for (size_t j = 0; j < length; ++j) b.push_back(static_cast<unsigned char>(rng()));
      damaged.push_back(std::move(b));
    }
    for (size_t c = 0; c < damaged.size(); ++c) {
      const std::string what = fs::relative(file, dir.path()).string() + " case " + std::to_string(c);
      write_bytes(file, damaged[c]);
      auto got = load_from(dir.path());
      if (!got.index) {
        ++refused;
        EXPECT_EQ(got.stderr_text.rfind("Failed to load IVF index: ", 0), 0u) << what << ": " << got.stderr_text;
        EXPECT_EQ(std::count(got.stderr_text.begin(), got.stderr_text.end(), '\n'), 1) << what;
      } else {
        ++loaded;
        IvfIndex& index = *got.index;
        index.seed_draws(graph_seed());
        EXPECT_TRUE(got.stderr_text.empty()) << what << ": " << got.stderr_text;
        ASSERT_TRUE(index.trained()) << what;
        ASSERT_EQ(index.partition_count(), kNlist) << what;
        expect_each_placed_once(index, rows.size());
        const auto hits = index.search(rows[7], 5, &*store);
        ASSERT_TRUE(hits) << what;
        EXPECT_LE(hits->size(), 5u) << what;
        for (const auto& h : *hits) EXPECT_LT(h.index, total) << what;
        EXPECT_EQ(index.place_missing(*store), more.size()) << what;
        expect_each_placed_once(index, total);
        ASSERT_TRUE(index.save(dir.path())) << what;
        auto back = load_from(dir.path());
        ASSERT_TRUE(back.index) << what << ": " << back.stderr_text;
        EXPECT_EQ(back.index->config(), index.config()) << what;
        EXPECT_EQ(0, std::memcmp(back.index->centroids().data(), index.centroids().data(),
                                 index.centroids().size_bytes())) << what;
        for (uint64_t id = 0; id < total; ++id) ASSERT_EQ(back.index->partition_of(id), index.partition_of(id)) << what;
      }
      for (const auto& [f, bytes] : originals) write_bytes(f, bytes);
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Both outcomes occur, or the damage did not reach what the loader checks.
  EXPECT_GT(refused, 0);
  EXPECT_GT(loaded, 0);
}

TEST_F(IvfFileTest, InconsistentFilesAreRefused) {
  const Bytes config = read_bytes(dir / "ivf/config.json"), centroids = read_bytes(dir / "ivf/centroids.bin");
  const std::string json = text_of(config);
  const auto with_config = [&](const std::string& from, const std::string& to) {
    std::string changed = json;
    changed.replace(changed.find(from), from.size(), to);
    return [&, changed] { write_bytes(dir / "ivf/config.json", bytes_of(changed)); };
  };
  const auto with_centroids = [&](size_t offset, uint64_t value) {
    return [&, offset, value] {
      Bytes b = centroids;
      std::memcpy(b.data() + offset, &value, 8);
      write_bytes(dir / "ivf/centroids.bin", b);
    };
  };
  const auto with_centroid_value = [&](uint64_t c, uint64_t j, float value) {
    return [&, c, j, value] {
      Bytes b = centroids;
      std::memcpy(b.data() + 8 + c * (8 + 4 * kDim) + 8 + 4 * j, &value, 4);
      write_bytes(dir / "ivf/centroids.bin", b);
    };
  };
  ASSERT_GT(index.partition(0).size(), 0u);
  const struct {
    const char* name;
    std::function<void()> damage;
    uint64_t dim = kDim;
  } cases[] = {
      {"config not JSON", [&] { write_bytes(dir / "ivf/config.json", bytes_of("nlist = 4")); }},
      {"config is a directory", [&] { fs::remove(dir / "ivf/config.json"), fs::create_directory(dir / "ivf/config.json"); }},
      {"one partition file more than there are", with_config("\"nlist\": 4", "\"nlist\": 5")},
      {"fewer partitions than centroids", with_config("\"nlist\": 4", "\"nlist\": 3")},
      {"nlist beyond the limit", with_config("\"nlist\": 4", "\"nlist\": 70000")},
      {"nprobe 0", with_config("\"nprobe\": 2", "\"nprobe\": 0")},
      {"graph parameters differ", with_config("\"ef_search\": 50", "\"ef_search\": 51")},
      {"centroid count neither 0 nor nlist", with_centroids(0, 3)},
      {"centroid of another length", with_centroids(8, kDim + 1)},
      {"a centroid value NaN", with_centroid_value(1, 5, std::numeric_limits<float>::quiet_NaN())},
      {"a centroid value infinite", with_centroid_value(3, kDim - 1, -std::numeric_limits<float>::infinity())},
      {"centroid file one byte long", [&] {
         Bytes b = centroids;
         b.push_back(0);
         write_bytes(dir / "ivf/centroids.bin", b);
       }},
      // A hole past the end (a damaged size) is refused, not read into memory. (A partition file
      // has no such bound: the Python damage tests grow one under a limited address space.)
      {"centroid file grown far past nlist centroids", [&] { fs::resize_file(dir / "ivf/centroids.bin", uint64_t{1} << 41); }},
      {"another dimension", [] {}, kDim * 2},
      {"no centroid file", [&] { fs::remove(dir / "ivf/centroids.bin"); }},
      {"no centroids but records in partitions", [&] { write_bytes(dir / "ivf/centroids.bin", Bytes(8, 0)); }},
      {"a partition file missing", [&] { fs::remove(part(dir.path(), 2)); }},
      {"a partition file is a directory", [&] { fs::remove(part(dir.path(), 2)), fs::create_directory(part(dir.path(), 2)); }},
      {"a partition file not a graph", [&] { write_bytes(part(dir.path(), 2), Bytes(100, 0xFF)); }},
      {"a record in two partitions", [&] { fs::copy_file(part(dir.path(), 0), part(dir.path(), 1), fs::copy_options::overwrite_existing); }},
      {"a record id far beyond the others", [&] {
         write_bytes(part(dir.path(), 0), hnsw_test::graph_file({{uint64_t{1} << 40, 0, {{}}}}, uint64_t{1} << 40, 0));
       }},
  };
  const Bytes part0 = read_bytes(part(dir.path(), 0)), part1 = read_bytes(part(dir.path(), 1)),
              part2 = read_bytes(part(dir.path(), 2));
  for (const auto& c : cases) {
    c.damage();
    expect_refused(dir.path(), c.name, c.dim);
    // Back to the saved state for the next case.
    fs::remove_all(dir / "ivf/config.json");
    fs::remove_all(part(dir.path(), 2));
    write_bytes(dir / "ivf/config.json", config);
    write_bytes(dir / "ivf/centroids.bin", centroids);
    write_bytes(part(dir.path(), 0), part0);
    write_bytes(part(dir.path(), 1), part1);
    write_bytes(part(dir.path(), 2), part2);
    ASSERT_TRUE(load_from(dir.path()).index) << "not restored after " << c.name;
  }
}

TEST_F(IvfFileTest, SavesOnlyWhatChanged) {
  const auto first = inodes(dir.path());
  ASSERT_EQ(first.size(), 2 + kNlist);
  EXPECT_FALSE(index.changed());
  ASSERT_TRUE(index.save(dir.path()));
  EXPECT_EQ(inodes(dir.path()), first);

  auto loaded = std::move(*load_from(dir.path()).index);
  loaded.seed_draws(graph_seed());
  ASSERT_TRUE(loaded.save(dir.path()));
  EXPECT_EQ(inodes(dir.path()), first);

  // New records reach some partitions; only their files are rewritten.
  const Rows more = {rows[0], rows[1]};
  store.add(more);
  ASSERT_EQ(loaded.place_missing(*store), 2u);
  ASSERT_TRUE(loaded.changed());
  ASSERT_TRUE(loaded.save(dir.path()));
  const auto after = inodes(dir.path());
  EXPECT_EQ(after.at("ivf/config.json"), first.at("ivf/config.json"));
  EXPECT_EQ(after.at("ivf/centroids.bin"), first.at("ivf/centroids.bin"));
  for (uint64_t p = 0; p < kNlist; ++p) {
    const std::string name = fs::relative(part(dir.path(), p), dir.path()).string();
    const bool touched = loaded.partition_of(rows.size()) == p || loaded.partition_of(rows.size() + 1) == p;
    EXPECT_EQ(after.at(name) != first.at(name), touched) << name;
  }

  // A new training changes the centroids and every partition, but not the configuration.
  train_quietly(loaded, float_rows(rows), 5);
  ASSERT_TRUE(loaded.save(dir.path()));
  const auto retrained = inodes(dir.path());
  for (const auto& [name, ino] : retrained) EXPECT_EQ(ino == after.at(name), name == "ivf/config.json") << name;
}

// Every file of a set (ivf/ unless told) by its path, and what else the database directory holds.
std::map<std::string, Bytes> set_files(const fs::path& dir, const std::string& set = "ivf") {
  std::map<std::string, Bytes> out;
  std::error_code missing;  // no set: no files, for a comparison to show
  for (const auto& e : fs::recursive_directory_iterator(dir / set, missing))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_bytes(e.path());
  return out;
}
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the save fault hook for one scope: `fault` before the `nth` call of `step` (0-based, in
// any thread), None elsewhere.
class SaveFault {
 public:
  SaveFault(IvfSaveStep step, uint64_t nth, IvfSaveFault fault) {
    step_ = step, nth_ = nth, fault_ = fault, seen_ = 0;
    ivf_save_fault_hook = [](IvfSaveStep s, uint64_t) {
      return s == step_ && seen_.fetch_add(1) == nth_ ? fault_ : IvfSaveFault::None;
    };
  }
  ~SaveFault() { ivf_save_fault_hook = nullptr; }

 private:
  static inline IvfSaveStep step_;
  static inline uint64_t nth_;
  static inline IvfSaveFault fault_;
  static inline std::atomic<uint64_t> seen_;
};

TEST(IvfFile, SaveErrors) {
  {
    testing::TempDir dir;
    write_bytes(dir / "ivf", bytes_of("in the way"));
    const auto r = IvfIndex(IvfConfig::configured(3, 1)).save(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"Not a directory (os error 20)"});
  }
  // A step that fails ends the save with its error or, for a partition or the final exchange, in
  // silence; either way the saved set stays as it was, nothing of the new one is left behind, and
  // the index keeps its changes for the next save.
  const struct {
    IvfSaveStep step;
    uint64_t nth;
    std::vector<std::string> chain;  // empty: save succeeds
  } cases[] = {
      {IvfSaveStep::Directories, 0, {"Input/output error (os error 5)"}},
      {IvfSaveStep::Config, 0, {"Failed to write IVF config", "Input/output error (os error 5)"}},
      {IvfSaveStep::Centroids, 0, {"Failed to write IVF centroids", "Input/output error (os error 5)"}},
      {IvfSaveStep::Partition, 2, {}},
      {IvfSaveStep::Sync, 0, {}},
      {IvfSaveStep::Swap, 0, {}},
  };
  for (const auto& c : cases) {
    const std::string what = "step " + std::to_string(static_cast<int>(c.step));
    testing::TempDir dir;
    ASSERT_TRUE(IvfIndex(IvfConfig::configured(3, 1)).save(dir.path()));
    const auto before = set_files(dir.path());
    IvfIndex index(IvfConfig::configured(4, 2));
    {
      const SaveFault fault(c.step, c.nth, IvfSaveFault::Fail);
      const auto r = index.save(dir.path());
      EXPECT_EQ(r ? std::vector<std::string>{} : r.error().chain(), c.chain) << what;
    }
    EXPECT_EQ(set_files(dir.path()), before) << what;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"ivf"}) << what;
    EXPECT_TRUE(index.changed()) << what;
    ASSERT_TRUE(index.save(dir.path())) << what;
    EXPECT_FALSE(index.changed()) << what;
    EXPECT_EQ(load_from(dir.path()).index->config(), IvfConfig::configured(4, 2)) << what;
  }
}

// The fault as it happens without any hook: a retrained index whose partition files cannot be
// written (here they exceed the file size limit) must not leave its new centroids beside the
// old partitions, which would send most records' queries to partitions that do not hold them.
TEST_F(IvfFileTest, RetrainedSetThatCannotBeWrittenLeavesTheOldSet) {
  const auto before = set_files(dir.path());
  train_quietly(index, float_rows(rows), 5);
  index.populate(*store, store->count());
  const auto saved_before = load_from(dir.path());
  ASSERT_FALSE(std::equal(index.centroids().begin(), index.centroids().end(),
                          saved_before.index->centroids().begin(), saved_before.index->centroids().end()));
  ASSERT_GT(read_bytes(part(dir.path(), 0)).size(), 2048u);
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 2048;  // config.json and centroids.bin fit, no partition file does
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto saved = index.save(dir.path());
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(saved);
  EXPECT_EQ(set_files(dir.path()), before);
  EXPECT_TRUE(index.changed());
  ASSERT_TRUE(index.save(dir.path()));
  const auto back = load_from(dir.path());
  ASSERT_TRUE(back.index) << back.stderr_text;
  EXPECT_TRUE(std::equal(back.index->centroids().begin(), back.index->centroids().end(), index.centroids().begin()));
  for (uint64_t id = 0; id < rows.size(); ++id) EXPECT_EQ(back.index->partition_of(id), index.partition_of(id));
}

// A save that dies before any of its steps leaves the complete previous set or, from the exchange
// on, the complete new one; the next load finds that set, without a warning, and nothing else.
TEST_F(IvfFileTest, ASaveCutShortAtAnyStepLeavesTheOldOrTheNewSet) {
  const auto old_set = set_files(dir.path());
  // The new set: another training, and a partition count that leaves a file of the old set over.
  const auto retrained = [&] {
    IvfIndex next = seeded_index(IvfConfig::configured(kNlist - 1, 2));
    train_quietly(next, float_rows(rows), 7);
    next.populate(*store, store->count());
    return next;
  };
  const auto files_of = [&](const IvfIndex& next) {
    std::map<std::string, Bytes> out = {
        {"ivf/config.json", bytes_of(next.config().to_json())},
        {"ivf/partitions/part_3.graph", old_set.at("ivf/partitions/part_3.graph")},
    };
    ByteWriter w;
    w.u64(kNlist - 1);
    for (uint64_t c = 0; c < kNlist - 1; ++c) w.seq<float>(next.centroids().subspan(c * kDim, kDim));
    out["ivf/centroids.bin"] = w.take();
    for (uint64_t p = 0; p < kNlist - 1; ++p)
      out[fs::relative(part(".", p), ".").string()] = next.partition(p).to_bytes();
    return out;
  };
  const struct {
    IvfSaveStep step;
    uint64_t nth;
    bool new_set_in_force;
  } cuts[] = {
      {IvfSaveStep::Directories, 0, false}, {IvfSaveStep::Config, 0, false},  {IvfSaveStep::Centroids, 0, false},
      {IvfSaveStep::Partition, 0, false},   {IvfSaveStep::Partition, 2, false}, {IvfSaveStep::Sync, 0, false},
      {IvfSaveStep::Swap, 0, false},        {IvfSaveStep::Cleanup, 0, true},
  };
  for (const auto& c : cuts) {
    const std::string what = "cut before step " + std::to_string(static_cast<int>(c.step)) + " #" + std::to_string(c.nth);
    testing::TempDir cut;
    fs::copy(dir / "ivf", cut / "ivf", fs::copy_options::recursive);
    auto next = retrained();
    {
      const SaveFault fault(c.step, c.nth, IvfSaveFault::Crash);
      EXPECT_FALSE(next.save(cut.path())) << what;
    }
    const auto back = load_from(cut.path());
    ASSERT_TRUE(back.index) << what << ": " << back.stderr_text;
    EXPECT_TRUE(back.stderr_text.empty()) << what << ": " << back.stderr_text;
    EXPECT_EQ(entries(cut.path()), std::vector<std::string>{"ivf"}) << what;
    EXPECT_EQ(set_files(cut.path()), c.new_set_in_force ? files_of(next) : old_set) << what;
    EXPECT_EQ(back.index->partition_count(), c.new_set_in_force ? kNlist - 1 : kNlist) << what;
  }
}

// Where the file system cannot exchange two directories, the set in force is renamed aside before
// the new one takes its place; an open between the two renames puts the old set back.
TEST_F(IvfFileTest, OpenPutsBackASetLeftAsideAndRemovesUnfinishedOnes) {
  const auto old_set = set_files(dir.path());
  fs::rename(dir / "ivf", dir / "ivf.old");
  fs::create_directories(dir / "ivf.new/partitions");
  write_bytes(dir / "ivf.new/config.json", bytes_of("{"));
  auto back = load_from(dir.path());
  ASSERT_TRUE(back.index) << back.stderr_text;
  EXPECT_EQ(set_files(dir.path()), old_set);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"ivf"});
  // A set left aside after the new one took its place is simply removed.
  fs::copy(dir / "ivf", dir / "ivf.old", fs::copy_options::recursive);
  write_bytes(dir / "ivf.old/centroids.bin", Bytes(8, 0));
  back = load_from(dir.path());
  ASSERT_TRUE(back.index) << back.stderr_text;
  EXPECT_EQ(set_files(dir.path()), old_set);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"ivf"});
}

// A set left aside that cannot be put back is the only set there is: it stays in ivf.old. An open
// warns and goes on without it, a save fails before it writes anything (an ivf/ of its own would
// pass for the set in force), and once the rename works again the set is back in force.
TEST_F(IvfFileTest, ASetLeftAsideThatCannotBePutBackIsKept) {
  const auto old_set = set_files(dir.path());
  fs::rename(dir / "ivf", dir / "ivf.old");
  fs::create_directories(dir / "ivf.new/partitions");
  {
    const SaveFault fault(IvfSaveStep::PutBack, 0, IvfSaveFault::Fail);
    const auto back = load_from(dir.path());
    EXPECT_FALSE(back.index);
    EXPECT_EQ(back.stderr_text,
              "Failed to load IVF index: ivf.old cannot be put back in place of ivf: Input/output error (os error 5)\n");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"ivf.old"});
  }
  {
    const SaveFault fault(IvfSaveStep::PutBack, 0, IvfSaveFault::Fail);
    IvfIndex fresh(IvfConfig::configured(3, 1));
    const auto saved = fresh.save(dir.path());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain(), (std::vector<std::string>{"Failed to put back the IVF index left in ivf.old",
                                                               "Input/output error (os error 5)"}));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"ivf.old"});
    EXPECT_TRUE(fresh.changed());
  }
  const auto back = load_from(dir.path());
  ASSERT_TRUE(back.index) << back.stderr_text;
  EXPECT_TRUE(back.stderr_text.empty()) << back.stderr_text;
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"ivf"});
  EXPECT_EQ(set_files(dir.path()), old_set);
}

// Whatever else stands at ivf beside a set left aside may be the user's, or a set that cannot be
// read: the set aside is removed only when a complete set is in place. An empty directory holds
// nothing and simply gives way to it; anything else stays, and the set aside stays too, with the
// warning and the failing saves of a set that cannot be put back, until what is in the way is gone.
TEST_F(IvfFileTest, ASetLeftAsideOutlivesWhateverStandsInItsPlace) {
  const auto old_set = set_files(dir.path());
  testing::TempDir elsewhere;
  fs::copy(dir / "ivf", elsewhere / "set", fs::copy_options::recursive);
  const auto linked = set_files(elsewhere.path(), "set");
  const auto copy_without = [&](const fs::path& missing) {
    return [&, missing](const fs::path& db) {
      fs::copy(dir / "ivf", db / "ivf", fs::copy_options::recursive);
      fs::remove(db / "ivf" / missing);
    };
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> place;
    int refusal;  // the errno of the rename back; 0 when the set goes back in place at once
  } cases[] = {
      {"a regular file", [](const fs::path& db) { write_bytes(db / "ivf", bytes_of("notes")); }, ENOTDIR},
      {"a dangling link", [](const fs::path& db) { fs::create_symlink(db / "gone", db / "ivf"); }, ENOTDIR},
      {"a link to a complete set", [&](const fs::path& db) { fs::create_directory_symlink(elsewhere / "set", db / "ivf"); },
       ENOTDIR},
      {"an empty directory", [](const fs::path& db) { fs::create_directory(db / "ivf"); }, 0},
      {"a set without its centroids", copy_without("centroids.bin"), ENOTEMPTY},
      {"a set short of a partition file", copy_without("partitions/part_3.graph"), ENOTEMPTY},
  };
  const auto expect_outlives = [&](const auto& c) {
    testing::TempDir db;
    fs::copy(dir / "ivf", db / "ivf.old", fs::copy_options::recursive);
    c.place(db.path());
    const auto aside = set_files(db.path(), "ivf.old");
    const auto opened = load_from(db.path());
    if (c.refusal != 0) {
      const std::string cause = Error::os(c.refusal).message();
      EXPECT_FALSE(opened.index);
      EXPECT_EQ(opened.stderr_text,
                "Failed to load IVF index: ivf.old cannot be put back in place of ivf: ivf is not a complete IVF set: " +
                    cause + "\n");
      EXPECT_EQ(entries(db.path()), (std::vector<std::string>{"ivf", "ivf.old"}));
      EXPECT_EQ(set_files(db.path(), "ivf.old"), aside);

      IvfIndex next(IvfConfig::configured(3, 1));
      const auto saved = next.save(db.path());
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().chain(), (std::vector<std::string>{"Failed to put back the IVF index left in ivf.old",
                                                                 "ivf is not a complete IVF set", cause}));
      EXPECT_EQ(entries(db.path()), (std::vector<std::string>{"ivf", "ivf.old"}));
      EXPECT_EQ(set_files(db.path(), "ivf.old"), aside);
      EXPECT_TRUE(next.changed());
      fs::remove_all(db / "ivf");
    } else {
      EXPECT_TRUE(opened.index);
      EXPECT_TRUE(opened.stderr_text.empty()) << opened.stderr_text;
    }

    const auto back = load_from(db.path());
    ASSERT_TRUE(back.index) << back.stderr_text;
    EXPECT_TRUE(back.stderr_text.empty()) << back.stderr_text;
    EXPECT_EQ(entries(db.path()), std::vector<std::string>{"ivf"});
    EXPECT_EQ(set_files(db.path()), old_set);
    ASSERT_TRUE(back.index->trained());
    for (uint64_t q = 0; q < rows.size(); q += 29) {
      const auto want = index.search(rows[q], 5, &*store), got = back.index->search(rows[q], 5, &*store);
      ASSERT_TRUE(want && got);
      EXPECT_EQ(hnsw_test::ids_of(*got), hnsw_test::ids_of(*want)) << "query " << q;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outlives(c);
  }
  // The set a link led to is no more ours than the link.
  EXPECT_EQ(set_files(elsewhere.path(), "set"), linked);
}

// Files of partitions beyond the current count stay as they were; loading reads only its own.
TEST(IvfFile, FilesOfALargerEarlierIndexStay) {
  testing::TempDir dir;
  IvfConfig wide = IvfConfig::configured(6, 1);
  wide.hnsw_config.ef_search = 77;
  ASSERT_TRUE(IvfIndex(wide).save(dir.path()));
  const Bytes old_part = read_bytes(part(dir.path(), 4));
  ASSERT_TRUE(IvfIndex(IvfConfig::configured(3, 1)).save(dir.path()));
  for (uint64_t p = 3; p < 6; ++p) EXPECT_EQ(read_bytes(part(dir.path(), p)), old_part) << p;
  EXPECT_EQ(read_bytes(part(dir.path(), 0)), HnswIndex(HnswConfig{}).to_bytes());
  const auto back = load_from(dir.path());
  ASSERT_TRUE(back.index) << back.stderr_text;
  EXPECT_EQ(back.index->partition_count(), 3u);
}

}  // namespace
}  // namespace trelm
