#pragma once
// The SQ8 store: one byte per component in sq8_vectors.bin, coded by the ScalarQuantizer kept in
// scalar_quantizer.bin, searched by a brute-force cosine scan that turns the codes back into
// float32 values. Its scores are plain cosine similarities in -1..1.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/float_rows.hpp"
#include "core/types/scalar_quantizer.hpp"
#include "storage/live_set.hpp"
#include "storage/search_hit.hpp"
#include "storage/vector_file.hpp"

namespace trelm {

inline constexpr const char* SQ8_VECTORS_FILE = "sq8_vectors.bin";
// 90 % of the write buffer: once more bytes than this wait, an add flushes the store.
inline constexpr size_t SQ8_FLUSH_THRESHOLD = 7549747;

class ScalarQuantizedStorage {
 public:
  // Trains the quantizer, writes scalar_quantizer.bin, opens or creates sq8_vectors.bin. Refuses,
  // touching no file, when sq8_vectors.bin already holds records (their codes belong to the
  // quantizer they were written with) or when its header would be refused anyway.
  static Result<ScalarQuantizedStorage> create(const std::filesystem::path& dir, uint64_t dimension,
                                               const FloatRows& training);
  // Reads the quantizer back and opens the records written with it.
  static Result<ScalarQuantizedStorage> open_existing(const std::filesystem::path& dir, uint64_t dimension);
  static bool exists(const std::filesystem::path& dir);

  // The new record's internal index. On failure the record is not kept and count() is unchanged.
  Result<uint64_t> add(std::span<const float> vector);
  Result<void> flush();
  // Takes back the last n records added since the last flush (see VectorFile::withdraw).
  void withdraw(uint64_t n);
  // Empties the store on disk (a migration that failed half-way must leave no partial store).
  Result<void> discard();

  // The k records most similar to the query by cosine over their dequantized values, best first;
  // equal scores by ascending index, NaN scores after every number. Records not in `live` (when
  // given) take no place. Records appended since the last flush are not seen.
  Result<std::vector<SearchHit>> search(std::span<const float> query, uint64_t k,
                                        const LiveSet* live = nullptr) const;

  uint64_t count() const { return file_.count(); }
  uint64_t dimension() const { return dimension_; }
  const ScalarQuantizer& quantizer() const { return quantizer_; }
  // Record i's codes in place in the map, or nullptr when it is not readable.
  const uint8_t* codes(uint64_t i) const { return file_.record(i); }

 private:
  ScalarQuantizedStorage(VectorFile file, ScalarQuantizer quantizer, uint64_t dimension);
  static VectorFileLayout file_layout(uint64_t dimension);
  float record_sum_sq(const uint8_t* codes) const;
  void fill_sums();

  VectorFile file_;
  ScalarQuantizer quantizer_;
  uint64_t dimension_;
  std::vector<float> range_;   // max - min per component, as dequantize computes it
  // Per record, from index 0: the f32 sum of squares of its dequantized values, which every
  // score's norm needs and no query changes.
  std::vector<float> sum_sq_;
  std::vector<uint8_t> scratch_;  // one record's codes on their way into the file
};

}  // namespace trelm
