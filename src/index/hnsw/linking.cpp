// Insertion: linking a stored node into the graph, cutting lists back, and keeping every node
// reachable on layer 0.
#include "index/hnsw/linking.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

#include "core/pool_order.hpp"
#include "index/hnsw/layer_search.hpp"

namespace trelm::hnsw {

namespace {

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
  if (moved) std::stable_sort(kept.begin(), kept.end(), nearer);
  for (const Cand& k : kept)
    if (!holds(old, k.slot)) ns.add_in(k.slot);
}

// A list cut back keeps the selection's diverse links and is filled up with the nearest of the
// others to half its limit: full lists would be cut back again at every new link, which doubles
// the cost of an insertion for no measurable gain in recall.
uint32_t fill_level(uint32_t lim) { return lim / 2; }

// Adds the link n -> s on layer (s lies at d_ns from n); a list over its limit is cut back.
// Returns whether n's list holds s afterwards.
bool add_link(NodeStore& ns, const RecordView& view, uint32_t n, uint32_t s, float d_ns, unsigned layer,
              uint32_t lim, Scratch& sc) {
  bool linked = false;
  ns.lock(n);
  if (ns.has_list(n, layer)) {
    uint32_t* list = ns.list(n, layer);
    const uint32_t count = ns.count(n, layer);
    const std::span<const uint32_t> old(list + 1, count);
    if (!holds(old, s)) {
      if (count < lim) {
        NodeStore::put_word(list + 1 + count, s);
        ns.set_count(n, layer, count + 1);
        if (layer == 0) ns.add_in(s);
      } else {
        auto& pool = sc.pool;
        pool.clear();
        for (uint32_t e : old) pool.push_back({between_slots(ns, view, n, e), e});
        pool.push_back({d_ns, s});
        std::stable_sort(pool.begin(), pool.end(), nearer);
        select_neighbours(pool, lim, fill_level(lim), ns, view, sc, sc.kept);
        if (layer == 0) {
          sc.old.assign(old.begin(), old.end());
          settle_layer0(ns, sc.old, sc.kept, pool);
        }
        for (size_t i = 0; i < sc.kept.size(); ++i) NodeStore::put_word(list + 1 + i, sc.kept[i].slot);
        ns.set_count(n, layer, static_cast<uint32_t>(sc.kept.size()));
      }
    }
    linked = holds({list + 1, ns.count(n, layer)}, s);
  }
  ns.unlock(n);
  return linked;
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
    for (uint32_t e : sc.old)
      if (std::none_of(chosen.begin(), chosen.end(), [e](const Cand& c) { return c.slot == e; }))
        pool.push_back({between_slots(ns, view, s, e), e});
    std::stable_sort(pool.begin(), pool.end(), nearer);
    if (pool.size() > lim) {
      select_neighbours(pool, lim, fill_level(lim), ns, view, sc, sc.kept);
    } else {
      sc.kept.assign(pool.begin(), pool.end());
    }
    if (layer == 0) settle_layer0(ns, sc.old, sc.kept, pool);
    chosen.swap(sc.kept);
  } else if (layer == 0) {
    for (const Cand& c : chosen) ns.add_in(c.slot);
  }
  for (size_t i = 0; i < chosen.size(); ++i) NodeStore::put_word(own + 1 + i, chosen[i].slot);
  ns.set_count(s, layer, static_cast<uint32_t>(chosen.size()));
  ns.unlock(s);
}

// Gives s a way in on layer 0 from the nodes it was linked to, when none of them kept the link
// back: they were reached from the entry point, so s is reachable through them. The nearest one
// that can takes the link, in place of an id that has other ways in. (A link from a node inserted
// at the same time would not do: two such nodes can end up pointing only at each other.)
void ensure_way_in(NodeStore& ns, uint32_t s, std::span<const Cand> neighbours, uint32_t lim) {
  for (const Cand& c : neighbours) {
    const uint32_t n = c.slot;
    ns.lock(n);
    uint32_t* list = ns.list(n, 0);
    const uint32_t count = ns.count(n, 0);
    bool added = holds({list + 1, count}, s);
    if (!added && count < lim) {
      NodeStore::put_word(list + 1 + count, s);
      ns.set_count(n, 0, count + 1);
      ns.add_in(s);
      added = true;
    }
    for (uint32_t i = count; !added && i > 0; --i) {
      if (!ns.release_in(list[i])) continue;
      NodeStore::put_word(list + i, s);
      ns.add_in(s);
      added = true;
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
  const QueryDistance dist(view, ns, q, view.dimension(), q != nullptr);
  // A damaged file may name a top level above what the entry node has: start where it really is.
  const unsigned top = static_cast<unsigned>(std::min<uint64_t>(M, ns.level(ep)));
  uint32_t cur = ep;
  float dcur = dist(ep);
  for (unsigned layer = top; layer > level; --layer) greedy_step<true>(ns, dist, cur, dcur, layer);
  const auto not_self = [s](uint32_t e) { return e != s; };
  for (int layer = static_cast<int>(std::min(level, top)); layer >= 0; --layer) {
    const unsigned L = static_cast<unsigned>(layer);
    layer_search<true>(ns, dist, cur, dcur, g.config.ef_construction, L, reinsert, not_self, sc.found);
    const uint32_t lim = L == 0 ? g.lim0 : g.lim_up;
    // A new node starts with the diverse links alone, at most m_max on every layer; layer-0 lists
    // grow towards m_max0 through the links later nodes add. Starting full would double the
    // back-links and cut-backs of every insertion, and the fuller lists then drop newcomers first,
    // leaving more nodes with no way in.
    select_neighbours(sc.found, std::min(lim, g.lim_up), 0, ns, view, sc, sc.chosen);
    sc.fresh.assign(sc.chosen.begin(), sc.chosen.end());
    set_own_list(ns, view, s, L, lim, sc);
    // Whether a node the search reached (not one inserted alongside) kept its link back.
    bool linked_back = false;
    for (const Cand& c : sc.chosen) {
      const bool kept = add_link(ns, view, c.slot, s, c.dist, L, lim, sc);
      const auto is_fresh = [&](const Cand& f) { return f.slot == c.slot; };
      linked_back |= kept && std::any_of(sc.fresh.begin(), sc.fresh.end(), is_fresh);
    }
    if (L == 0 && !linked_back) ensure_way_in(ns, s, sc.found, lim);
    if (!sc.found.empty()) {
      cur = sc.found.front().slot;
      dcur = sc.found.front().dist;
    }
  }
}

}  // namespace

// Makes every node reachable from the entry point on layer 0 again. A node's last way in is never
// cut, but two nodes inserted side by side can end up pointing only at each other once everyone
// else has dropped them; such an island gets a link from the nearest reachable node. The caller
// holds the graph alone.
void connect_islands(Graph& g, const RecordView& view) {
  NodeStore& ns = g.nodes;
  if (!g.has_entry) return;
  Scratch& sc = Scratch::for_this_thread();
  std::vector<uint8_t> reached(ns.size(), 0);
  std::vector<uint32_t> stack;
  const auto flood = [&](uint32_t from) {
    reached[from] = 1;
    stack.push_back(from);
    while (!stack.empty()) {
      const uint32_t s = stack.back();
      stack.pop_back();
      const uint32_t* list = ns.list(s, 0);
      for (uint32_t i = 1; i <= ns.count(s, 0); ++i)
        if (!reached[list[i]]) {
          reached[list[i]] = 1;
          stack.push_back(list[i]);
        }
    }
  };
  flood(g.entry);
  // A link given to an island may displace one that something else depended on: look again,
  // a few times at most (in practice once is enough).
  for (int round = 0; round < 4; ++round) {
    bool displaced = false;
    for (uint32_t u = 0; u < ns.size(); ++u) {
      if (reached[u] || !ns.is_node(u)) continue;
      const float* q = view.record(ns.id_of(u));
      const QueryDistance dist(view, ns, q, view.dimension(), q != nullptr);
      // The reached set is closed under links, so the walk never leaves it.
      layer_search<false>(ns, dist, g.entry, dist(g.entry), 64, 0, false, [](uint32_t) { return true; },
                          sc.found);
      uint32_t n = sc.found.front().slot;
      for (const Cand& c : sc.found)
        if (ns.count(c.slot, 0) < g.lim0) {
          n = c.slot;
          break;
        }
      uint32_t* list = ns.list(n, 0);
      const uint32_t count = ns.count(n, 0);
      if (count < g.lim0) {
        list[1 + count] = u;
        list[0] = count + 1;
      } else if (count > 0) {
        uint32_t at = 0;
        for (uint32_t i = count; i > 0 && at == 0; --i)
          if (ns.release_in(list[i])) at = i;
        if (at == 0) {  // every id here is someone's last way in: take the farthest's place anyway
          at = count;
          ns.drop_in(list[at]);
          displaced = true;
        }
        list[at] = u;
      } else {
        continue;  // a limit of 0 links nothing
      }
      ns.add_in(u);
      flood(u);
    }
    if (!displaced) break;
    std::fill(reached.begin(), reached.end(), 0);
    flood(g.entry);
  }
}

// A node reachable only from far off is missed by the searches near it. An outlier linked while
// the graph held little around it keeps the few links in it got then, from nodes that searches
// for its neighbourhood no longer pass. A node with at most four ways in that a search for its own
// vector does not return gets a link from the nearest node that search found, so that the walk
// which ends there goes on to it. A link given may take the place of one another node relied on:
// look again, a few times at most. The caller holds the graph alone.
//
// A walk depends only on the lists it reads, so looking again needs only the searches whose walk
// met a list that changed since, and those that failed: the others would repeat themselves. On
// sets where a fifth of the nodes have few ways in (Fashion-MNIST), searching them all again in
// every round cost about a tenth of a build.
void reach_stranded_nodes(Graph& g, const RecordView& view) {
  NodeStore& ns = g.nodes;
  if (!g.has_entry || g.lim0 == 0) return;
  constexpr uint32_t kFewWaysIn = 4;
  constexpr uint64_t kCheckEf = 32;
  constexpr uint32_t kReached = UINT32_MAX;
  const auto few_ways_in = [&](uint32_t u) {
    return u != g.entry && ns.is_node(u) && ns.in_degree(u) <= kFewWaysIn && view.record(ns.id_of(u));
  };
  std::vector<uint32_t> few;
  for (uint32_t u = 0; u < ns.size(); ++u)
    if (few_ways_in(u)) few.push_back(u);
  // By position in few: the nearest node the last search for it found when that did not return it,
  // and the nodes whose lists that search read on layer 0.
  std::vector<uint32_t> from(few.size(), kReached);
  std::vector<std::vector<uint32_t>> walks(few.size());
  std::vector<size_t> todo(few.size());
  std::iota(todo.begin(), todo.end(), size_t{0});
  std::vector<uint8_t> changed(ns.size(), 0);
  for (int round = 0; round < 4 && !todo.empty(); ++round) {
    // The searches only read the graph: they run in parallel, and the links are added afterwards.
    pool_for(size_t{0}, todo.size(), [&](size_t t) {
      const size_t i = todo[t];
      const uint32_t u = few[i];
      Scratch& sc = Scratch::for_this_thread();
      const QueryDistance dist(view, ns, view.record(ns.id_of(u)), view.dimension(), true);
      uint32_t cur = g.entry;
      float dcur = dist(cur);
      for (unsigned layer = static_cast<unsigned>(std::min<uint64_t>(g.max_level, ns.level(cur))); layer > 0; --layer)
        greedy_step<false>(ns, dist, cur, dcur, layer);
      auto& walk = walks[i];
      walk.clear();
      // Once the walk has taken u among its results it stops: nothing later can push u out but
      // 32 nodes nearer to u's vector than u itself, copies of it that a search returns as well.
      bool found = false;
      layer_search<false>(
          ns, dist, cur, dcur, kCheckEf, 0, false,
          [&found, u](uint32_t e) {
            found |= e == u;
            return true;
          },
          sc.found,
          [&walk, &found](uint32_t e) {
            if (found) return false;
            walk.push_back(e);
            return true;
          });
      from[i] = !found && !sc.found.empty() ? sc.found.front().slot : kReached;
    });
    bool linked = false;
    for (const size_t i : todo) {
      const uint32_t u = few[i], n = from[i];
      if (n == kReached) continue;
      uint32_t* list = ns.list(n, 0);
      const uint32_t count = ns.count(n, 0);
      if (holds({list + 1, count}, u)) continue;
      uint32_t at = 0;
      if (count < g.lim0) {
        at = count + 1;
        list[0] = count + 1;
      } else {
        // In place of the farthest link whose node has many other ways in: not of one that this
        // pass, or the next, would have to give back.
        for (uint32_t j = count; j > 0 && at == 0; --j)
          if (ns.in_degree(list[j]) > kFewWaysIn + 1 && ns.release_in(list[j])) at = j;
        if (at == 0) continue;
      }
      list[at] = u;
      ns.add_in(u);
      changed[n] = 1;
      linked = true;
    }
    if (!linked) break;
    todo.clear();
    for (size_t i = 0; i < few.size(); ++i) {
      const auto& walk = walks[i];
      const bool met_change = std::any_of(walk.begin(), walk.end(), [&](uint32_t e) { return changed[e] != 0; });
      if ((from[i] != kReached || met_change) && few_ways_in(few[i])) todo.push_back(i);
    }
    std::fill(changed.begin(), changed.end(), 0);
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
  ns.reserve(static_cast<uint32_t>(std::min<uint64_t>(grown, kMaxSlots)));
}

}  // namespace trelm::hnsw
