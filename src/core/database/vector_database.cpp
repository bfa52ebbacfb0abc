/*
 * Routes a database's work to whichever store or index is in service, each operation checking the
 * stores and indexes in its own fixed order. Appends, withdrawals and counts go to the SQ8 store
 * first, then to PQ, then to the flat store. Single searches also try the HNSW and IVF indexes
 * before those stores. persist flushes every store, lets the indexes take up flat records they
 * lack, saves the index files that changed, and commits the metadata last. A seed stored by
 * seed_graphs also reaches an IVF index that ensure_ivf_index creates later.
 */
#include "core/database/vector_database.hpp"

#include "core/console.hpp"
#include "core/pool_order.hpp"

#include <atomic>
#include <mutex>

namespace trelm {

VectorDatabase::VectorDatabase(std::filesystem::path p, MetadataStore metadata)
    : path(std::move(p)), metadata_store(std::move(metadata)) {}

VectorDatabase::~VectorDatabase() {
  // Release order: the vector stores (each flushes), then the metadata (commits), then indexes.
  storage.reset();
  pq_storage.reset();
  sq_storage.reset();
  metadata_store.reset();
  hnsw_index.reset();
  ivf_index.reset();
}

void VectorDatabase::ensure_ivf_index() {
  // An index that already exists is kept as it is, trained or not.
  if (ivf_index) return;
  ivf_index.emplace(IvfConfig::default_index());
  // A seed set earlier still applies, so an index created after seed_graphs draws the same way on
  // replay.
  if (graph_seed) ivf_index->seed_draws(*graph_seed);
}

void VectorDatabase::seed_graphs(uint64_t seed) {
  graph_seed = seed;
  if (hnsw_index) hnsw_index->seed_draws(seed);
  if (ivf_index) ivf_index->seed_draws(seed);
}

Result<void> VectorDatabase::train_ivf() {
  if (!ivf_index) return fail("IVF mode not enabled. Call set_mode(IndexMode::Ivf) first.");
  FloatRows sample;
  uint64_t count = 0;
  if (storage) {
    // The count is read before the flush and the sampling, so populate places exactly these
    // records; later ones are placed by persist through place_missing.
    count = storage->count();
    TRELM_TRY_VOID(storage->flush());
    sample = ivf_training_sample(*storage);
  }
  if (!sample.empty()) ivf_index->train(sample);
  print_line("IVF: Populating partitions...");
  if (storage) ivf_index->populate(*storage, count);
  print_line("IVF: Training complete.");
  return {};
}

uint64_t VectorDatabase::vector_count() const {
  if (sq_storage) return sq_storage->count();
  if (pq_storage) return pq_storage->count();
  if (storage) return storage->count();
  return 0;
}

Result<std::vector<uint64_t>> VectorDatabase::append(const FloatRows& vectors) {
  if (sq_storage) {
    std::vector<uint64_t> indexes;
    indexes.reserve(vectors.size());
    for (size_t i = 0; i < vectors.size(); ++i) {
      auto index = sq_storage->add(vectors.row(i));
      if (!index) {
        // The whole call fails: the rows before this one must not stay behind without ids.
        sq_storage->withdraw(i);
        return fail(std::move(index).error());
      }
      indexes.push_back(*index);
    }
    return indexes;
  }
  // PQ adds the whole batch in one call and passes its result or failure on unchanged.
  if (quantization_enabled) {
    if (!pq_storage) return fail("Quantization enabled but quantized storage not initialized");
    return pq_storage->add_batch(vectors);
  }
  if (!storage) return fail("Vector storage not initialized");
  return storage->add_batch(vectors);
}

void VectorDatabase::withdraw(uint64_t n) {
  // The store is chosen the same way append chooses it, so the rows withdrawn are those of the
  // store that received them.
  if (sq_storage)
    sq_storage->withdraw(n);
  else if (quantization_enabled && pq_storage)
    pq_storage->withdraw(n);
  else if (storage)
    storage->withdraw(n);
}

Result<void> VectorDatabase::persist() {
  if (index_mode == IndexMode::Auto) {
    // A failed migration only warns, so the stores are still flushed and the metadata still
    // committed.
    if (auto r = auto_migrate(); !r) warn_line("Auto-Tuning Migration Warning: " + r.error().message());
  }
  if (storage) TRELM_TRY_VOID(storage->flush());
  if (pq_storage) TRELM_TRY_VOID(pq_storage->flush());
  if (sq_storage) TRELM_TRY_VOID(sq_storage->flush());
  if (ivf_index) {
    // Records added since training are placed before the files are written; the files are
    // replaced (atomically) only where the index changed.
    if (storage && ivf_index->trained()) ivf_index->place_missing(*storage);
    if (ivf_index->changed()) TRELM_TRY_VOID(ivf_index->save(path));
  }
  if (hnsw_index) {
    // The graph receives every flat record it does not hold yet, then its file is replaced
    // (atomically) only when something changed: persist runs before every search.
    if (storage) hnsw_index->insert_missing(*storage);
    if (hnsw_index->changed()) TRELM_TRY_VOID(hnsw_index->save(path / "hnsw.graph"));
  }
  // This point is reached only when every flush and index save above succeeded; an earlier failure
  // returns first.
  return metadata_store->flush();
}

Result<std::vector<SearchHit>> VectorDatabase::search(std::span<const float> query, uint64_t k,
                                                      const LiveSet* live) const {
  // The order is HNSW, then IVF, then SQ8, then PQ, then the flat store.
  if (hnsw_index) {
    // The graph search reads its vectors from the flat store, so it refuses when quantization is
    // on.
    if (quantization_enabled) return fail("Quantization enabled but quantized storage not initialized");
    if (!storage) return fail("Vector storage not initialized");
    return hnsw_index->search(query, k, *storage, live);
  }
  if (ivf_index) {
    if (!ivf_index->trained()) {
      if (!storage) return fail("Vector storage not initialized");
      // An untrained IVF index falls back to the flat store's exact scan.
      return storage->search(query, k, live);
    }
    // A trained index gets the flat store, or null when there is none.
    return ivf_index->search(query, k, storage ? &*storage : nullptr, live);
  }
  if (sq_storage) return sq_storage->search(query, k, live);
  if (quantization_enabled) {
    if (!pq_storage) return fail("Product Quantization enabled but storage not initialized");
    return pq_storage->search(query, k, live);
  }
  if (!storage) return fail("Vector storage not initialized");
  return storage->search(query, k, live);
}

Result<std::vector<std::vector<SearchHit>>> VectorDatabase::search_batch(const FloatRows& queries, uint64_t k,
                                                                         const LiveSet* live) const {
  std::vector<std::vector<SearchHit>> out(queries.size());
  if (sq_storage) {
    // One query after another: each scan already uses the whole pool.
    for (size_t i = 0; i < queries.size(); ++i) out[i] = TRELM_TRY(sq_storage->search(queries.row(i), k, live));
    return out;
  }
  if (quantization_enabled) {
    if (!pq_storage) return fail("Quantization enabled but quantized storage not initialized");
    // Each task writes only its own slot out[i], so the tasks share no mutable state.
    pool_for(size_t{0}, queries.size(), [&](size_t i) { out[i] = pq_storage->search(queries.row(i), k, live); });
    return out;
  }
  if (!storage) return fail("Vector storage not initialized");
  // The flat store runs the whole batch in its own search_batch.
  return storage->search_batch(queries, k, live);
}

}  // namespace trelm
