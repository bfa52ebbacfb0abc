#include "index/hnsw/hnsw_index.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>

#include "index/hnsw/hnsw_graph.hpp"
#include "index/hnsw/hnsw_level.hpp"
#include "index/hnsw/layer_search.hpp"
#include "index/hnsw/pool_order.hpp"

namespace trelm {

using hnsw::Cand;
using hnsw::Graph;
using hnsw::NodeStore;
using hnsw::QueryDistance;
using hnsw::RecordView;
using hnsw::Scratch;

namespace {

uint64_t saturating_double(uint64_t k) { return k > UINT64_MAX / 2 ? UINT64_MAX : 2 * k; }

bool holds(std::span<const uint32_t> ids, uint32_t s) { return std::find(ids.begin(), ids.end(), s) != ids.end(); }

// A layer-0 list of `old` ids becomes `kept`, chosen from `pool` (old ids and new ones). Each old
// id it drops gives up its link; one whose only way in is this list keeps its place instead,
// taking that of the farthest kept id that is new or can spare its link. kept ends ascending.
void settle_layer0(NodeStore& ns, std::span<const uint32_t> old, std::vector<Cand>& kept, std::span<const Cand> pool) {
  const auto in_kept = [&](uint32_t s) {
    return std::any_of(kept.begin(), kept.end(), [s](const Cand& c) { return c.slot == s; });
  };
  bool moved = false;
  for (auto d = pool.rbegin(); d != pool.rend(); ++d) {
    if (!holds(old, d->slot) || in_kept(d->slot) || ns.release_in(d->slot)) continue;
    for (auto k = kept.rbegin(); k != kept.rend(); ++k) {
      if (holds(old, k->slot) && (k->slot == d->slot || !ns.release_in(k->slot))) continue;
      *k = *d;
      moved = true;
      break;
    }
  }
  if (moved) std::stable_sort(kept.begin(), kept.end(), hnsw::nearer);
  for (const Cand& k : kept)
    if (!holds(old, k.slot)) ns.add_in(k.slot);
}

// Adds the link n -> s on layer (s lies at d_ns from n). A list over its limit is cut back to
// lim: the selection's diverse links first, then the nearest of the others up to the limit.
void add_link(NodeStore& ns, const RecordView& view, uint32_t n, uint32_t s, float d_ns, unsigned layer,
              uint32_t lim, Scratch& sc) {
  ns.lock(n);
  if (ns.has_list(n, layer)) {
    uint32_t* list = ns.list(n, layer);
    const uint32_t count = ns.count(n, layer);
    const std::span<const uint32_t> old(list + 1, count);
    if (!holds(old, s)) {
      if (count < lim) {
        list[1 + count] = s;
        ns.set_count(n, layer, count + 1);
        if (layer == 0) ns.add_in(s);
      } else {
        const uint64_t nid = ns.id_of(n);
        auto& pool = sc.pool;
        pool.clear();
        for (uint32_t e : old) pool.push_back({view.between(nid, ns.id_of(e)), e});
        pool.push_back({d_ns, s});
        std::stable_sort(pool.begin(), pool.end(), hnsw::nearer);
        hnsw::select_neighbours(pool, lim, ns, view, sc, sc.kept, true);
        if (layer == 0) {
          sc.old.assign(old.begin(), old.end());
          settle_layer0(ns, sc.old, sc.kept, pool);
        }
        for (size_t i = 0; i < sc.kept.size(); ++i) list[1 + i] = sc.kept[i].slot;
        ns.set_count(n, layer, static_cast<uint32_t>(sc.kept.size()));
      }
    }
  }
  ns.unlock(n);
}

// Makes sc.chosen the list of s on layer. Another insertion that walked down through s may have
// linked itself to s on this layer meanwhile (and a re-inserted node has its old list); such
// links compete with the chosen ones rather than being overwritten, which could leave their
// nodes with no way in.
void set_own_list(NodeStore& ns, const RecordView& view, uint32_t s, unsigned layer, uint32_t lim, Scratch& sc) {
  ns.lock(s);
  uint32_t* own = ns.list(s, layer);
  const uint32_t existing = ns.count(s, layer);
  auto& chosen = sc.chosen;
  sc.old.assign(own + 1, own + 1 + existing);
  if (existing > 0) {
    auto& pool = sc.pool;
    pool.assign(chosen.begin(), chosen.end());
    const uint64_t sid = ns.id_of(s);
    for (uint32_t e : sc.old)
      if (std::none_of(chosen.begin(), chosen.end(), [e](const Cand& c) { return c.slot == e; }))
        pool.push_back({view.between(sid, ns.id_of(e)), e});
    std::stable_sort(pool.begin(), pool.end(), hnsw::nearer);
    if (pool.size() > lim) {
      hnsw::select_neighbours(pool, lim, ns, view, sc, sc.kept, true);
    } else {
      sc.kept.assign(pool.begin(), pool.end());
    }
    if (layer == 0) settle_layer0(ns, sc.old, sc.kept, pool);
    chosen.swap(sc.kept);
  } else if (layer == 0) {
    for (const Cand& c : chosen) ns.add_in(c.slot);
  }
  for (size_t i = 0; i < chosen.size(); ++i) own[1 + i] = chosen[i].slot;
  ns.set_count(s, layer, static_cast<uint32_t>(chosen.size()));
  ns.unlock(s);
}

// Gives s a way in on layer 0 when none of its neighbours kept the link back: the nearest
// neighbour that can takes it, in place of an id that has other ways in.
void ensure_way_in(NodeStore& ns, uint32_t s, std::span<const Cand> neighbours, uint32_t lim) {
  for (const Cand& c : neighbours) {
    if (ns.in_degree(s) > 0) return;
    const uint32_t n = c.slot;
    ns.lock(n);
    uint32_t* list = ns.list(n, 0);
    const uint32_t count = ns.count(n, 0);
    bool added = false;
    if (!holds({list + 1, count}, s)) {
      if (count < lim) {
        list[1 + count] = s;
        ns.set_count(n, 0, count + 1);
        added = true;
      }
      for (uint32_t i = count; !added && i > 0; --i) {
        if (!ns.release_in(list[i])) continue;
        list[i] = s;
        added = true;
      }
      if (added) ns.add_in(s);
    }
    ns.unlock(n);
    if (added) return;
  }
}

// Links stored node s of `level` into the graph from entry point ep of top level M. With
// `reinsert`, s may already be reachable: it is walked through but never chosen as its own
// neighbour.
void link_node(Graph& g, const RecordView& view, uint32_t s, unsigned level, uint32_t ep, uint64_t M, bool reinsert) {
  NodeStore& ns = g.nodes;
  Scratch& sc = Scratch::for_this_thread();
  const float* q = view.record(ns.id_of(s));
  const QueryDistance dist(view, q, view.dimension(), q != nullptr);
  // A damaged file may name a top level above what the entry node has: start where it really is.
  const unsigned top = static_cast<unsigned>(std::min<uint64_t>(M, ns.level(ep)));
  uint32_t cur = ep;
  float dcur = dist(ns.id_of(ep));
  for (unsigned layer = top; layer > level; --layer) hnsw::greedy_step<true>(ns, dist, cur, dcur, layer);
  const auto not_self = [s](uint32_t e) { return e != s; };
  for (int layer = static_cast<int>(std::min(level, top)); layer >= 0; --layer) {
    const unsigned L = static_cast<unsigned>(layer);
    hnsw::layer_search<true>(ns, dist, cur, dcur, g.config.ef_construction, L, reinsert, not_self, sc.found);
    const uint32_t lim = L == 0 ? g.lim0 : g.lim_up;
    // A new node starts with at most m_max links on every layer; layer-0 lists grow towards
    // m_max0 through the links later nodes add. Starting full would double the back-links and
    // the cut-backs of every insertion, and full lists cut back on every new link drop the
    // newcomers first, which leaves some nodes with no way in.
    hnsw::select_neighbours(sc.found, std::min(lim, g.lim_up), ns, view, sc, sc.chosen, false);
    set_own_list(ns, view, s, L, lim, sc);
    for (const Cand& c : sc.chosen) add_link(ns, view, c.slot, s, c.dist, L, lim, sc);
    if (L == 0 && ns.in_degree(s) == 0) ensure_way_in(ns, s, sc.chosen, lim);
    if (!sc.found.empty()) {
      cur = sc.found.front().slot;
      dcur = sc.found.front().dist;
    }
  }
}

// Inserts the node of fresh slot s: stored first (unreachable until linked), then linked, then
// made the entry point when it tops the graph.
void insert_fresh(Graph& g, const RecordView& view, uint32_t s, unsigned level) {
  g.nodes.store_node(s, level);
  g.present.fetch_add(1, std::memory_order_relaxed);
  uint32_t ep;
  uint64_t M;
  {
    std::lock_guard lock(g.entry_mutex);
    if (!g.has_entry) {
      g.has_entry = true;
      g.entry = s;
      g.max_level = level;
      return;
    }
    ep = g.entry;
    M = g.max_level;
  }
  link_node(g, view, s, level, ep, M, false);
  if (level > M) {
    std::lock_guard lock(g.entry_mutex);
    if (level > g.max_level) {
      g.entry = s;
      g.max_level = level;
    }
  }
}

// Re-inserts stored node s, the caller holding the structure exclusively. Its level never falls,
// so the links that point to it on its upper layers stay valid.
void reinsert(Graph& g, const RecordView& view, uint32_t s, unsigned drawn) {
  const unsigned level = std::max<unsigned>(drawn, g.nodes.level(s));
  g.nodes.raise_level(s, level);
  link_node(g, view, s, level, g.entry, g.max_level, true);
  if (level > g.max_level) {
    g.entry = s;
    g.max_level = level;
  }
}

// Lists must hold the configured limits before any insertion (a loaded graph may hold less).
void ensure_list_capacity(Graph& g) {
  NodeStore& ns = g.nodes;
  if (ns.cap0() < g.lim0 || ns.cap_up() < g.lim_up)
    ns.reshape(std::max(ns.cap0(), g.lim0), std::max(ns.cap_up(), g.lim_up));
}

void reserve_slots(NodeStore& ns, uint64_t needed) {
  if (needed <= ns.capacity()) return;
  const uint64_t grown = std::max<uint64_t>(needed, uint64_t{ns.capacity()} + ns.capacity() / 2);
  ns.reserve(static_cast<uint32_t>(std::min<uint64_t>(grown, hnsw::kMaxSlots)));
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
  const float ml = g.config.ml;
  // Records tend to arrive in runs of similar vectors (one topic, one source). Inserted run by run,
  // each new run finds only its own kind near it and links poorly to the rest, so the graph falls
  // apart into islands; a random order avoids that.
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), first);
  std::shuffle(order.begin(), order.end(), std::mt19937_64{std::random_device{}()});
  constexpr uint64_t kSerialBelow = 64, kChunk = 8;
  if (count < kSerialBelow) {
    for (uint32_t s : order) insert_fresh(g, view, s, static_cast<unsigned>(random_level(ml)));
  } else {
    std::atomic<uint64_t> next{0};
    int started = 0, finished = 0;
    hnsw::pool_publish(&started);
    const int workers = tbb::this_task_arena::max_concurrency();
    tbb::parallel_for(0, workers, [&](int) {
      hnsw::pool_observe(&started);
      for (;;) {
        const uint64_t b = next.fetch_add(kChunk, std::memory_order_relaxed);
        if (b >= count) break;
        const uint64_t e = std::min(b + kChunk, count);
        for (uint64_t i = b; i < e; ++i) insert_fresh(g, view, order[i], static_cast<unsigned>(random_level(ml)));
      }
      hnsw::pool_publish(&finished);
    });
    hnsw::pool_observe(&finished);
  }
  g.changed.store(true, std::memory_order_relaxed);
  return count;
}

Result<void> HnswIndex::insert(uint64_t id, const VectorStorage& store) {
  Graph& g = *g_;
  const unsigned level = static_cast<unsigned>(random_level(g.config.ml));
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
  const QueryDistance dist(view, query.data(), query.size(), true);
  uint32_t cur = ep;
  float dcur = dist(ns.id_of(ep));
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
  return out;
}

std::vector<SearchHit> HnswIndex::search(std::span<const float> query, uint64_t k, const VectorStorage& store,
                                         const LiveSet* live) const {
  auto found = nearest(query, k, store, live);
  // Ascending distance is already descending score, so the first k are the best k.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(found.size(), k));
  std::vector<SearchHit> hits(n);
  for (size_t i = 0; i < n; ++i) hits[i] = {found[i].id, 1.0f - found[i].distance};
  return hits;
}

bool HnswIndex::changed() const { return g_->changed.load(std::memory_order_relaxed); }
uint64_t HnswIndex::size() const { return g_->present.load(std::memory_order_relaxed); }
const HnswConfig& HnswIndex::config() const { return g_->config; }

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

size_t HnswIndex::memory_bytes() const {
  std::shared_lock shared(g_->structure);
  return g_->nodes.memory_bytes() + sizeof(Graph);
}

}  // namespace trelm
