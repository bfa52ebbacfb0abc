#pragma once
// The IVF index: k-means centroids over the flat store, and one HNSW graph per centroid holding
// the records nearest to it. Like the graphs, the index holds no vectors of its records; every
// distance reads the record in place from the flat store.
//
// Placement and search choose partitions by the graphs' half cosine distance, while training
// forms the clusters by squared Euclidean distance. Every record sits in at most one partition.
//
// Thread safety: search() may run on many threads at once; train, populate, place_missing and
// save need the index to themselves.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/float_rows.hpp"
#include "index/hnsw/hnsw_index.hpp"
#include "index/ivf/ivf_config.hpp"
#include "storage/flat/vector_storage.hpp"
#include "storage/live_set.hpp"
#include "storage/search_hit.hpp"

namespace trelm {

// Training looks at no more than the leading records of the store.
inline constexpr uint64_t IVF_TRAINING_SAMPLE_LIMIT = 10000;

// Copies of the first min(count, IVF_TRAINING_SAMPLE_LIMIT) records that the store can read.
FloatRows ivf_training_sample(const VectorStorage& store);

// The steps of IvfIndex::save that touch the disk, in order; Partition once per partition.
// PutBack, the rename that returns a set a save left aside in ivf.old to ivf/, comes first in
// load too, and is asked only when there is such a set; either fault makes that rename fail.
enum class IvfSaveStep { PutBack, Directories, Config, Centroids, Partition, Sync, Swap, Cleanup };
enum class IvfSaveFault {
  None,
  Fail,   // the step fails as a failing disk would (EIO)
  Crash,  // save stops before the step and undoes nothing, as the death of the process would
};
// For tests only: when set, save asks it before every step (`partition` numbers the Partition
// steps, which run in parallel, so it must be thread-safe).
inline IvfSaveFault (*ivf_save_fault_hook)(IvfSaveStep step, uint64_t partition) = nullptr;

class IvfIndex {
 public:
  // Untrained, with nlist empty partitions. An nlist above IVF_MAX_NLIST gives an index that keeps
  // its configuration but has no partitions and never trains.
  explicit IvfIndex(IvfConfig config);
  IvfIndex(IvfIndex&&) noexcept;
  IvfIndex& operator=(IvfIndex&&) noexcept;
  ~IvfIndex();

  bool trained() const { return trained_; }
  const IvfConfig& config() const { return config_; }
  uint64_t dimension() const { return dim_; }
  // nlist x dimension values once trained, empty before.
  std::span<const float> centroids() const { return centroids_; }

  // k-means over the sample (rows of the first row's length; others are left out). Replaces the
  // centroids and empties every partition, so that population places each record afresh. An empty
  // sample, or an index without partitions, changes nothing and prints nothing.
  void train(const FloatRows& sample);
  void train(const FloatRows& sample, std::mt19937_64& rng);

  // Places the records [0, count) that no partition holds yet and the store can read, each in
  // the partition of its nearest centroid. Untrained: does nothing.
  void populate(const VectorStorage& store, uint64_t count);
  // Places every readable record that no partition holds yet; returns how many. Costs O(1) when
  // none is missing, so it can run at every persist.
  uint64_t place_missing(const VectorStorage& store);

  // The k nearest records, scored 1 - half cosine distance, best first (ties by index). Untrained:
  // the exact scan of the store. Trained: the nprobe partitions whose centroids lie nearest are
  // searched; records not in `live` (when given) take no place.
  Result<std::vector<SearchHit>> search(std::span<const float> query, uint64_t k, const VectorStorage* store,
                                        const LiveSet* live = nullptr) const;

  // Writes ivf/config.json, ivf/centroids.bin and ivf/partitions/part_{i}.graph under db_dir as one
  // set that replaces the previous set whole (files that did not change since they were loaded or
  // last written are carried over, not rewritten). Errors: creating ivf/, and writing the config
  // or the centroids. A partition file that cannot be written, or a set that cannot be put in
  // place, leaves the previous set in force and every changed mark set for the next save, without
  // error.
  Result<void> save(const std::filesystem::path& db_dir);
  // True when save would write something.
  bool changed() const;

  // The index saved under db_dir, after putting back a set that a save dying mid-way left aside
  // and removing what it left unfinished. nullopt without a word when there is none (no ivf/config.json);
  // nullopt after the warning "Failed to load IVF index: {reason}" when the files are damaged or do
  // not fit together or the dimension.
  static std::optional<IvfIndex> load(const std::filesystem::path& db_dir, uint64_t dimension);

  // Makes the index's random choices repeatable, for a test that must be able to replay a build:
  // training without a generator of its own, the order in which records enter their partitions,
  // and every partition graph's draws (HnswIndex::seed_draws) all derive from the seed from now
  // on. Unseeded, they come from the OS.
  void seed_draws(uint64_t seed);

  // Inspection, for tests and diagnostics.
  const HnswIndex& partition(uint64_t p) const { return partitions_[p]; }
  uint64_t partition_count() const { return partitions_.size(); }
  // The partition that holds the record, if any.
  std::optional<uint64_t> partition_of(uint64_t id) const;

 private:
  static constexpr uint32_t kUnplaced = UINT32_MAX;

  void reset_partitions();
  // Places the records in [begin, end) that are readable and not placed yet; returns how many.
  uint64_t place(const VectorStorage& store, uint64_t begin, uint64_t end);
  uint64_t nearest_partition(const float* v) const;

  IvfConfig config_;
  bool trained_ = false;
  uint64_t dim_ = 0;
  std::vector<float> centroids_;
  std::vector<HnswIndex> partitions_;
  // Partition of every record below its size, or kUnplaced.
  std::vector<uint32_t> member_of_;
  // Every readable record below this is placed.
  uint64_t placed_below_ = 0;
  bool config_changed_ = true;
  bool centroids_changed_ = true;
  std::optional<uint64_t> seed_;
};

}  // namespace trelm
