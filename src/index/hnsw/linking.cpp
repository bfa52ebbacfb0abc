// Insertion: linking a stored node into the graph, cutting lists back, and keeping every node
// reachable on layer 0.
#include "index/hnsw/linking.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <numeric>
#include <vector>

#include "core/pool_order.hpp"
#include "index/hnsw/layer_search.hpp"

namespace trelm::hnsw {

namespace {

// A node with at most this many ways in on layer 0 is checked for being reachable.
constexpr uint32_t kFewWaysIn = 4;

bool holds(std::span<const uint32_t> ids, uint32_t s) { return std::find(ids.begin(), ids.end(), s) != ids.end(); }

// The links an insertion makes lists give up are noted in the thread's scratch, and handed to the
// graph once it is linked.
void track_drops(const Graph& g, Scratch& sc) {
  sc.dropped.clear();
  sc.track_below = g.catch_up_below;
}
void hand_over(Graph& g, std::vector<Drop>& drops) {
  if (drops.empty()) return;
  std::lock_guard lock(g.drops_mutex);
  g.drops.insert(g.drops.end(), drops.begin(), drops.end());
  drops.clear();
}
void hand_over_drops(Graph& g, Scratch& sc) {
  hand_over(g, sc.dropped);
  sc.track_below = 0;
}

// A layer-0 list of `old` ids becomes `kept`, chosen from `pool` (old ids and new ones). Each old
// id it drops gives up its link; one whose only way in is this list keeps its place instead,
// taking that of the farthest kept id that is new or can spare its link. kept ends ascending.
void settle_layer0(NodeStore& ns, std::span<const uint32_t> old, std::vector<Cand>& kept, std::span<const Cand> pool,
                   Scratch& sc) {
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
  for (const Cand& c : pool)
    if (c.slot < sc.track_below && holds(old, c.slot) && !in_kept(c.slot)) sc.dropped.push_back({c.slot, c.dist});
}

// A list cut back keeps the selection's diverse links and is filled up with the nearest of the
// others to half its limit: full lists would be cut back again at every new link, which doubles
// the cost of an insertion without helping recall.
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
          settle_layer0(ns, sc.old, sc.kept, pool, sc);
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
    if (layer == 0) settle_layer0(ns, sc.old, sc.kept, pool, sc);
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
void ensure_way_in(NodeStore& ns, uint32_t s, std::span<const Cand> neighbours, uint32_t lim, Scratch& sc) {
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
      if (list[i] < sc.track_below) sc.dropped.push_back({list[i], kDistanceUnknown});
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
  track_drops(g, sc);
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
    if (L == 0 && !linked_back) ensure_way_in(ns, s, sc.found, lim, sc);
    if (!sc.found.empty()) {
      cur = sc.found.front().slot;
      dcur = sc.found.front().dist;
    }
  }
  hand_over_drops(g, sc);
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
  std::vector<Drop> gave_up;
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
        if (list[at] < g.catch_up_below) gave_up.push_back({list[at], kDistanceUnknown});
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
  hand_over(g, gave_up);
}

namespace {

// Gives every node of `nodes` that a search for its own vector (ef `check_ef`) misses a link from
// the nearest node that search found, so that the walk which ends there goes on to it. A link given
// may take the place of one another node relied on: look again, a few times at most, at the nodes
// that `still_due` keeps. With `spread_below`, the neighbours below it of a node found missed are
// looked at too: they were linked the way it was, and are often missed the same way. Returns the
// nodes that were given a link. The caller holds the graph alone.
//
// A walk depends only on the lists it reads, so looking again needs only the searches whose walk
// met a list that changed since, and those that failed: the others would repeat themselves.
template <class Due>
std::vector<uint32_t> link_missed(Graph& g, const RecordView& view, std::vector<uint32_t> nodes, uint64_t check_ef,
                                  const Due& still_due, uint32_t spread_below) {
  NodeStore& ns = g.nodes;
  constexpr uint32_t kReached = UINT32_MAX;
  // Not in the thread's scratch: while this thread waits in the parallel searches below, it may
  // run another graph's pass.
  std::vector<Drop> gave_up;
  // By position in nodes: the nearest node the last search for it found when that did not return
  // it, and the nodes whose lists that search read on layer 0.
  std::vector<uint32_t> from(nodes.size(), kReached);
  std::vector<std::vector<uint32_t>> walks(nodes.size());
  std::vector<size_t> todo(nodes.size());
  std::iota(todo.begin(), todo.end(), size_t{0});
  // Marks by slot, made at their first use: most passes after a small batch find every node and
  // need neither.
  std::vector<uint8_t> changed, listed;
  std::vector<uint32_t> linked_nodes, spread;
  // Spreading goes one list further each round.
  const int rounds = spread_below ? 8 : 4;
  for (int round = 0; round < rounds && !todo.empty(); ++round) {
    // The searches only read the graph: they run in parallel, and the links are added afterwards.
    pool_for(size_t{0}, todo.size(), [&](size_t t) {
      const size_t i = todo[t];
      const uint32_t u = nodes[i];
      Scratch& sc = Scratch::for_this_thread();
      const QueryDistance dist(view, ns, view.record(ns.id_of(u)), view.dimension(), true);
      uint32_t cur = g.entry;
      float dcur = dist(cur);
      for (unsigned layer = static_cast<unsigned>(std::min<uint64_t>(g.max_level, ns.level(cur))); layer > 0; --layer)
        greedy_step<false>(ns, dist, cur, dcur, layer);
      auto& walk = walks[i];
      walk.clear();
      // Once the walk has taken u among its results it stops: nothing later can push u out but
      // check_ef nodes nearer to u's vector than u itself, copies of it that a search returns too.
      bool found = false;
      layer_search<false>(
          ns, dist, cur, dcur, check_ef, 0, false,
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
    spread.clear();
    for (const size_t i : todo) {
      const uint32_t u = nodes[i], n = from[i];
      if (n == kReached) continue;
      if (spread_below) {
        if (listed.empty()) {
          listed.assign(ns.size(), 0);
          for (uint32_t e : nodes) listed[e] = 1;
        }
        const uint32_t* own_list = ns.list(u, 0);
        for (uint32_t j = 1; j <= ns.count(u, 0); ++j) {
          const uint32_t e = own_list[j];
          if (e < spread_below && !listed[e] && still_due(e)) {
            listed[e] = 1;
            spread.push_back(e);
          }
        }
      }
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
        if (list[at] < g.catch_up_below) gave_up.push_back({list[at], kDistanceUnknown});
      }
      list[at] = u;
      ns.add_in(u);
      if (changed.empty()) changed.assign(ns.size(), 0);
      changed[n] = 1;
      linked = true;
      linked_nodes.push_back(u);
    }
    if (!linked && spread.empty()) break;
    todo.clear();
    for (size_t i = 0; i < nodes.size(); ++i) {
      const auto& walk = walks[i];
      const bool met_change =
          linked && std::any_of(walk.begin(), walk.end(), [&](uint32_t e) { return changed[e] != 0; });
      if ((from[i] != kReached || met_change) && still_due(nodes[i])) todo.push_back(i);
    }
    for (uint32_t e : spread) {
      todo.push_back(nodes.size());
      nodes.push_back(e);
      from.push_back(kReached);
      walks.emplace_back();
    }
    std::fill(changed.begin(), changed.end(), 0);
  }
  hand_over(g, gave_up);
  return linked_nodes;
}

// A node worth a search for its own vector: not the entry point, stored, and readable.
bool checkable(const Graph& g, const RecordView& view, uint32_t u) {
  return u != g.entry && g.nodes.is_node(u) && view.record(g.nodes.id_of(u)) != nullptr;
}

}  // namespace

// A node reachable only from far off is missed by the searches near it. An outlier linked while
// the graph held little around it keeps the few links in it got then, from nodes that searches
// for its neighbourhood no longer pass. A node with at most four ways in that a search for its own
// vector does not return gets a link from the nearest node that search found. The caller holds the
// graph alone.
void reach_stranded_nodes(Graph& g, const RecordView& view) {
  NodeStore& ns = g.nodes;
  if (!g.has_entry || g.lim0 == 0) return;
  const auto few_ways_in = [&](uint32_t u) { return ns.in_degree(u) <= kFewWaysIn && checkable(g, view, u); };
  std::vector<uint32_t> few;
  for (uint32_t u = 0; u < ns.size(); ++u)
    if (few_ways_in(u)) few.push_back(u);
  link_missed(g, view, std::move(few), 32, few_ways_in, 0);
}

// Records stored before a batch can become unreachable although no check above notices: the
// batch's near-duplicates fill the lists around them, cutting those lists back drops the links
// towards the older, sparser records, and walks then pass through the newcomers only, while the
// older records keep their links among themselves (so they are neither stranded nor an island).
// A dropped node whose own nearest link is farther than the node that dropped it was linked
// before its neighbourhood filled in: it is searched for, and one the search misses is linked from
// the nearest node found. A node linked so is watched: as more newcomers arrive, a walk that once
// missed it tends to miss it again, so it is searched for after later batches too, until it has
// been found several times in a row. The caller holds the graph alone.
void reach_cut_off_nodes(Graph& g, const RecordView& view) {
  NodeStore& ns = g.nodes;
  const uint32_t old_below = std::exchange(g.catch_up_below, 0);
  std::vector<Drop> drops = std::exchange(g.drops, {});
  if (old_below == 0 || !g.has_entry || g.lim0 == 0) return;
  const auto due = [&](uint32_t u) { return checkable(g, view, u); };
  std::vector<uint32_t> seeds;
  std::sort(drops.begin(), drops.end(), [](const Drop& a, const Drop& b) { return a.slot < b.slot; });
  for (size_t i = 0, j; i < drops.size(); i = j) {
    const uint32_t u = drops[i].slot;
    float nearest_dropper = drops[i].dist;
    for (j = i + 1; j < drops.size() && drops[j].slot == u; ++j) nearest_dropper = std::min(nearest_dropper, drops[j].dist);
    if (!due(u)) continue;
    const float nearest_own = ns.count(u, 0) > 0 ? between_slots(ns, view, u, ns.list(u, 0)[1]) : kUnreadable;
    if (nearest_own > nearest_dropper) seeds.push_back(u);
  }
  // The watched nodes are looked at once the batches since the last look hold as many nodes as
  // they are, so that small batches do not pay a search per watched node each.
  g.inserted_since_watch += ns.size() - old_below;
  const bool watch_look = !g.watched.empty() && g.inserted_since_watch >= g.watched.size();
  if (watch_look) {
    g.inserted_since_watch = 0;
    for (const auto& w : g.watched)
      if (due(w.slot)) seeds.push_back(w.slot);
  }
  std::sort(seeds.begin(), seeds.end());
  seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
  if (seeds.empty()) return;
  // A smaller result set than the stranded-node check's: a node found by a narrower walk is found
  // by the searches' wider ones too, and as the batches go on the narrow walk misses it first.
  std::vector<uint32_t> linked = link_missed(g, view, std::move(seeds), 16, due, old_below);
  std::sort(linked.begin(), linked.end());
  linked.erase(std::unique(linked.begin(), linked.end()), linked.end());
  constexpr uint8_t kFoundToLeave = 6;
  std::vector<Graph::Watched> watched;
  for (const auto& w : g.watched) {
    const bool again = std::binary_search(linked.begin(), linked.end(), w.slot);
    const uint8_t found = again ? 0 : static_cast<uint8_t>(w.found + (watch_look ? 1 : 0));
    if (found < kFoundToLeave && due(w.slot)) watched.push_back({w.slot, found});
  }
  std::vector<uint32_t> was_watched;
  for (const auto& w : g.watched) was_watched.push_back(w.slot);
  std::sort(was_watched.begin(), was_watched.end());
  for (uint32_t u : linked)
    if (!std::binary_search(was_watched.begin(), was_watched.end(), u)) watched.push_back({u, 0});
  g.watched = std::move(watched);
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
