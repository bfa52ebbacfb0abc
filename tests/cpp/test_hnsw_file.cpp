// The graph file: exact bytes, round trips, loading damaged or hostile files, atomic saving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "core/atomic_file.hpp"
#include "test_hnsw_support.hpp"

namespace trelm {
namespace {

using namespace hnsw_test;
using Bytes = std::vector<unsigned char>;
using testing::read_file;
using testing::write_file;

// Runs HnswIndex::load on a directory while stderr is captured and returns whatever the load
// printed; when `out` is given, the loaded result is moved into it so a test can check both the
// message and whether a graph came back.
std::string load_warning(const std::filesystem::path& dir, std::optional<HnswIndex>* out = nullptr) {
  ::testing::internal::CaptureStderr();
  auto g = HnswIndex::load(dir);
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (out) *out = std::move(g);
  return err;
}

TEST(HnswFile, EmptyDefaultGraphIsSixtyTwoBytes) {
  const Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0,  0,                          // no nodes, no entry
                          0, 0, 0, 0, 0, 0, 0, 0,                              // max_level
                          0x10, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0,  // m, m_max
                          0x20, 0, 0, 0, 0, 0, 0, 0, 0xC8, 0, 0, 0, 0, 0, 0, 0,  // m_max0, ef_construction
                          0x32, 0, 0, 0, 0, 0, 0, 0, 0x3B, 0xAA, 0xB8, 0x3E, 0};  // ef_search, ml, flag
  // A default-configured graph with no nodes is compared against the full expected byte vector, so
  // any change to field order, width or byte order of the header fails here.
  EXPECT_EQ(HnswIndex(HnswConfig{}).to_bytes(), expected);
}

// With ml set to 0 the single node gets level 0 and one empty list. The 110 bytes are the 62-byte
// empty graph plus 8 for the entry id, since an entry now exists, plus 40 for the node: id, two
// further u64 words, a list count, and the empty list's length.
TEST(HnswFile, OneNodeGraphIsOneHundredTenBytes) {
  TestStore store(16, random_rows(1, 16, 1));
  HnswConfig c;
  c.ml = 0.0f;
  HnswIndex g(c);
  ASSERT_TRUE(g.insert(0, *store));
  const Bytes bytes = g.to_bytes();
  EXPECT_EQ(bytes.size(), 110u);
  EXPECT_EQ(bytes, graph_file({{0, 0, {{}}}}, 0, 0, c));
}

// Nodes go out in ascending id order, whatever order they were inserted in, and a graph read back
// writes the very same bytes.
TEST(HnswFile, RoundTripIsByteExact) {
  SCOPED_TRACE(graph_seed_note());
  const size_t n = 400;
  TestStore store(16, random_rows(n, 16, 2));
  HnswConfig c = HnswConfig::with_m(5, 30, 7);
  c.ml = 0.8f;
  c.use_quantization = true;
  HnswIndex g = seeded_graph(c);
  g.insert_missing(*store);
  const Bytes bytes = g.to_bytes();
  // Reading the bytes back and writing them again must give the same vector; the config, entry
  // point and every neighbour list on every level of each node are then compared one by one.
  const auto back = graph_from(bytes);
  EXPECT_EQ(back.to_bytes(), bytes);
  EXPECT_EQ(back.config(), c);
  EXPECT_EQ(back.entry_point(), g.entry_point());
  for (uint64_t id = 0; id < n; ++id)
    for (uint64_t l = 0; l <= *g.level(id); ++l) ASSERT_EQ(back.neighbors(id, l), g.neighbors(id, l));

  // Ids are inserted as 9, 3, 5; the header walk below reads each node's id and skips its body, so
  // it checks that the file lists them as 3, 5, 9.
  HnswIndex sparse = seeded_graph(c);
  for (uint64_t id : {9u, 3u, 5u}) ASSERT_TRUE(sparse.insert(id, *store));
  const Bytes sb = sparse.to_bytes();
  ByteReader r(sb);
  ASSERT_EQ(r.u64(), 3u);
  std::vector<uint64_t> keys;
  for (int i = 0; i < 3; ++i) {
    keys.push_back(*r.u64());
    r.u64();
    r.u64();
    const uint64_t lists = *r.u64();
    // Each list is a u64 length followed by 8 bytes per neighbour id, so skipping `length * 8` raw
    // bytes lands on the next list or node.
    for (uint64_t l = 0; l < lists; ++l) r.raw(*r.u64() * 8);
  }
  EXPECT_EQ(keys, (std::vector<uint64_t>{3, 5, 9}));
  EXPECT_EQ(graph_from(sb).to_bytes(), sb);
}

TEST(HnswFile, SaveLoadAndChangedFlag) {
  SCOPED_TRACE(graph_seed_note());
  TestStore store(16, random_rows(100, 16, 3));
  testing::TempDir dir;
  HnswIndex g = seeded_graph(HnswConfig::with_m(6, 40, 20));
  g.insert_missing(*store);
  ASSERT_TRUE(g.changed());
  // A successful save clears the changed flag, and the file holds exactly what to_bytes produces.
  ASSERT_TRUE(g.save(dir / "hnsw.graph"));
  EXPECT_FALSE(g.changed());
  EXPECT_EQ(read_file(dir / "hnsw.graph"), g.to_bytes());
  size_t entries = 0;
  // Every directory entry is counted, so exactly one means only the graph file is present after
  // the save.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += !e.path().empty();
  EXPECT_EQ(entries, 1u);  // no temporary left behind

  std::optional<HnswIndex> loaded;
  EXPECT_EQ(load_warning(dir.path(), &loaded), "");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->changed());
  EXPECT_EQ(loaded->to_bytes(), g.to_bytes());
  // The loaded graph already holds all 100 records, so nothing is inserted and the flag stays
  // clear; one new row gives one insertion and sets it.
  EXPECT_EQ(loaded->insert_missing(*store), 0u);
  EXPECT_FALSE(loaded->changed());
  store.add(random_rows(1, 16, 4));
  EXPECT_EQ(loaded->insert_missing(*store), 1u);
  EXPECT_TRUE(loaded->changed());
}

// Both a directory with no graph file and one where the graph path is itself a directory give no
// graph and print nothing.
TEST(HnswFile, MissingOrUnreadableFileGivesNoGraphSilently) {
  testing::TempDir missing;
  std::optional<HnswIndex> g;
  EXPECT_EQ(load_warning(missing.path(), &g), "");
  EXPECT_FALSE(g);
  testing::TempDir with_dir;
  std::filesystem::create_directory(with_dir / "hnsw.graph");
  EXPECT_EQ(load_warning(with_dir.path(), &g), "");
  EXPECT_FALSE(g);
}

// Every cut of a valid file short of its end is an early end; bytes after a complete file are
// ignored.
TEST(HnswFile, EveryTruncationWarnsOnce) {
  SCOPED_TRACE(graph_seed_note());
  TestStore store(16, random_rows(6, 16, 5));
  HnswIndex g = seeded_graph(HnswConfig::with_m(2, 10, 5));
  g.insert_missing(*store);
  const Bytes full = g.to_bytes();
  testing::TempDir dir;
  // Every prefix from 0 bytes up to one short of the full file must print the same single
  // end-of-file message and yield no graph.
  for (size_t len = 0; len < full.size(); ++len) {
    write_file(dir / "hnsw.graph", Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len)));
    std::optional<HnswIndex> loaded;
    ASSERT_EQ(load_warning(dir.path(), &loaded), "Failed to load HNSW graph: io error: unexpected end of file\n")
        << len;
    ASSERT_FALSE(loaded);
  }
  // Three extra bytes after a complete file are ignored: the load is silent and writing the graph
  // back gives the original bytes without them.
  Bytes longer = full;
  longer.insert(longer.end(), {1, 2, 3});
  write_file(dir / "hnsw.graph", longer);
  std::optional<HnswIndex> loaded;
  EXPECT_EQ(load_warning(dir.path(), &loaded), "");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->to_bytes(), full);
}

// One rejected input: `name` becomes the test's parameter name, `bytes` is what from_bytes gets,
// and `message` is the exact error text expected.
struct BadFileCase {
  const char* name;
  Bytes bytes;
  const char* message;
};

// `at_from_end` counts from 1 at the last byte. For the 62-byte kEmpty, 1 hits the final flag byte
// and 54 hits index 8, the byte after the node count.
Bytes with_byte(Bytes b, size_t at_from_end, unsigned char v) {
  b[b.size() - at_from_end] = v;
  return b;
}

// Little-endian encoding of v: u64_le(1) is {1, 0, 0, 0, 0, 0, 0, 0}.
Bytes u64_le(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class HnswBadFile : public ::testing::TestWithParam<BadFileCase> {};

// from_bytes returns either a graph or an error, and the test requires the error's message text to
// match exactly.
TEST_P(HnswBadFile, IsRefusedWithTheDecoderMessage) {
  const auto g = HnswIndex::from_bytes(GetParam().bytes);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), GetParam().message);
}

const Bytes kEmpty = HnswIndex(HnswConfig{}).to_bytes();
const uint64_t kMax = std::numeric_limits<uint64_t>::max();

// An empty graph whose configuration has one field changed.
template <class Change>
Bytes config_with(Change change) {
  // No nodes, no entry and max_level 0, so the only thing wrong with the file is the one changed
  // config field, and it must be refused by validation.
  HnswConfig c;
  change(c);
  return graph_file({}, std::nullopt, 0, c);
}

// The huge-count cases declare far more nodes, lists or list entries than the file holds, and each
// must end in an end-of-file error. kMax/4 entries of 8 bytes each exceed 2^64. In
// entry_without_id, a node count of 0, an entry tag of 1 and 60 zero bytes make 69 bytes: the
// entry id takes 8 and leaves 52 for a 53-byte config.
INSTANTIATE_TEST_SUITE_P(
    Cases, HnswBadFile,
    ::testing::Values(
        BadFileCase{"entry_tag_2", with_byte(kEmpty, 54, 2), "tag for enum is not valid, found 2"},
        BadFileCase{"entry_tag_255", with_byte(kEmpty, 54, 255), "tag for enum is not valid, found 255"},
        BadFileCase{"flag_2", with_byte(kEmpty, 1, 2), "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        BadFileCase{"huge_node_count", cat({u64_le(kMax), Bytes(kEmpty.begin() + 8, kEmpty.end())}),
                    "io error: unexpected end of file"},
        BadFileCase{"huge_list_count", cat({u64_le(1), u64_le(0), u64_le(0), u64_le(0), u64_le(kMax),
                                            Bytes(kEmpty.begin() + 8, kEmpty.end())}),
                    "io error: unexpected end of file"},
        BadFileCase{"huge_list_length", cat({u64_le(1), u64_le(0), u64_le(0), u64_le(0), u64_le(1), u64_le(kMax / 4),
                                             Bytes(kEmpty.begin() + 8, kEmpty.end())}),
                    "io error: unexpected end of file"},
        BadFileCase{"entry_without_id",
                    cat({Bytes(kEmpty.begin(), kEmpty.begin() + 8), Bytes{1}, Bytes(8 + 53 - 1, 0)}),
                    "io error: unexpected end of file"},
        // Configurations no graph could be built with.
        BadFileCase{"zero_filled", Bytes(kEmpty.size(), 0), "m must be at least 2, got 0"},
        BadFileCase{"m_1", config_with([](HnswConfig& c) { c.m = 1; }), "m must be at least 2, got 1"},
        BadFileCase{"m_max_1", config_with([](HnswConfig& c) { c.m_max = 1; }), "m_max must be at least 2, got 1"},
        BadFileCase{"m_max0_0", config_with([](HnswConfig& c) { c.m_max0 = 0; }), "m_max0 must be at least 2, got 0"},
        BadFileCase{"ef_construction_0", config_with([](HnswConfig& c) { c.ef_construction = 0; }),
                    "ef_construction must be at least 1, got 0"},
        BadFileCase{"ef_search_0", config_with([](HnswConfig& c) { c.ef_search = 0; }),
                    "ef_search must be at least 1, got 0"},
        BadFileCase{"ml_0", config_with([](HnswConfig& c) { c.ml = 0.0f; }),
                    "ml must be a positive finite number, got 0"},
        BadFileCase{"ml_negative", config_with([](HnswConfig& c) { c.ml = -0.5f; }),
                    "ml must be a positive finite number, got -0.5"},
        BadFileCase{"ml_nan", config_with([](HnswConfig& c) { c.ml = std::numeric_limits<float>::quiet_NaN(); }),
                    "ml must be a positive finite number, got nan"},
        BadFileCase{"ml_inf", config_with([](HnswConfig& c) { c.ml = std::numeric_limits<float>::infinity(); }),
                    "ml must be a positive finite number, got inf"}),
    [](const auto& info) { return std::string(info.param.name); });

// Files that decode but break what insertion keeps true: the graph that loads must search
// correctly and never reach past its arrays.
TEST(HnswHostileFile, LoadsIntoAGraphThatSearches) {
  SCOPED_TRACE(graph_seed_note());
  const size_t n = 10, dim = 16;
  const Rows rows = random_rows(n, dim, 6);
  TestStore store(dim, rows);
  HnswConfig c = HnswConfig::with_m(2, 10, 50);
  std::vector<FileNode> base;
  // The base file is a ring on level 0: node i links to i+1 and i-1 modulo 10, so every node is
  // reachable before a case alters it.
  for (uint64_t i = 0; i < n; ++i) base.push_back({i, 0, {{(i + 1) % n, (i + n - 1) % n}}});

  struct Case {
    const char* name;
    std::vector<FileNode> nodes;
    std::optional<uint64_t> entry;
    uint64_t max_level;
  };
  // Each case starts from its own copy of the ring, so changes never leak into other cases.
  auto mutate = [&](auto f) {
    auto nodes = base;
    f(nodes);
    return nodes;
  };
  const std::vector<Case> cases = {
      {"top_level_max", base, 0, kMax},
      {"entry_dangling", base, 12345, 0},
      {"entry_absent", base, std::nullopt, 0},
      {"dangling_and_repeated_neighbours", mutate([](auto& v) { v[0].lists[0] = {kMax, 1, 1, 0, 77, 9}; }), 0, 0},
      {"list_far_over_the_limit", mutate([&](auto& v) {
         // 300 rounds over ids 1..9 give node 0 a level-0 list of 2700 entries.
         v[0].lists[0].clear();
         for (int r = 0; r < 300; ++r)
           for (uint64_t i = 1; i < n; ++i) v[0].lists[0].push_back(i);
       }), 0, 0},
      {"level_max_with_one_list", mutate([](auto& v) { v[3].level = kMax; }), 0, 0},
      {"more_lists_than_levels", mutate([](auto& v) { v[4].lists.push_back({5, 6}); }), 0, 0},
      {"upper_link_to_level_0_node", mutate([](auto& v) {
         // Node 5 claims level 1 and is the entry at max level 1, but its upper-level neighbour 6
         // exists only on level 0.
         v[5].level = 1;
         v[5].lists.push_back({6});
       }), 5, 1},
      {"no_lists_at_all", mutate([](auto& v) { v[6].lists.clear(); }), 0, 0},
      {"duplicate_node_ids", mutate([](auto& v) { v.push_back({2, 0, {{3}}}); }), 0, 0},
      {"scattered_huge_ids", mutate([](auto& v) { v.push_back({kMax - 1, 0, {{0}}}); }), kMax - 1, 0},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto g = graph_from(graph_file(cs.nodes, cs.entry, cs.max_level, c));
    // Seeding after the load makes the levels drawn by the insertions below repeat from run to
    // run.
    g.seed_draws(graph_seed());
    ASSERT_TRUE(g.entry_point());
    EXPECT_LE(g.max_level(), HNSW_LEVEL_CAP);
    // After loading, the search for each stored vector must return that vector's own id first.
    for (uint64_t i = 0; i < n; ++i) {
      const auto hits = g.search(rows[i], 3, *store);
      ASSERT_FALSE(hits.empty());
      EXPECT_EQ(hits[0].index, i);
    }
    // Level-0 lists may hold no repeated ids once loaded, even in the case whose file repeats
    // them.
    for (uint64_t i = 0; i < n; ++i) {
      const auto l = g.neighbors(i, 0);
      EXPECT_EQ(std::set<uint64_t>(l.begin(), l.end()).size(), l.size());
    }
    // The repaired graph takes insertions and writes a file that reads back the same.
    TestStore more(dim, rows);
    more.add(random_rows(20, dim, 7));
    EXPECT_GE(g.insert_missing(*more), 20u);
    const Bytes out = g.to_bytes();
    EXPECT_EQ(graph_from(out).to_bytes(), out);
  }
}

// A small file may not make the graph far larger than itself, whatever its configuration claims.
TEST(HnswHostileFile, MemoryStaysProportionalToTheFile) {
  HnswConfig c;
  c.m_max0 = kMax;
  c.m_max = kMax;
  std::vector<FileNode> nodes;
  // Each of the 20000 nodes is written with level 16 and 17 empty lists, about 168 bytes each,
  // while the config permits lists of any length.
  for (uint64_t i = 0; i < 20000; ++i) nodes.push_back({i, 16, std::vector<std::vector<uint64_t>>(17)});
  const Bytes bytes = graph_file(nodes, 0, 16, c);
  const auto g = graph_from(bytes);
  // The bound is eight times the file's size plus 1 MiB.
  EXPECT_LE(g.memory_bytes(), 8 * bytes.size() + (1u << 20));
}

TEST(AtomicFile, ReplacesWholeFilesAndReportsSystemErrors) {
  testing::TempDir dir;
  const auto path = dir / "f.bin";
  // The second write must fully replace the first, leaving the single byte 9 and none of the
  // earlier four.
  ASSERT_TRUE(write_file_atomically(path, Bytes{1, 2, 3, 4}));
  ASSERT_TRUE(write_file_atomically(path, Bytes{9}));
  EXPECT_EQ(read_file(path), Bytes{9});
  // umask can only be read by setting it, so it is set to 0 and then restored. The new file's mode
  // must then be 0666 with the process umask removed.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  // A missing parent directory fails with the system's error text and number.
  const auto missing_dir = write_file_atomically(dir / "no" / "f.bin", Bytes{1});
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().message(), "No such file or directory (os error 2)");
  std::filesystem::create_directory(dir / "d");
  std::filesystem::create_directory(dir / "d" / "x");
  // The target path is an existing directory, so the write fails, and afterwards `d` still holds
  // only `x`.
  EXPECT_FALSE(write_file_atomically(dir / "d" / "x", Bytes{1}));
  size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "d")) left += !e.path().empty();
  EXPECT_EQ(left, 1u);  // the failed temporary is gone
}

}  // namespace
}  // namespace trelm
