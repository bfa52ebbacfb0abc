#pragma once
// The full-precision float32 store of vectors.bin: the ground truth every other path reads.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/float_rows.hpp"
#include "storage/live_set.hpp"
#include "storage/search_hit.hpp"
#include "storage/vector_file.hpp"

namespace trelm {

class VectorStorage {
 public:
  static Result<VectorStorage> open(const std::filesystem::path& dir, uint64_t dimension);

  // Appends every row; indexes count on from count(). Rows must all have `dimension` values.
  // On failure no row of the batch is kept and count() is unchanged.
  Result<std::vector<uint64_t>> add_batch(const FloatRows& vectors);
  Result<void> flush() { return file_.flush(); }
  // Takes back the last n rows appended since the last flush (see VectorFile::withdraw).
  void withdraw(uint64_t n);

  // Record i in place in the map, or empty when it is not readable (not flushed, or missing).
  std::optional<std::span<const float>> get(uint64_t i) const {
    const unsigned char* p = file_.record(i);
    if (!p) return std::nullopt;
    return std::span<const float>(reinterpret_cast<const float*>(p), dimension_);
  }
  const float* get_ptr(uint64_t i) const { return reinterpret_cast<const float*>(file_.record(i)); }

  // Exact cosine top-k over every readable record, best first. Records not in `live` (when
  // given) take no place in the result.
  std::vector<SearchHit> search(std::span<const float> query, uint64_t k, const LiveSet* live = nullptr) const;
  // search for every query, each result exactly as search gives it; the queries share each pass
  // over the records.
  std::vector<std::vector<SearchHit>> search_batch(const FloatRows& queries, uint64_t k,
                                                   const LiveSet* live = nullptr) const;

  uint64_t count() const { return file_.count(); }
  uint64_t available() const { return file_.available(); }
  uint64_t dimension() const { return dimension_; }
  const VectorFile& file() const { return file_; }

 private:
  // Similarities of queries [0, nq) (nq <= SCAN_QUERY_TILE, each of the store's dimension, with
  // their inverse norms) to records [begin, end): query j's into scores[j * SCAN_CHUNK ..].
  void score_rows(const float* const* queries, const float* inv_norms, size_t nq, uint64_t begin, uint64_t end,
                  float* scores) const;
  // Inverse norms of every readable record, computed on first need after records were added.
  const float* record_inverse_norms() const;

  // Kept beside the map rather than in the file: 4 bytes a record, filled by the first scan after
  // records arrive. Scans run while nothing appends, so the lock only orders concurrent first scans.
  struct NormCache {
    std::mutex fill;
    std::atomic<uint64_t> valid{0};  // records [0, valid) have their inverse norm in `inverse`
    std::vector<float> inverse;
  };
  VectorStorage(VectorFile f, uint64_t dimension)
      : file_(std::move(f)), dimension_(dimension), norms_(std::make_unique<NormCache>()) {}
  VectorFile file_;
  uint64_t dimension_;
  std::unique_ptr<NormCache> norms_;
};

}  // namespace trelm
