#pragma once
// The state behind one HnswIndex, shared by the insertion/search code and the file code.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "index/hnsw/hnsw_config.hpp"
#include "index/hnsw/node_store.hpp"

namespace trelm::hnsw {

// A layer-0 link to `slot` that a list gave up, and the distance from that list's node to it; an
// unknown distance counts as nearer than any.
struct Drop {
  uint32_t slot;
  float dist;
};
inline constexpr float kDistanceUnknown = -std::numeric_limits<float>::infinity();

// The look after a batch (reach_cut_off_nodes): the searches it may make per record of the batch,
// how many lists away from a dropped node its spread may go, the searches it may owe to later
// looks, the nodes it may watch, the looks a node stays watched at most, and the searches in a row
// that must find a watched node for it to leave earlier.
inline constexpr uint64_t kLookSearchesPerRecord = 64;
inline constexpr uint8_t kSpreadLists = 8;
inline constexpr size_t kOwedCap = 1024;
inline constexpr size_t kWatchCap = 4096;
inline constexpr uint8_t kWatchLooks = 64;
inline constexpr uint8_t kFoundToLeave = 6;

struct Graph {
  explicit Graph(const HnswConfig& c)
      : config(c),
        lim0(static_cast<uint32_t>(std::min<uint64_t>(c.m_max0, kMaxLinks))),
        lim_up(static_cast<uint32_t>(std::min<uint64_t>(c.m_max, kMaxLinks))) {}

  const HnswConfig config;
  const uint32_t lim0;    // neighbour limit on layer 0
  const uint32_t lim_up;  // neighbour limit above layer 0

  NodeStore nodes;
  // Shared by everything that reads or links nodes; exclusive only to reallocate the arrays, to
  // add a slot out of sequence or to re-insert a node that others may be reading.
  mutable std::shared_mutex structure;
  mutable std::mutex slots;  // slot allocation and the id -> slot map
  // Entry point and top level are one pair: read and replaced together under this lock.
  mutable std::mutex entry_mutex;
  bool has_entry = false;
  uint32_t entry = 0;
  uint64_t max_level = 0;

  std::atomic<uint64_t> present{0};  // stored nodes
  uint64_t sparse_complete_below = 0;  // sparse store: every id below this is a node
  uint64_t inserted_since_check = 0;   // nodes added since layer 0 was last checked for islands
  // While a batch is linked into a graph that held nodes before it, catch_up_below is the slot
  // count before the batch (0 otherwise), and drops holds, for each of those older nodes whose
  // layer-0 link a list gave up, the distance from the nearest node that gave it up. The look after
  // the batch (reach_cut_off_nodes) reads them.
  uint32_t catch_up_below = 0;
  std::mutex drops_mutex;
  std::unordered_map<uint32_t, float> drops;
  // Searches that the looks' budgets did not cover, in the order the next look takes them, each
  // with how many lists further its spread may go.
  struct Owed {
    uint32_t slot;
    uint8_t spreads;
  };
  std::vector<Owed> owed;
  // Nodes that a look linked, searched for again by later looks: for each, the searches in a row
  // that found it since it was last linked, and the looks since then. watch_next is where the
  // next look begins to search them.
  struct Watched {
    uint32_t slot;
    uint8_t found;
    uint8_t age;
  };
  std::vector<Watched> watched;
  size_t watch_next = 0;
  uint64_t look_searches = 0;  // made by the looks since the graph was made or loaded
  std::atomic<bool> changed{true};
  // Set only to repeat a build: levels and insertion orders then derive from it (HnswIndex::seed_draws).
  std::optional<uint64_t> seed;

  // Every id below this is a node (a dense store holds exactly the ids below its size).
  uint64_t complete_below() const { return nodes.dense() ? nodes.size() : sparse_complete_below; }
};

}  // namespace trelm::hnsw
