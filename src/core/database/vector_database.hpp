#pragma once
// The database behind one TrelmPython object: its stores, indexes, metadata and mode flags.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/database/index_mode.hpp"
#include "core/error.hpp"
#include "core/float_rows.hpp"
#include "index/hnsw/hnsw_index.hpp"
#include "index/ivf/ivf_index.hpp"
#include "metadata/metadata_store.hpp"
#include "storage/flat/vector_storage.hpp"
#include "storage/pq/product_quantized_storage.hpp"
#include "storage/sq/scalar_quantized_storage.hpp"
#include "storage/live_set.hpp"
#include "storage/search_hit.hpp"

namespace trelm {

class VectorDatabase {
 public:
  VectorDatabase(std::filesystem::path path, MetadataStore metadata);
  VectorDatabase(VectorDatabase&&) = delete;
  ~VectorDatabase();

  // The record count of the store in service: SQ8, else PQ, else flat, else 0.
  uint64_t vector_count() const;

  // Appends to the store in service; one index per row. On failure no row is kept, except the
  // rows of an SQ8 add so large that the store flushed part of it on the way (its header counts
  // those).
  Result<std::vector<uint64_t>> append(const FloatRows& vectors);
  // Takes back the last n rows appended to the store in service, as far as it has not flushed
  // them, for a caller whose own step after the append failed.
  void withdraw(uint64_t n);

  // Flushes the stores, writes the index files, commits the pending metadata. In Auto mode the
  // Auto-Tuner's check and migration come first (a failure is a warning on stderr).
  Result<void> persist();

  // Entering Auto mode prints the analysis and records the choice; Ivf gives the database a
  // default IVF index when it has none.
  void set_index_mode(IndexMode mode);
  Result<void> auto_migrate();
  Result<void> migrate_to_hnsw();
  Result<void> migrate_to_sq8();
  void ensure_ivf_index();
  // Makes the random choices of the graphs the database holds, and of those it builds from now on
  // (HNSW migration, IVF index), repeatable: for a test that must be able to replay a build.
  void seed_graphs(uint64_t seed);
  // Samples the flat store, trains the IVF centroids and fills the partitions.
  Result<void> train_ivf();

  // Backend dispatch of a single search; hits not in `live` take no place.
  Result<std::vector<SearchHit>> search(std::span<const float> query, uint64_t k, const LiveSet* live) const;
  Result<std::vector<std::vector<SearchHit>>> search_batch(const FloatRows& queries, uint64_t k,
                                                           const LiveSet* live) const;

  std::filesystem::path path;  // absolute, fixed at open
  std::optional<VectorStorage> storage;
  std::optional<ProductQuantizedStorage> pq_storage;
  std::optional<ScalarQuantizedStorage> sq_storage;
  std::optional<MetadataStore> metadata_store;  // present for the object's whole life
  std::optional<HnswIndex> hnsw_index;
  std::optional<IvfIndex> ivf_index;
  bool quantization_enabled = false;
  IndexMode index_mode = IndexMode::Flat;
  BackendKind backend = BackendKind::Flat;
  // The Auto target whose migration could not run (no flat store), announced once already.
  std::optional<IndexMode> unrunnable_target;
  // Where the Auto-Tuner reads the machine's RAM; tests point it at a file of their own.
  std::string meminfo_path = "/proc/meminfo";
  std::optional<uint64_t> graph_seed;  // set only by seed_graphs
};

}  // namespace trelm
