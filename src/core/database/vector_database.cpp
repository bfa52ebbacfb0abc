#include "core/database/vector_database.hpp"

#include <tbb/parallel_for.h>

#include <atomic>
#include <mutex>

namespace trelm {

VectorDatabase::VectorDatabase(std::filesystem::path p, MetadataStore metadata)
    : path(std::move(p)), metadata_store(std::move(metadata)) {}

VectorDatabase::~VectorDatabase() {
  // Release order: the vector stores (each flushes), then the metadata (commits), then indexes.
  storage.reset();
  metadata_store.reset();
}

uint64_t VectorDatabase::vector_count() const { return storage ? storage->count() : 0; }

Result<std::vector<uint64_t>> VectorDatabase::append(const FloatRows& vectors) {
  if (quantization_enabled) return fail("Quantization enabled but quantized storage not initialized");
  if (!storage) return fail("Vector storage not initialized");
  return storage->add_batch(vectors);
}

Result<void> VectorDatabase::persist() {
  if (storage) TRELM_TRY_VOID(storage->flush());
  return metadata_store->flush();
}

Result<std::vector<SearchHit>> VectorDatabase::search(std::span<const float> query, uint64_t k,
                                                      const LiveSet* live) const {
  if (quantization_enabled) return fail("Product Quantization enabled but storage not initialized");
  if (!storage) return fail("Vector storage not initialized");
  return storage->search(query, k, live);
}

Result<std::vector<std::vector<SearchHit>>> VectorDatabase::search_batch(const FloatRows& queries, uint64_t k,
                                                                         const LiveSet* live) const {
  if (quantization_enabled) return fail("Quantization enabled but quantized storage not initialized");
  if (!storage) return fail("Vector storage not initialized");
  std::vector<std::vector<SearchHit>> out(queries.size());
  tbb::parallel_for(size_t{0}, queries.size(), [&](size_t i) { out[i] = storage->search(queries.row(i), k, live); });
  return out;
}

}  // namespace trelm
