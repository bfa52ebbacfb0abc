#include "index/hnsw/hnsw_index.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>

#include "core/pool_order.hpp"
#include "core/seeding.hpp"
#include "index/hnsw/hnsw_graph.hpp"
#include "index/hnsw/hnsw_level.hpp"
#include "index/hnsw/layer_search.hpp"
#include "index/hnsw/linking.hpp"
#include "utils/distance/distance.hpp"

namespace trelm {

using hnsw::connect_islands;
using hnsw::reach_cut_off_nodes;
using hnsw::reach_stranded_nodes;
using hnsw::ensure_list_capacity;
using hnsw::Graph;
using hnsw::insert_fresh;
using hnsw::NodeStore;
using hnsw::QueryDistance;
using hnsw::RecordView;
using hnsw::reinsert;
using hnsw::reserve_slots;
using hnsw::Scratch;

namespace {

uint64_t saturating_double(uint64_t k) { return k > UINT64_MAX / 2 ? UINT64_MAX : 2 * k; }

// The repairs after a batch of `inserted` new nodes, the caller holding the graph alone. Islands
// and stranded nodes are rare, and the checks walk the whole of layer 0: they run once the graph
// has grown by a sixteenth since they last did (so always after a graph's first batch). The look
// for the older nodes the batch cut off runs after every batch and costs in proportion to it.
void finish_batch(Graph& g, const RecordView& view, uint64_t inserted) {
  g.inserted_since_check += inserted;
  if (g.inserted_since_check * 16 >= g.nodes.size()) {
    connect_islands(g, view);
    reach_stranded_nodes(g, view);
    g.inserted_since_check = 0;
  }
  reach_cut_off_nodes(g, view);
  g.changed.store(true, std::memory_order_relaxed);
}

// The level of the node with this id: from the thread's own generator, or, in a seeded graph,
// from the seed and the id.
unsigned draw_level(const Graph& g, uint64_t id) {
  return static_cast<unsigned>(g.seed ? seeded_level(*g.seed, id, g.config.ml) : random_level(g.config.ml));
}

}  // namespace

HnswIndex::HnswIndex(HnswConfig config) : g_(std::make_unique<Graph>(config)) {
  g_->nodes.reshape(std::max<uint32_t>(g_->lim0, 1), std::max<uint32_t>(g_->lim_up, 1));
}
HnswIndex::HnswIndex(std::unique_ptr<hnsw::Graph> g) : g_(std::move(g)) {}
HnswIndex::HnswIndex(HnswIndex&&) noexcept = default;
HnswIndex& HnswIndex::operator=(HnswIndex&&) noexcept = default;
HnswIndex::~HnswIndex() = default;

uint64_t HnswIndex::insert_missing(const VectorStorage& store) {
  Graph& g = *g_;
  const uint64_t available = store.available();
  if (available <= g.complete_below()) return 0;
  uint32_t first;
  uint64_t count;
  {
    std::unique_lock exclusive(g.structure);
    NodeStore& ns = g.nodes;
    ensure_list_capacity(g);
    first = ns.size();
    const uint64_t room = hnsw::kMaxSlots - ns.size();
    if (ns.dense()) {
      count = std::min(available - ns.size(), room);
      reserve_slots(ns, ns.size() + count);
      for (uint64_t i = 0; i < count; ++i) ns.add_slot(first + i);
    } else {
      std::vector<uint64_t> missing;
      for (uint64_t id = g.sparse_complete_below; id < available && missing.size() < room; ++id)
        if (!ns.find(id)) missing.push_back(id);
      count = missing.size();
      reserve_slots(ns, ns.size() + count);
      for (uint64_t id : missing) ns.add_slot(id);
      g.sparse_complete_below = available;
    }
  }
  if (count == 0) return 0;
  std::shared_lock shared(g.structure);
  const RecordView view(store);
  // Records tend to arrive in runs of similar vectors (one topic, one source). Inserted run by run,
  // each new run finds only its own kind near it and links poorly to the rest, so the graph falls
  // apart into islands; a random order avoids that. A seeded graph's order follows from the seed
  // and the batch's first slot.
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), first);
  std::mt19937_64 shuffle_rng{g.seed ? seeded_draw(*g.seed, SeedStream::GraphInsertionOrder, first)
                                     : std::random_device{}()};
  std::shuffle(order.begin(), order.end(), shuffle_rng);
  const NodeStore& ns = g.nodes;
  g.catch_up_below = first;
  constexpr uint64_t kSerialBelow = 64, kChunk = 8;
  if (count < kSerialBelow) {
    for (uint32_t s : order) insert_fresh(g, view, s, draw_level(g, ns.id_of(s)));
  } else {
    std::atomic<uint64_t> next{0};
    const int workers = tbb::this_task_arena::max_concurrency();
    const auto worker = [&](int) {
      pool_observe();
      for (;;) {
        const uint64_t b = next.fetch_add(kChunk, std::memory_order_relaxed);
        if (b >= count) break;
        const uint64_t e = std::min(b + kChunk, count);
        for (uint64_t i = b; i < e; ++i) insert_fresh(g, view, order[i], draw_level(g, ns.id_of(order[i])));
      }
      pool_publish();
    };
    pool_publish();  // after everything the workers read, the worker itself included
    tbb::parallel_for(0, workers, worker);
    pool_observe();
  }
  finish_batch(g, view, count);
  return count;
}

Result<void> HnswIndex::insert(uint64_t id, const VectorStorage& store) {
  Graph& g = *g_;
  const unsigned level = draw_level(g, id);
  const RecordView view(store);
  {
    std::shared_lock shared(g.structure);
    std::optional<uint32_t> slot;
    {
      std::lock_guard lock(g.slots);
      NodeStore& ns = g.nodes;
      const bool in_sequence = !ns.dense() || id == ns.size();
      if (!ns.find(id) && in_sequence && ns.size() < ns.capacity() && ns.cap0() >= g.lim0 && ns.cap_up() >= g.lim_up)
        slot = ns.add_slot(id);
    }
    if (slot) {
      insert_fresh(g, view, *slot, level);
      g.changed.store(true, std::memory_order_relaxed);
      return {};
    }
  }
  // A new slot that needs the arrays changed, or a node that others may be walking.
  std::unique_lock exclusive(g.structure);
  NodeStore& ns = g.nodes;
  if (auto s = ns.find(id)) {
    reinsert(g, view, *s, level);
  } else {
    if (ns.size() >= hnsw::kMaxSlots) return fail("HNSW graph is full: " + std::to_string(ns.size()) + " nodes");
    ensure_list_capacity(g);
    reserve_slots(ns, uint64_t{ns.size()} + 1);
    insert_fresh(g, view, ns.add_slot(id), level);
  }
  g.changed.store(true, std::memory_order_relaxed);
  return {};
}

void HnswIndex::begin_batch() {
  std::unique_lock exclusive(g_->structure);
  g_->catch_up_below = g_->nodes.size();
}

void HnswIndex::end_batch(const VectorStorage& store) {
  std::shared_lock shared(g_->structure);
  const RecordView view(store);
  finish_batch(*g_, view, g_->nodes.size() - g_->catch_up_below);
}

void HnswIndex::abandon_batch() noexcept {
  g_->catch_up_below = 0;
  std::lock_guard lock(g_->drops_mutex);
  g_->drops.clear();
}

std::vector<HnswCandidate> HnswIndex::nearest(std::span<const float> query, uint64_t k, const VectorStorage& store,
                                              const LiveSet* live) const {
  if (k == 0) return {};
  Graph& g = *g_;
  std::shared_lock shared(g.structure);
  uint32_t ep;
  uint64_t M;
  {
    std::lock_guard lock(g.entry_mutex);
    if (!g.has_entry) return {};
    ep = g.entry;
    M = g.max_level;
  }
  NodeStore& ns = g.nodes;
  const RecordView view(store);
  const QueryDistance dist(view, ns, query.data(), query.size(), true);
  uint32_t cur = ep;
  float dcur = dist(ep);
  for (unsigned layer = static_cast<unsigned>(std::min<uint64_t>(M, ns.level(ep))); layer > 0; --layer)
    hnsw::greedy_step<false>(ns, dist, cur, dcur, layer);
  const uint64_t two_k = saturating_double(k);
  const uint64_t ef = std::max(g.config.ef_search, two_k);
  auto& found = Scratch::for_this_thread().found;
  if (live) {
    const auto is_live = [&](uint32_t e) { return live->contains(ns.id_of(e)); };
    hnsw::layer_search<false>(ns, dist, cur, dcur, ef, 0, true, is_live, found);
  } else {
    hnsw::layer_search<false>(ns, dist, cur, dcur, ef, 0, false, [](uint32_t) { return true; }, found);
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(found.size(), two_k));
  std::vector<HnswCandidate> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = {ns.id_of(found[i].slot), found[i].dist};
  if (!dist.exact_ranking()) {
    // The walk ranked by dot products; what is returned carries the kernel's distance, in its order.
    for (size_t i = 0; i < n; ++i) out[i].distance = dist.exact(found[i].slot);
    std::stable_sort(out.begin(), out.end(),
                     [](const HnswCandidate& a, const HnswCandidate& b) { return a.distance < b.distance; });
  }
  return out;
}

namespace {

// The returned distance, half the library kernel's f32 cosine distance rounded through 1.0, can
// put two records whose true distances differ by less than its error in either order, and at the
// k-th place that decides which record is returned. Within a window of that error around the k-th
// distance the records are chosen by their f64 cosine; the ones chosen keep their returned
// distances and order.
void settle_kth_place(std::vector<HnswCandidate>& found, uint64_t k, std::span<const float> query,
                      const VectorStorage& store) {
  const uint64_t dim = store.dimension();
  if (found.size() <= k || query.size() != dim) return;
  // An f32 sum of dim products in dim / 16 + 4 steps, the normalisation and the final rounding.
  const float window = 2.0f * static_cast<float>(dim / 16 + 8) * 0x1p-24f;
  const float kth = found[k - 1].distance;
  if (kth >= hnsw::kUnreadable) return;
  size_t lo = k - 1, hi = k - 1;
  while (lo > 0 && found[lo - 1].distance >= kth - window) --lo;
  while (hi + 1 < found.size() && found[hi + 1].distance <= kth + window) ++hi;
  if (hi == k - 1) return;  // nothing after the k-th place is near enough to take it
  const RecordView view(store);
  std::vector<std::pair<double, size_t>> near;  // (f64 cosine, position in found)
  for (size_t i = lo; i <= hi; ++i) {
    const float* v = view.record(found[i].id);
    near.emplace_back(v ? precise_cosine(query.data(), v, dim) : -3.0, i);
  }
  std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  near.resize(k - lo);
  std::sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  for (size_t j = 0; j < near.size(); ++j) found[lo + j] = found[near[j].second];
  found.resize(k);
}

}  // namespace

std::vector<SearchHit> HnswIndex::search(std::span<const float> query, uint64_t k, const VectorStorage& store,
                                         const LiveSet* live) const {
  auto found = nearest(query, k, store, live);
  settle_kth_place(found, k, query, store);
  // Ascending distance is already descending score, so the first k are the best k.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(found.size(), k));
  std::vector<SearchHit> hits(n);
  for (size_t i = 0; i < n; ++i) hits[i] = {found[i].id, 1.0f - found[i].distance};
  return hits;
}

bool HnswIndex::changed() const { return g_->changed.load(std::memory_order_relaxed); }
uint64_t HnswIndex::size() const { return g_->present.load(std::memory_order_relaxed); }
const HnswConfig& HnswIndex::config() const { return g_->config; }
void HnswIndex::seed_draws(uint64_t seed) { g_->seed = seed; }

bool HnswIndex::contains(uint64_t id) const {
  std::shared_lock shared(g_->structure);
  std::lock_guard lock(g_->slots);
  auto s = g_->nodes.find(id);
  return s && g_->nodes.is_node(*s);
}

std::optional<uint64_t> HnswIndex::entry_point() const {
  std::shared_lock shared(g_->structure);
  std::lock_guard lock(g_->entry_mutex);
  if (!g_->has_entry) return std::nullopt;
  return g_->nodes.id_of(g_->entry);
}

uint64_t HnswIndex::max_level() const {
  std::lock_guard lock(g_->entry_mutex);
  return g_->max_level;
}

std::optional<uint64_t> HnswIndex::level(uint64_t id) const {
  std::shared_lock shared(g_->structure);
  std::lock_guard lock(g_->slots);
  auto s = g_->nodes.find(id);
  if (!s || !g_->nodes.is_node(*s)) return std::nullopt;
  return g_->nodes.level(*s);
}

std::vector<uint64_t> HnswIndex::neighbors(uint64_t id, uint64_t layer) const {
  std::shared_lock shared(g_->structure);
  std::lock_guard lock(g_->slots);
  const NodeStore& ns = g_->nodes;
  auto s = ns.find(id);
  if (!s || layer > HNSW_LEVEL_CAP || !ns.has_list(*s, static_cast<unsigned>(layer))) return {};
  const unsigned L = static_cast<unsigned>(layer);
  const uint32_t* list = ns.list(*s, L);
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < ns.count(*s, L); ++i) out.push_back(ns.id_of(list[1 + i]));
  return out;
}

HnswIndex::LookWork HnswIndex::look_work() const {
  std::shared_lock shared(g_->structure);
  return {g_->look_searches, g_->watched.size(), g_->owed.size()};
}

size_t HnswIndex::memory_bytes() const {
  std::shared_lock shared(g_->structure);
  return g_->nodes.memory_bytes() + sizeof(Graph);
}

}  // namespace trelm
