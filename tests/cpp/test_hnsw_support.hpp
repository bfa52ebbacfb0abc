#pragma once
// Shared by the HNSW tests: stores filled from explicit vectors, data generators, graphs seeded
// for replay, hand-made graph files and the structural checks every built graph must pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "core/le_codec.hpp"
#include "index/hnsw/hnsw_index.hpp"
#include "storage/flat/vector_storage.hpp"
#include "temp_dir.hpp"
#include "test_seed.hpp"
#include "utils/distance/distance.hpp"

namespace trelm::hnsw_test {

using Rows = std::vector<std::vector<float>>;
using testing::graph_seed;
using testing::graph_seed_note;

// An empty graph whose levels and insertion orders follow the test seed.
inline HnswIndex seeded_graph(const HnswConfig& c) {
  HnswIndex g(c);
  g.seed_draws(graph_seed());
  return g;
}

// A flat store in a directory of its own; every added row is flushed and so readable.
class TestStore {
 public:
  explicit TestStore(uint64_t dim) {
    auto s = VectorStorage::open(dir_.path(), dim);
    EXPECT_TRUE(s) << s.error().full();
    store_.emplace(std::move(*s));
  }
  TestStore(uint64_t dim, const Rows& rows) : TestStore(dim) { add(rows); }
  void add(const Rows& rows) {
    FloatRows r;
    for (const auto& v : rows) r.add_row(v);
    ASSERT_TRUE(store_->add_batch(r));
    ASSERT_TRUE(store_->flush());
  }
  const VectorStorage& operator*() const { return *store_; }
  const VectorStorage* operator->() const { return &*store_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  std::optional<VectorStorage> store_;
};

inline Rows random_rows(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  Rows rows(n, std::vector<float>(dim));
  for (auto& r : rows)
    for (auto& x : r) x = g(rng);
  return rows;
}

// `clusters` random centres, `per` points each within `spread` of its centre, cluster by cluster.
inline Rows clustered_rows(size_t clusters, size_t per, size_t dim, float spread, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  Rows rows;
  rows.reserve(clusters * per);
  for (size_t c = 0; c < clusters; ++c) {
    std::vector<float> centre(dim);
    for (auto& x : centre) x = g(rng);
    for (size_t i = 0; i < per; ++i) {
      auto v = centre;
      for (auto& x : v) x += spread * g(rng);
      rows.push_back(std::move(v));
    }
  }
  return rows;
}

// Records spread out around a few centres, then batches of near-duplicates of the same centres:
// every later record lies nearer to an older one than the older ones lie to each other.
struct SpreadThenDense {
  Rows older;
  std::vector<Rows> later;
};
inline SpreadThenDense spread_then_dense(size_t dim, size_t centres, size_t older, size_t batches, size_t per_batch,
                                         uint32_t seed) {
  const Rows cs = random_rows(centres, dim, seed);
  std::mt19937 rng(seed + 1);
  std::normal_distribution<float> gauss;
  const auto around = [&](size_t n, float spread, size_t offset) {
    Rows rows(n, std::vector<float>(dim));
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < dim; ++j) rows[i][j] = cs[(i + offset) % centres][j] + spread * gauss(rng);
    return rows;
  };
  SpreadThenDense d{around(older, 0.3f, 0), {}};
  for (size_t b = 0; b < batches; ++b) d.later.push_back(around(per_batch, 0.05f, b));
  return d;
}

// How many of `rows` (record i stored under id i) a search for their own vector misses in its top 10.
inline size_t own_vectors_missed(const HnswIndex& g, const Rows& rows, const VectorStorage& store) {
  size_t n = 0;
  for (uint64_t i = 0; i < rows.size(); ++i) {
    const auto hits = g.search(rows[i], 10, store);
    n += std::none_of(hits.begin(), hits.end(), [i](const SearchHit& h) { return h.index == i; });
  }
  return n;
}

// The graph's distance between a query and a row, computed independently of the graph code.
inline float half_cosine_of(const std::vector<float>& q, const std::vector<float>& v) {
  const float d = static_cast<float>(cosine_distance_f32(q.data(), v.data(), q.size()));
  return (d * 0.5f - 1.0f) + 1.0f;
}

// A graph file written field by field, for graphs no insertion would build.
struct FileNode {
  uint64_t id;
  uint64_t level;
  std::vector<std::vector<uint64_t>> lists;
};

inline std::vector<unsigned char> graph_file(const std::vector<FileNode>& nodes, std::optional<uint64_t> entry,
                                             uint64_t max_level, const HnswConfig& c = HnswConfig{}) {
  ByteWriter w;
  w.u64(nodes.size());
  for (const auto& n : nodes) {
    w.u64(n.id);
    w.u64(n.id);
    w.u64(n.level);
    w.u64(n.lists.size());
    for (const auto& l : n.lists) w.seq<uint64_t>(l);
  }
  w.u8(entry ? 1 : 0);
  if (entry) w.u64(*entry);
  w.u64(max_level);
  w.u64(c.m);
  w.u64(c.m_max);
  w.u64(c.m_max0);
  w.u64(c.ef_construction);
  w.u64(c.ef_search);
  w.f32(c.ml);
  w.boolean(c.use_quantization);
  return w.take();
}

inline HnswIndex graph_from(const std::vector<unsigned char>& bytes) {
  auto g = HnswIndex::from_bytes(bytes);
  EXPECT_TRUE(g) << g.error().full();
  return std::move(*g);
}

inline std::vector<uint64_t> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<uint64_t> out;
  for (const auto& h : hits) out.push_back(h.index);
  return out;
}

// What insertion keeps true of every graph: lists within their limits, no repeats, no
// self-links, every neighbour a node present on that layer, the entry point on the top level,
// and on layer 0 a way in to every node but the entry point.
inline void expect_well_formed(const HnswIndex& g, const std::vector<uint64_t>& ids) {
  const auto& c = g.config();
  ASSERT_EQ(g.size(), ids.size());
  if (ids.empty()) return;
  ASSERT_TRUE(g.entry_point());
  EXPECT_EQ(g.level(*g.entry_point()), g.max_level());
  for (uint64_t id : ids) {
    const auto level = g.level(id);
    ASSERT_TRUE(level) << id;
    EXPECT_LE(*level, *g.level(*g.entry_point()));
    for (uint64_t layer = 0; layer <= *level; ++layer) {
      const auto list = g.neighbors(id, layer);
      EXPECT_LE(list.size(), layer == 0 ? c.m_max0 : c.m_max) << id << " layer " << layer;
      EXPECT_EQ(std::set<uint64_t>(list.begin(), list.end()).size(), list.size()) << id;
      for (uint64_t n : list) {
        EXPECT_NE(n, id);
        const auto nl = g.level(n);
        ASSERT_TRUE(nl) << id << " -> " << n;
        EXPECT_GE(*nl, layer);
      }
    }
  }
  std::set<uint64_t> pointed_at;
  for (uint64_t id : ids)
    for (uint64_t n : g.neighbors(id, 0)) pointed_at.insert(n);
  if (ids.size() > 1) {
    for (uint64_t id : ids) {
      if (id != *g.entry_point()) {
        EXPECT_TRUE(pointed_at.count(id)) << "no link to " << id;
      }
    }
  }
}

}  // namespace trelm::hnsw_test
