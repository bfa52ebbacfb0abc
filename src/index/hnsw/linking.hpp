#pragma once
// Insertion steps shared by the index's public operations.
#include <cstdint>

#include "index/hnsw/hnsw_distance.hpp"
#include "index/hnsw/hnsw_graph.hpp"

namespace trelm::hnsw {

// Inserts the node of fresh slot s (allocated, not reachable yet) at the given level. Safe
// alongside other insertions.
void insert_fresh(Graph& g, const RecordView& view, uint32_t s, unsigned level);
// Re-inserts stored node s; the caller holds the graph alone.
void reinsert(Graph& g, const RecordView& view, uint32_t s, unsigned drawn);
// Makes every node reachable from the entry point on layer 0; the caller holds the graph alone.
void connect_islands(Graph& g, const RecordView& view);
// Links nodes that a search for their own vector misses from the nearest node it finds; the
// caller holds the graph alone.
void reach_stranded_nodes(Graph& g, const RecordView& view);
// Ends a batch begun by setting g.catch_up_below: looks for the older nodes that the batch made
// lists give up (and those the last such look linked) that a search misses, and links them. The
// caller holds the graph alone.
void reach_cut_off_nodes(Graph& g, const RecordView& view);
// Makes every list able to hold the configured limits; the caller holds the graph alone.
void ensure_list_capacity(Graph& g);
// Room for `needed` slots, growing by half at least; the caller holds the graph alone.
void reserve_slots(NodeStore& ns, uint64_t needed);

}  // namespace trelm::hnsw
