#include "index/ivf/ivf_index.hpp"

#include <tbb/blocked_range.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "core/pool_order.hpp"
#include "core/seeding.hpp"
#include "index/hnsw/hnsw_distance.hpp"
#include "index/ivf/ivf_kmeans.hpp"

namespace trelm {

namespace {

// Smaller distance first, NaN after every number, then the lower index: a total order, so that a
// partial sort gives what a stable sort by distance alone would.
bool nearer(float da, uint64_t a, float db, uint64_t b) {
  const bool na = std::isnan(da), nb = std::isnan(db);
  if (na != nb) return nb;
  if (!na && da != db) return da < db;
  return a < b;
}

// A partition this large is filled by several threads at once rather than by one.
constexpr uint64_t kSharedBuildAbove = 2048;

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

FloatRows ivf_training_sample(const VectorStorage& store) {
  const uint64_t n = std::min(store.count(), IVF_TRAINING_SAMPLE_LIMIT);
  FloatRows sample;
  sample.reserve(static_cast<size_t>(n), static_cast<size_t>(n * store.dimension()));
  for (uint64_t i = 0; i < n; ++i)
    if (auto v = store.get(i)) sample.add_row(*v);
  return sample;
}

IvfIndex::IvfIndex(IvfConfig config) : config_(config) { reset_partitions(); }
IvfIndex::IvfIndex(IvfIndex&&) noexcept = default;
IvfIndex& IvfIndex::operator=(IvfIndex&&) noexcept = default;
IvfIndex::~IvfIndex() = default;

void IvfIndex::reset_partitions() {
  partitions_.clear();
  if (config_.nlist <= IVF_MAX_NLIST) {
    partitions_.reserve(config_.nlist);
    for (uint64_t p = 0; p < config_.nlist; ++p) {
      partitions_.emplace_back(config_.hnsw_config);
      if (seed_) partitions_.back().seed_draws(*seed_);
    }
  }
  member_of_.clear();
  member_of_.shrink_to_fit();
  placed_below_ = 0;
}

void IvfIndex::train(const FloatRows& sample) {
  if (!seed_) return train(sample, thread_rng());
  std::mt19937_64 rng{seeded_draw(*seed_, SeedStream::IvfTraining, 0)};
  train(sample, rng);
}

void IvfIndex::seed_draws(uint64_t seed) {
  seed_ = seed;
  for (HnswIndex& graph : partitions_) graph.seed_draws(seed);
}

void IvfIndex::train(const FloatRows& sample, std::mt19937_64& rng) {
  if (sample.empty() || partitions_.empty()) return;
  const uint64_t dim = sample.row(0).size();
  // Rows of one length lie back to back already; otherwise gather those of the first row's length.
  std::vector<float> gathered;
  const float* rows = sample.values().data();
  uint64_t n = sample.size();
  bool one_length = true;
  for (size_t i = 0; i < sample.size() && one_length; ++i) one_length = sample.row(i).size() == dim;
  if (!one_length) {
    n = 0;
    for (size_t i = 0; i < sample.size(); ++i) {
      const auto r = sample.row(i);
      if (r.size() != dim) continue;
      gathered.insert(gathered.end(), r.begin(), r.end());
      ++n;
    }
    rows = gathered.data();
  }
  centroids_ = ivf_kmeans(rows, n, dim, {config_.nlist, config_.max_iterations, config_.tolerance}, rng);
  dim_ = dim;
  trained_ = true;
  centroids_changed_ = true;
  // Records placed under the old centroids would stay where they are and come back a second time
  // once population places them again: start from empty graphs.
  reset_partitions();
}

uint64_t IvfIndex::nearest_partition(const float* v) const {
  const uint64_t count = partitions_.size();
  const DenseKernel cos = distance_kernels().cos;
  float best = std::numeric_limits<float>::max();
  uint64_t best_index = 0;
  for (uint64_t c = 0; c < count; ++c) {
    double d;
    cos(v, centroids_.data() + c * dim_, dim_, &d);
    const float f = hnsw::half_cosine(d);
    if (f < best) {
      best = f;
      best_index = c;
    }
  }
  return best_index;
}

void IvfIndex::populate(const VectorStorage& store, uint64_t count) { place(store, 0, count); }

uint64_t IvfIndex::place_missing(const VectorStorage& store) {
  if (!trained_ || store.available() <= placed_below_) return 0;
  return place(store, placed_below_, store.available());
}

uint64_t IvfIndex::place(const VectorStorage& store, uint64_t begin, uint64_t end) {
  if (!trained_ || partitions_.empty()) return 0;
  end = std::min(end, store.available());
  if (begin >= end) return 0;
  if (member_of_.size() < end) member_of_.resize(end, kUnplaced);
  std::vector<uint64_t> ids;
  for (uint64_t i = begin; i < end; ++i)
    if (member_of_[i] == kUnplaced) ids.push_back(i);

  // Nearest centroid of every record first, so that each graph can then be built by one task.
  // Records of another length than the centroids lie at 1.0 from all of them: partition 0.
  const uint64_t n = ids.size();
  const bool comparable = store.dimension() == dim_;
  std::vector<uint32_t> target(n, 0);
  if (comparable) {
    pool_for(tbb::blocked_range<uint64_t>(0, n, 64), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t j = r.begin(); j != r.end(); ++j)
        target[j] = static_cast<uint32_t>(nearest_partition(store.get_ptr(ids[j])));
    });
  }
  const uint64_t nparts = partitions_.size();
  std::vector<uint64_t> start(nparts + 1, 0);
  for (uint32_t t : target) ++start[t + 1];
  for (uint64_t p = 0; p < nparts; ++p) start[p + 1] += start[p];
  std::vector<uint64_t> bucketed(n);
  {
    std::vector<uint64_t> fill(start.begin(), start.end() - 1);
    for (uint64_t j = 0; j < n; ++j) bucketed[fill[target[j]]++] = ids[j];
  }
  ids = {};
  target = {};
  // Records often arrive in runs of one kind; a graph fed run by run links each run poorly to the
  // rest, so every partition takes its records in random order (in a seeded index, one that
  // follows from the seed and where the placement starts).
  std::mt19937_64 rng{seed_ ? seeded_draw(*seed_, SeedStream::IvfPlacementOrder, begin) : std::random_device{}()};
  for (uint64_t p = 0; p < nparts; ++p)
    std::shuffle(bucketed.begin() + static_cast<ptrdiff_t>(start[p]), bucketed.begin() + static_cast<ptrdiff_t>(start[p + 1]), rng);
  std::vector<uint32_t> order;
  for (uint64_t p = 0; p < nparts; ++p)
    if (start[p + 1] > start[p]) order.push_back(static_cast<uint32_t>(p));
  // Largest first, so that no long build starts last and keeps the others waiting.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return start[a + 1] - start[a] > start[b + 1] - start[b]; });

  for (uint32_t p : order) partitions_[p].begin_batch();
  // A batch left open would go on noting what its insertions cut off for a look that never comes
  // (abandoning one that has ended changes nothing).
  struct OpenBatches {
    std::vector<HnswIndex>& partitions;
    const std::vector<uint32_t>& order;
    bool ended = false;
    ~OpenBatches() {
      if (!ended)
        for (uint32_t p : order) partitions[p].abandon_batch();
    }
  } open_batches{partitions_, order};
  std::atomic<uint64_t> placed{0};
  const auto insert_one = [&](uint32_t p, uint64_t id) {
    if (partitions_[p].insert(id, store)) {
      member_of_[id] = p;
      placed.fetch_add(1, std::memory_order_relaxed);
    }
  };
  const int workers = tbb::this_task_arena::max_concurrency();
  const uint64_t shared_above = std::max<uint64_t>(kSharedBuildAbove, n / static_cast<uint64_t>(workers));
  std::atomic<size_t> next{0};
  pool_for(0, std::min<int>(workers, static_cast<int>(order.size())), [&](int) {
    for (size_t o; (o = next.fetch_add(1, std::memory_order_relaxed)) < order.size();) {
      const uint32_t p = order[o];
      const uint64_t b = start[p], e = start[p + 1];
      if (e - b > shared_above) {
        // Idle workers join in; the graph takes concurrent insertions.
        pool_for(tbb::blocked_range<uint64_t>(b, e, 8), [&](const tbb::blocked_range<uint64_t>& r) {
          for (uint64_t j = r.begin(); j != r.end(); ++j) insert_one(p, bucketed[j]);
        });
      } else {
        for (uint64_t j = b; j < e; ++j) insert_one(p, bucketed[j]);
      }
    }
  });

  pool_for(size_t{0}, order.size(), [&](size_t o) { partitions_[order[o]].end_batch(store); });
  open_batches.ended = true;

  while (placed_below_ < member_of_.size() && member_of_[placed_below_] != kUnplaced) ++placed_below_;
  return placed.load(std::memory_order_relaxed);
}

std::optional<uint64_t> IvfIndex::partition_of(uint64_t id) const {
  if (id >= member_of_.size() || member_of_[id] == kUnplaced) return std::nullopt;
  return member_of_[id];
}

Result<std::vector<SearchHit>> IvfIndex::search(std::span<const float> query, uint64_t k, const VectorStorage* store,
                                                const LiveSet* live) const {
  if (!trained_) {
    if (!store) return fail("Vector storage not initialized");
    return store->search(query, k, live);
  }
  if (!store) return fail("Vector storage required for IVF search");
  const uint64_t nparts = partitions_.size();
  const uint64_t probes = std::min(config_.nprobe, nparts);
  if (k == 0 || probes == 0) return std::vector<SearchHit>{};

  struct Ranked {
    float distance;
    uint32_t p;
  };
  std::vector<Ranked> ranked(nparts);
  const bool comparable = query.size() == dim_;
  const DenseKernel cos = distance_kernels().cos;
  for (uint64_t c = 0; c < nparts; ++c) {
    float d = 1.0f;
    if (comparable) {
      double kd;
      cos(query.data(), centroids_.data() + c * dim_, dim_, &kd);
      d = hnsw::half_cosine(kd);
    }
    ranked[c] = {d, static_cast<uint32_t>(c)};
  }
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(probes), ranked.end(),
                    [](const Ranked& a, const Ranked& b) { return nearer(a.distance, a.p, b.distance, b.p); });

  std::vector<std::vector<HnswCandidate>> found(probes);
  if (probes == 1) {
    found[0] = partitions_[ranked[0].p].nearest(query, k, *store, live);
  } else {
    pool_for(uint64_t{0}, probes,
             [&](uint64_t i) { found[i] = partitions_[ranked[i].p].nearest(query, k, *store, live); });
  }

  std::vector<HnswCandidate> all;
  size_t total = 0;
  for (const auto& f : found) total += f.size();
  all.reserve(total);
  for (const auto& f : found) all.insert(all.end(), f.begin(), f.end());
  const auto before = [](const HnswCandidate& a, const HnswCandidate& b) { return nearer(a.distance, a.id, b.distance, b.id); };
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, all.size()));
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(keep), all.end(), before);
  std::vector<SearchHit> hits(keep);
  for (size_t i = 0; i < keep; ++i) hits[i] = {all[i].id, 1.0f - all[i].distance};
  return hits;
}

}  // namespace trelm
