#pragma once
// The product-quantized store: one code of m bytes per vector in quantized_vectors.bin, scored
// against a query through the quantizer's distance table; the codebooks live in codebooks.bin.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/float_rows.hpp"
#include "storage/live_set.hpp"
#include "storage/search_hit.hpp"
#include "storage/vector_file.hpp"
#include "utils/quantization/product_quantizer.hpp"

namespace trelm {

class ProductQuantizedStorage {
 public:
  // Trains a quantizer on `training`, writes codebooks.bin and opens or creates
  // quantized_vectors.bin. Refuses, before training and without touching any file, a
  // quantized_vectors.bin that already counts records (their codes belong to other codebooks)
  // or whose header is not a PQ file of the training dimension. `seed`: see ProductQuantizer.
  static Result<ProductQuantizedStorage> create(const std::filesystem::path& dir, const FloatRows& training,
                                                std::optional<uint64_t> seed = std::nullopt);
  // Reads codebooks.bin back (checked against its size and `dimension`) and opens the existing
  // quantized_vectors.bin.
  static Result<ProductQuantizedStorage> open_existing(const std::filesystem::path& dir, uint64_t dimension);
  // Both files are present.
  static bool exists(const std::filesystem::path& dir);

  // Encodes every row (on the worker pool) and appends the codes; indexes count on from count().
  // Rows must have the quantizer's dimension. The codes become searchable at the next flush.
  // On failure no row of the batch is kept and count() is unchanged.
  Result<std::vector<uint64_t>> add_batch(const FloatRows& vectors);
  Result<void> flush() { return file_.flush(); }
  // Takes back the last n rows appended since the last flush (see VectorFile::withdraw).
  void withdraw(uint64_t n) { file_.withdraw(n); }

  // Record i in place in the map, or nothing when it is not readable (not flushed, or missing).
  std::optional<std::span<const uint8_t>> get_code(uint64_t i) const {
    const unsigned char* p = file_.record(i);
    if (!p) return std::nullopt;
    return std::span<const uint8_t>(p, code_size());
  }

  // The k readable records of highest mean sub-vector similarity to the query, best first.
  // Records not in `live` (when given) take no place in the result.
  std::vector<SearchHit> search(std::span<const float> query, uint64_t k, const LiveSet* live = nullptr) const;

  uint64_t count() const { return file_.count(); }
  uint64_t code_size() const { return quantizer_.m(); }
  uint64_t dimension() const { return quantizer_.dimension(); }
  const ProductQuantizer& quantizer() const { return quantizer_; }
  const VectorFile& file() const { return file_; }

 private:
  ProductQuantizedStorage(VectorFile f, ProductQuantizer q) : file_(std::move(f)), quantizer_(std::move(q)) {}
  VectorFile file_;
  ProductQuantizer quantizer_;
};

// Scores `count` codes of `m` bytes laid out back to back: out[r] = quantizer score of code r.
void score_pq_codes(const float* table, const uint8_t* codes, uint64_t count, uint64_t m, float* out);

}  // namespace trelm
