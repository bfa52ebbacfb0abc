#pragma once
// Product quantizer: a vector of dimension d is cut into m sub-vectors of d_sub components, and
// each sub-vector is replaced by the index of its nearest centroid (by cosine similarity) in
// that position's codebook of 256 centroids. A query is compared with codes through a table of
// m x 256 negated similarities built once per query.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/float_rows.hpp"
#include "utils/quantization/spherical_kmeans.hpp"

namespace trelm {

struct PqShape {
  uint64_t m;
  uint64_t d_sub;
};

class ProductQuantizer {
 public:
  // m = d/8 when 8 divides d, 1 when d < 8, else d/4 rounded down; d must then be a multiple of m.
  static Result<PqShape> shape_for(uint64_t dimension);

  // Trains m codebooks in parallel, one pool task each, printing progress lines. The dimension
  // is the first vector's length; longer vectors have their extra components ignored. `seed`
  // makes a run reproducible (each codebook draws from its own generator seeded from it);
  // without it every codebook's generator is seeded from the operating system.
  static Result<ProductQuantizer> train(const FloatRows& training, std::optional<uint64_t> seed = std::nullopt);

  // One code byte per sub-quantizer. v needs at least dimension() values; extras are ignored.
  Result<std::vector<uint8_t>> encode(std::span<const float> v) const;
  // Unchecked form: v holds dimension() values, code receives m() bytes.
  void encode_into(const float* v, uint8_t* code) const;
  // The concatenated centroids a code stands for.
  std::vector<float> decode(std::span<const uint8_t> code) const;

  // m x 256 values, row i for sub-quantizer i: entry [i][j] = -dot(q_i, c_ij) / |q_i|, or 0 for
  // every j when |q_i| < 1e-10. Components the query lacks count as zero. A query whose whole norm
  // is below 1e-10 but not zero is first scaled by a power of two to a norm near 1
  // (short_query.hpp).
  std::vector<float> distance_table(std::span<const float> query) const;
  // Mean similarity of a code to the query whose table this is: -(sum of its m entries, added
  // in order from 0) / m. Higher is better.
  float score(const float* table, const uint8_t* code) const {
    float sum = 0.0f;
    for (uint64_t j = 0; j < m_; ++j) sum += table[j * PQ_CENTROIDS + code[j]];
    return -sum / static_cast<float>(m_);
  }

  // The codebooks.bin layout: m, k, d_sub, m again, then per codebook its centroid count and per
  // centroid its value count and values; every integer u64, every value f32, little-endian.
  std::vector<unsigned char> to_bytes() const;
  // Checks every field against the data's size before anything is allocated.
  static Result<ProductQuantizer> from_bytes(std::span<const unsigned char> bytes);
  // Exact size of the encoding for this shape, or nothing when it does not fit in 64 bits.
  static std::optional<uint64_t> encoded_size(uint64_t m, uint64_t d_sub);

  uint64_t m() const { return m_; }
  uint64_t k() const { return PQ_CENTROIDS; }
  uint64_t d_sub() const { return d_sub_; }
  uint64_t dimension() const { return m_ * d_sub_; }
  // Centroid j of codebook i.
  std::span<const float> centroid(uint64_t i, uint64_t j) const {
    return {centroids_.data() + (i * PQ_CENTROIDS + j) * d_sub_, d_sub_};
  }

 private:
  ProductQuantizer(uint64_t m, uint64_t d_sub, std::vector<float> centroids);

  uint64_t m_ = 0;
  uint64_t d_sub_ = 0;
  std::vector<float> centroids_;    // m x 256 x d_sub
  std::vector<CentroidSet> sets_;   // the same centroids, laid out for search
};

}  // namespace trelm
