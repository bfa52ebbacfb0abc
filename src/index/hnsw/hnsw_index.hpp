#pragma once
// The HNSW graph over the records of a flat store. Nodes are internal indexes; the graph holds no
// vectors and reads every vector in place from the store. Distances are half the cosine distance
// (0..1); query scores are 1 - distance, best first.
//
// Thread safety: insert() may run on many threads at once (IVF population); insert_missing()
// spreads its insertions over the worker pool itself. Queries (search, nearest, to_bytes) may run
// on many threads at once, but never at the same time as an insertion.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "index/hnsw/hnsw_config.hpp"
#include "storage/flat/vector_storage.hpp"
#include "storage/live_set.hpp"
#include "storage/search_hit.hpp"

namespace trelm {

namespace hnsw {
struct Graph;
}

// One result of a graph search before it becomes a score: node id and half cosine distance.
struct HnswCandidate {
  uint64_t id;
  float distance;
};

class HnswIndex {
 public:
  explicit HnswIndex(HnswConfig config);  // an empty graph
  HnswIndex(HnswIndex&&) noexcept;
  HnswIndex& operator=(HnswIndex&&) noexcept;
  ~HnswIndex();

  // Inserts every record of the store that the graph does not hold yet (index < store.available()),
  // in parallel on the worker pool; returns how many were inserted. Costs O(1) when none is missing.
  uint64_t insert_missing(const VectorStorage& store);

  // Inserts one record (whose vector need not be available: it is then linked at the largest
  // distance). Re-inserting a stored id gives it new lists; links that point to it stay.
  Result<void> insert(uint64_t id, const VectorStorage& store);

  // Between the two calls, the insert() calls (on any threads) are one batch, repaired once it is
  // in as insert_missing repairs its own: nodes that no walk reaches are linked, and the older
  // nodes that the batch cut off from the searches for them are looked for and linked again. The
  // caller holds the graph alone for both calls. abandon_batch ends a batch that cannot be
  // finished (an insertion threw) without the repairs.
  void begin_batch();
  void end_batch(const VectorStorage& store);
  void abandon_batch() noexcept;

  // The k nearest nodes reached by the graph search, scored 1 - half cosine distance, best first.
  // Nodes not in `live` (when given) are walked through but never returned, and the search goes on
  // until it holds max(ef_search, 2k) live nodes or has reached every node it can.
  std::vector<SearchHit> search(std::span<const float> query, uint64_t k, const VectorStorage& store,
                                const LiveSet* live = nullptr) const;
  // The same search, giving the first min(found, 2k) candidates by ascending distance.
  std::vector<HnswCandidate> nearest(std::span<const float> query, uint64_t k, const VectorStorage& store,
                                     const LiveSet* live = nullptr) const;

  // The graph file: nodes in ascending id order, then entry point, top level and configuration.
  std::vector<unsigned char> to_bytes() const;
  // Decodes a graph file. Damaged content that still decodes is repaired rather than refused:
  // neighbour ids that name no node, repeats, self-links and links to nodes below the layer are
  // dropped, over-long lists are cut, and a missing or dangling entry point is replaced by the
  // highest node.
  static Result<HnswIndex> from_bytes(std::span<const unsigned char> bytes);

  // hnsw.graph in dir; nullopt without a word when the file is missing or unreadable, and after
  // the warning "Failed to load HNSW graph: {e}" when it does not decode.
  static std::optional<HnswIndex> load(const std::filesystem::path& dir);
  // Writes the graph file atomically (temporary file in the same directory, fsync, rename).
  Result<void> save(const std::filesystem::path& file);
  // True when the graph changed since it was created, loaded or last saved.
  bool changed() const;
  // Clears the changed mark, for an owner that wrote to_bytes() to a file of its own.
  void mark_saved();

  uint64_t size() const;
  bool contains(uint64_t id) const;
  const HnswConfig& config() const;

  // Makes the graph's random choices repeatable, for a test that must be able to replay a build:
  // from now on a node's level is a function of the seed and its id, and the order in which
  // insert_missing takes a batch a function of the seed and the batch's first slot. Concurrent
  // insertions still interleave as the threads run. Unseeded, both come from the OS.
  void seed_draws(uint64_t seed);

  // Inspection, for tests and diagnostics.
  std::optional<uint64_t> entry_point() const;
  uint64_t max_level() const;
  std::optional<uint64_t> level(uint64_t id) const;
  std::vector<uint64_t> neighbors(uint64_t id, uint64_t layer) const;
  // Bytes the graph's node arrays and lists hold.
  size_t memory_bytes() const;
  // The looks after batches for the older nodes a batch cut off: the searches they have made since
  // the graph was made or loaded, and the nodes watched and owed a search now.
  struct LookWork {
    uint64_t searches = 0;
    uint64_t watched = 0;
    uint64_t owed = 0;
  };
  LookWork look_work() const;

 private:
  explicit HnswIndex(std::unique_ptr<hnsw::Graph> g);
  std::unique_ptr<hnsw::Graph> g_;
};

}  // namespace trelm
