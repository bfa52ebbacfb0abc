#pragma once
// The walks over one layer: the best-first layer search with a result set of ef nodes, the greedy
// descent (the same search with ef = 1), and the selection of a node's neighbours.
//
// Locked = true is the form insertions use while other insertions change lists: each list is
// copied word by word (see NodeStore) before it is walked. Queries never overlap insertions and
// read the lists in place.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "index/hnsw/hnsw_distance.hpp"
#include "index/hnsw/hnsw_graph.hpp"
#include "index/hnsw/node_store.hpp"
#include "index/hnsw/visited_set.hpp"

namespace trelm::hnsw {

struct Cand {
  float dist;
  uint32_t slot;
};
// Function objects rather than functions, so that the heap and sort algorithms inline them.
inline constexpr auto nearer = [](const Cand& a, const Cand& b) { return a.dist < b.dist; };
inline constexpr auto farther = [](const Cand& a, const Cand& b) { return a.dist > b.dist; };

// Per-thread working memory, so that a search allocates nothing once warm.
struct Scratch {
  std::vector<Cand> frontier, found, chosen, fresh, rest, merged, pool, kept;
  std::vector<uint32_t> links, batch, old;
  std::vector<float> dists;
  // Links to nodes below track_below that this thread made a list give up (see Graph::drops).
  std::vector<Drop> dropped;
  uint32_t track_below = 0;
  // Out of line: inlined, the compiler recomputes the thread-local address (a call into the
  // dynamic loader in a shared module) at every use instead of keeping it.
  static Scratch& for_this_thread();
};

// The neighbours of s on layer, as a span valid until the next call with the same buffer.
template <bool Locked>
std::span<const uint32_t> read_list(NodeStore& ns, uint32_t s, unsigned layer, std::vector<uint32_t>& buf) {
  if (!ns.has_list(s, layer)) return {};
  if constexpr (Locked) {
    const uint32_t cap = layer == 0 ? ns.cap0() : ns.cap_up();
    if (buf.size() < cap) buf.resize(cap);
    const uint32_t* words = ns.list(s, layer);
    const uint32_t n = std::min(ns.count(s, layer), cap);
    for (uint32_t i = 0; i < n; ++i) buf[i] = NodeStore::load_word(words + 1 + i);
    return {buf.data(), n};
  } else {
    return {ns.list(s, layer) + 1, ns.count(s, layer)};
  }
}

// Greedy descent on one layer: moves to the nearest neighbour while one is nearer than the
// current node (what a layer search with ef = 1 returns).
template <bool Locked>
void greedy_step(NodeStore& ns, const QueryDistance& dist, uint32_t& cur, float& dcur, unsigned layer) {
  Scratch& sc = Scratch::for_this_thread();
  for (bool moved = true; moved;) {
    moved = false;
    const auto list = read_list<Locked>(ns, cur, layer, sc.links);
    for (uint32_t e : list) dist.prefetch(e);
    sc.dists.resize(list.size());
    dist.score(list, sc.dists.data());
    for (size_t j = 0; j < list.size(); ++j) {
      if (sc.dists[j] < dcur) {
        dcur = sc.dists[j];
        cur = list[j];
        moved = true;
      }
    }
  }
}

// Best-first search of one layer from entry. out receives up to ef accepted nodes by ascending
// distance. Every node is walked through; accept() decides which may enter the result. With
// `filtered`, the walk goes on until ef accepted nodes are held (a walk that may reject nodes
// must not stop at a result set it has not filled). read(s) is asked before the walk reads the list
// of node s, and the walk ends there when it answers false.
template <bool Locked, class Accept, class Read>
void layer_search(NodeStore& ns, const QueryDistance& dist, uint32_t entry, float d_entry, uint64_t ef,
                  unsigned layer, bool filtered, const Accept& accept, std::vector<Cand>& out, const Read& read) {
  Scratch& sc = Scratch::for_this_thread();
  VisitedSet& visited = VisitedSet::for_this_thread();
  visited.begin(ns.capacity());
  if (ef == 0) ef = 1;
  auto& frontier = sc.frontier;  // min-heap: nearest on top
  frontier.clear();
  out.clear();  // max-heap: farthest on top
  visited.test_and_set(entry);
  frontier.push_back({d_entry, entry});
  if (accept(entry)) out.push_back({d_entry, entry});
  while (!frontier.empty()) {
    std::pop_heap(frontier.begin(), frontier.end(), farther);
    const Cand c = frontier.back();
    frontier.pop_back();
    if (!out.empty() && c.dist > out.front().dist && (!filtered || out.size() >= ef)) break;
    // The likely next node to expand: its list miss overlaps this node's scoring.
    if (!frontier.empty()) ns.prefetch_list(frontier.front().slot, layer);
    if (!read(c.slot)) break;
    const auto list = read_list<Locked>(ns, c.slot, layer, sc.links);
    auto& batch = sc.batch;
    batch.clear();
    for (uint32_t e : list) {
      if (visited.test_and_set(e)) continue;
      batch.push_back(e);
      dist.prefetch(e);
    }
    // Score the whole batch before touching the heaps: the dot products are independent of each
    // other, so they overlap instead of waiting behind the heap's branches.
    auto& dists = sc.dists;
    dists.resize(batch.size());
    dist.score(batch, dists.data());
    for (size_t j = 0; j < batch.size(); ++j) {
      const uint32_t e = batch[j];
      const float d = dists[j];
      if (out.size() < ef || d < out.front().dist) {
        // A node nearer than every waiting one is the next to expand: fetch its list now.
        if (frontier.empty() || d < frontier.front().dist) ns.prefetch_list(e, layer);
        frontier.push_back({d, e});
        std::push_heap(frontier.begin(), frontier.end(), farther);
        if (accept(e)) {
          out.push_back({d, e});
          std::push_heap(out.begin(), out.end(), nearer);
          if (out.size() > ef) {
            std::pop_heap(out.begin(), out.end(), nearer);
            out.pop_back();
          }
        }
      }
    }
  }
  std::sort_heap(out.begin(), out.end(), nearer);
}

template <bool Locked, class Accept>
void layer_search(NodeStore& ns, const QueryDistance& dist, uint32_t entry, float d_entry, uint64_t ef,
                  unsigned layer, bool filtered, const Accept& accept, std::vector<Cand>& out) {
  layer_search<Locked>(ns, dist, entry, d_entry, ef, layer, filtered, accept, out, [](uint32_t) { return true; });
}

// Neighbour selection: walking the candidates nearest first, a candidate is kept only when it is
// nearer to the node than to every node kept so far, so that the links point in different
// directions and far-apart groups of vectors stay joined; at most lim are kept. The list is then
// filled up to fill_to with the nearest of the candidates passed over. chosen ends up by
// ascending distance.
inline void select_neighbours(std::span<const Cand> cands, uint32_t lim, uint32_t fill_to, const NodeStore& ns,
                              const RecordView& view, Scratch& sc, std::vector<Cand>& chosen) {
  chosen.clear();
  auto& rest = sc.rest;
  rest.clear();
  for (const Cand& c : cands) {
    if (chosen.size() >= lim) break;
    bool diverse = true;
    for (const Cand& k : chosen) {
      if (between_slots(ns, view, c.slot, k.slot) < c.dist) {
        diverse = false;
        break;
      }
    }
    (diverse ? chosen : rest).push_back(c);
  }
  fill_to = std::min(fill_to, lim);
  if (rest.empty() || chosen.size() >= fill_to) return;
  const size_t extra = std::min<size_t>(fill_to - chosen.size(), rest.size());
  auto& merged = sc.merged;
  merged.resize(chosen.size() + extra);
  std::merge(chosen.begin(), chosen.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(extra),
             merged.begin(), nearer);
  chosen.swap(merged);
}

}  // namespace trelm::hnsw
