// Insertion: linking a stored node into the graph, cutting lists back, and keeping every node
// reachable on layer 0.
#include "index/hnsw/linking.hpp"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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
  for (const Drop& d : drops) {
    auto [at, added] = g.drops.try_emplace(d.slot, d.dist);
    if (!added) at->second = std::min(at->second, d.dist);
  }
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

// What a pass of link_missed made of a node: not searched (its budget ran out first), found by its
// last search, given a link, or missed by its last search with no link it could be given.
enum class Outcome : uint8_t { Unsearched, Found, Linked, Missed };

// The nodes a pass searches for, in order of priority, and what it made of each. A node that
// spreads and is found missed adds its older neighbours at the end, which spread one list less.
struct Searches {
  std::vector<uint32_t> nodes;
  std::vector<uint8_t> spreads;  // how many lists further a spread from the node may go
  std::vector<Outcome> outcome;
  void add(uint32_t s, uint8_t spread) {
    nodes.push_back(s);
    spreads.push_back(spread);
    outcome.push_back(Outcome::Unsearched);
  }
  void keep_first(size_t n) {
    nodes.resize(n);
    spreads.resize(n);
    outcome.resize(n);
  }
};

// Which link of a full list a link to a missed node takes the place of: always one whose node has
// many other ways in, so that no node this pass or the next must give a link back loses its own.
enum class Replace {
  Farthest,   // of those, the farthest from the list's node
  BestServed  // of those, the one with the most ways in, which a walk reaches most readily otherwise
};

// Marks on slots: a byte per slot for a pass over the whole graph, made at its first use (most
// passes after a small batch need none); a hash set for the look after a batch, whose cost must
// follow the batch rather than the graph.
class ByteMarks {
 public:
  explicit ByteMarks(uint32_t slots) : slots_(slots) {}
  bool has(uint32_t s) const { return !marks_.empty() && marks_[s] != 0; }
  void set(uint32_t s) {
    if (marks_.empty()) marks_.assign(slots_, 0);
    marks_[s] = 1;
  }
  void clear() { std::fill(marks_.begin(), marks_.end(), 0); }

 private:
  uint32_t slots_;
  std::vector<uint8_t> marks_;
};
class HashMarks {
 public:
  explicit HashMarks(uint32_t) {}
  bool has(uint32_t s) const { return marks_.contains(s); }
  void set(uint32_t s) { marks_.insert(s); }
  void clear() { marks_.clear(); }

 private:
  std::unordered_set<uint32_t> marks_;
};

// Searches for each node of `s` in order (ef `check_ef`) and gives one the search misses a link
// from the nearest node it found, so that the walk which ends there goes on to it. A link given may
// take the place of one another node relied on: the nodes that `still_due` keeps are looked at
// again, a few times at most. A node that spreads and is found missed adds its neighbours below
// `spread_below`: they were linked the way it was, and are often missed the same way. At most
// `budget` searches are made; returns how many were. The caller holds the graph alone.
//
// A walk depends only on the lists it reads, so looking again needs only the searches whose walk
// met a list that changed since, and those of the nodes just linked: the others would repeat
// themselves.
template <class Marks, class Due>
uint64_t link_missed(Graph& g, const RecordView& view, Searches& s, uint64_t check_ef, const Due& still_due,
                     uint32_t spread_below, uint64_t budget, Replace replace) {
  NodeStore& ns = g.nodes;
  constexpr uint32_t kReached = UINT32_MAX;
  // Not in the thread's scratch: while this thread waits in the parallel searches below, it may
  // run another graph's pass.
  std::vector<Drop> gave_up;
  // By position in s: the nearest node the last search for it found when that did not return
  // it, the nodes whose lists that search read on layer 0, and whether this round linked it.
  std::vector<uint32_t> from(s.nodes.size(), kReached);
  std::vector<std::vector<uint32_t>> walks(s.nodes.size());
  std::vector<uint8_t> just_linked(s.nodes.size(), 0);
  std::vector<size_t> todo(s.nodes.size());
  std::iota(todo.begin(), todo.end(), size_t{0});
  Marks changed(ns.size()), listed(ns.size());
  const bool spreading = std::any_of(s.spreads.begin(), s.spreads.end(), [](uint8_t f) { return f != 0; });
  if (spreading)
    for (uint32_t e : s.nodes) listed.set(e);
  uint64_t searched = 0;
  // Spreading goes one list further each round.
  const int rounds = spreading ? kSpreadLists : 4;
  for (int round = 0; round < rounds && !todo.empty() && searched < budget; ++round) {
    if (todo.size() > budget - searched) todo.resize(static_cast<size_t>(budget - searched));
    searched += todo.size();
    // The searches only read the graph: they run in parallel, and the links are added afterwards.
    pool_for(size_t{0}, todo.size(), [&](size_t t) {
      const size_t i = todo[t];
      const uint32_t u = s.nodes[i];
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
    const size_t before_spread = s.nodes.size();
    for (const size_t i : todo) {
      just_linked[i] = 0;
      const uint32_t u = s.nodes[i], n = from[i];
      if (s.outcome[i] != Outcome::Linked) s.outcome[i] = n == kReached ? Outcome::Found : Outcome::Missed;
      if (n == kReached) continue;
      if (s.spreads[i]) {
        const uint32_t* own_list = ns.list(u, 0);
        for (uint32_t j = 1; j <= ns.count(u, 0); ++j) {
          const uint32_t e = own_list[j];
          if (e < spread_below && !listed.has(e) && still_due(e)) {
            listed.set(e);
            s.add(e, static_cast<uint8_t>(s.spreads[i] - 1));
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
        // Not in place of a node that this pass, or the next, would have to give back.
        uint32_t most_in = kFewWaysIn + 1;
        for (uint32_t j = count; j > 0 && (at == 0 || replace == Replace::BestServed); --j) {
          const uint32_t in = ns.in_degree(list[j]);
          if (in > most_in) {
            at = j;
            if (replace == Replace::BestServed) most_in = in;
          }
        }
        if (at == 0 || !ns.release_in(list[at])) continue;
        if (list[at] < g.catch_up_below) gave_up.push_back({list[at], kDistanceUnknown});
      }
      list[at] = u;
      ns.add_in(u);
      changed.set(n);
      linked = true;
      just_linked[i] = 1;
      s.outcome[i] = Outcome::Linked;
    }
    todo.clear();
    for (size_t i = 0; i < before_spread; ++i) {
      if (s.outcome[i] == Outcome::Unsearched) continue;
      const auto& walk = walks[i];
      const bool met_change =
          linked && std::any_of(walk.begin(), walk.end(), [&](uint32_t e) { return changed.has(e); });
      if ((just_linked[i] || met_change) && still_due(s.nodes[i])) todo.push_back(i);
    }
    for (size_t i = before_spread; i < s.nodes.size(); ++i) {
      todo.push_back(i);
      from.push_back(kReached);
      walks.emplace_back();
      just_linked.push_back(0);
    }
    changed.clear();
  }
  hand_over(g, gave_up);
  return searched;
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
  Searches s;
  for (uint32_t u = 0; u < ns.size(); ++u)
    if (few_ways_in(u)) s.add(u, 0);
  link_missed<ByteMarks>(g, view, s, 32, few_ways_in, 0, UINT64_MAX, Replace::Farthest);
}

// Records stored before a batch can become unreachable although no check above notices: the
// batch's near-duplicates fill the lists around them, cutting those lists back drops the links
// towards the older, sparser records, and walks then pass through the newcomers only, while the
// older records keep their links among themselves (so they are neither stranded nor an island).
//
// A dropped node whose list's first entry lies farther than the node that dropped it was linked
// before its neighbourhood filled in (the first entry is its nearest link as of the list's last
// cut-back; links appended since are in no order): it is searched for, and one the search misses
// is linked from the nearest node found, and its older neighbours are searched for too, and theirs
// in turn, up to kSpreadLists lists away. A node linked so is watched: as more newcomers arrive, a
// walk that once missed it tends to miss it again, so later looks search for it again, until
// several searches in a row have found it or it has been watched for long enough.
//
// The look's work follows the batch, not the graph: it makes at most kLookSearchesPerRecord
// searches per record of the batch, of them at most one per record for watched nodes (in turn),
// and owes the searches left over to the next looks. The caller holds the graph alone.
void reach_cut_off_nodes(Graph& g, const RecordView& view) {
  NodeStore& ns = g.nodes;
  const uint32_t old_below = std::exchange(g.catch_up_below, 0);
  std::vector<std::pair<uint32_t, float>> drops;
  {
    std::lock_guard lock(g.drops_mutex);
    drops.assign(g.drops.begin(), g.drops.end());
    g.drops.clear();
  }
  if (old_below == 0 || !g.has_entry || g.lim0 == 0) return;
  const auto due = [&](uint32_t u) { return checkable(g, view, u); };
  const uint64_t batch = uint64_t{ns.size()} - old_below;
  const uint64_t budget = kLookSearchesPerRecord * batch;

  // This batch's dropped nodes first, then those owed by earlier looks, each once.
  Searches s;
  std::unordered_set<uint32_t> listed;
  std::sort(drops.begin(), drops.end());
  for (const auto& [u, nearest_dropper] : drops) {
    if (!due(u)) continue;
    const float first_link = ns.count(u, 0) > 0 ? between_slots(ns, view, u, ns.list(u, 0)[1]) : kUnreadable;
    if (first_link > nearest_dropper && listed.insert(u).second) s.add(u, kSpreadLists);
  }
  for (const Graph::Owed& o : g.owed)
    if (due(o.slot) && listed.insert(o.slot).second) s.add(o.slot, o.spreads);
  // The watched nodes have a share of the budget of their own, whatever the others leave: a
  // stream of small batches would otherwise never reach them. Their turn goes on from where the
  // last look's ended.
  const uint64_t watch_share = std::min(batch, budget);
  std::vector<uint32_t> watch_turn;
  for (size_t j = 0; j < g.watched.size() && watch_turn.size() < watch_share; ++j) {
    const uint32_t w = g.watched[(g.watch_next + j) % g.watched.size()].slot;
    if (!listed.contains(w) && due(w)) watch_turn.push_back(w);
  }
  const size_t watch_now = watch_turn.size();
  const size_t first = static_cast<size_t>(std::min<uint64_t>(s.nodes.size(), budget - watch_now));
  std::vector<Graph::Owed> later;
  for (size_t i = first; i < s.nodes.size(); ++i) later.push_back({s.nodes[i], s.spreads[i]});
  s.keep_first(first);
  // Watched nodes do not spread: only this batch's drops start a spread.
  for (size_t j = 0; j < watch_now; ++j) s.add(watch_turn[j], 0);
  if (!g.watched.empty()) g.watch_next = (g.watch_next + watch_now) % g.watched.size();
  // A smaller result set than the stranded-node check's: a node found by a narrower walk is found
  // by the searches' wider ones too, and as the batches go on the narrow walk misses it first.
  // The links it makes sit in newcomers' lists, whose farthest links are the other older nodes:
  // taking the place of the best-served node instead spares those.
  if (!s.nodes.empty())
    g.look_searches += link_missed<HashMarks>(g, view, s, 16, due, old_below, budget, Replace::BestServed);

  // Owed from now on: what this look spread to and could not search, as it follows this batch's
  // misses, then what it could not start on, oldest last.
  std::vector<Graph::Owed> owed;
  for (size_t i = first + watch_now; i < s.nodes.size(); ++i)
    if (s.outcome[i] == Outcome::Unsearched) owed.push_back({s.nodes[i], s.spreads[i]});
  for (size_t i = 0; i < first; ++i)
    if (s.outcome[i] == Outcome::Unsearched) owed.push_back({s.nodes[i], s.spreads[i]});
  owed.insert(owed.end(), later.begin(), later.end());
  if (owed.size() > kOwedCap) owed.resize(kOwedCap);
  g.owed = std::move(owed);

  // The watched nodes age with every look; a search counts for one only when it found the node.
  std::unordered_map<uint32_t, Outcome> outcome;
  for (size_t i = 0; i < s.nodes.size(); ++i) outcome.emplace(s.nodes[i], s.outcome[i]);
  std::vector<Graph::Watched> watched;
  for (Graph::Watched w : g.watched) {
    if (const auto o = outcome.find(w.slot); o != outcome.end()) {
      if (o->second == Outcome::Found) {
        ++w.found;
      } else if (o->second != Outcome::Unsearched) {
        w.found = 0;
        if (o->second == Outcome::Linked) w.age = 0;
      }
      outcome.erase(o);
    }
    ++w.age;
    if (w.found < kFoundToLeave && w.age <= kWatchLooks && due(w.slot)) watched.push_back(w);
  }
  for (const auto& [u, o] : outcome)
    if (o == Outcome::Linked) watched.push_back({u, 0, 0});
  if (watched.size() > kWatchCap) {
    // The youngest stay: the nodes linked last are the likeliest to be missed again.
    std::stable_sort(watched.begin(), watched.end(),
                     [](const Graph::Watched& a, const Graph::Watched& b) { return a.age < b.age; });
    watched.resize(kWatchCap);
  }
  g.watched = std::move(watched);
  if (g.watch_next >= g.watched.size()) g.watch_next = 0;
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
