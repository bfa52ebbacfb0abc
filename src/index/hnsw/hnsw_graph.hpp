#pragma once
// The state behind one HnswIndex, shared by the insertion/search code and the file code.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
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
  // count before the batch (0 otherwise), and drops gathers the links to those older nodes that
  // lists gave up; they are looked at once the batch is in.
  uint32_t catch_up_below = 0;
  std::mutex drops_mutex;
  std::vector<Drop> drops;
  // Nodes that the look after a batch linked, and how many later looks have found them since;
  // the nodes inserted since the watched nodes were last looked at.
  struct Watched {
    uint32_t slot;
    uint8_t found;
  };
  std::vector<Watched> watched;
  uint64_t inserted_since_watch = 0;
  std::atomic<bool> changed{true};
  // Set only to repeat a build: levels and insertion orders then derive from it (HnswIndex::seed_draws).
  std::optional<uint64_t> seed;

  // Every id below this is a node (a dense store holds exactly the ids below its size).
  uint64_t complete_below() const { return nodes.dense() ? nodes.size() : sparse_complete_below; }
};

}  // namespace trelm::hnsw
