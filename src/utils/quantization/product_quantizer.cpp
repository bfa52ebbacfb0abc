/*
 * Trains, applies and serialises a product quantizer. A vector of d floats is split into m
 * consecutive parts of d_sub floats, and each part is coded as the index of one of PQ_CENTROIDS
 * centroids in that part's codebook. train picks the shape with shape_for, trains the m codebooks
 * in parallel into one flat array, and hands it to the constructor. The constructor builds sets_,
 * each from a pointer into centroids_, so encode_into and distance_table read that shared array
 * through the sets. to_bytes and from_bytes write and read one fixed layout, whose exact length
 * encoded_size gives.
 */
#include "utils/quantization/product_quantizer.hpp"

#include <tbb/blocked_range.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/console.hpp"
#include "core/le_codec.hpp"
#include "core/pool_order.hpp"
#include "core/seeding.hpp"
#include "core/short_query.hpp"
#include "core/zero_norm.hpp"

namespace trelm {

namespace {

std::string str(uint64_t v) { return std::to_string(v); }

}  // namespace

Result<PqShape> ProductQuantizer::shape_for(uint64_t d) {
  // d divisible by 8 gives parts of 8 (128 gives m = 16). d below 8 gives one part of d. Otherwise
  // parts of about 4: 12 gives m = 3, d_sub = 4. 9 gives m = 2, which fails because 9 % 2 = 1. d =
  // 0 gives m = 0 and fails.
  const uint64_t m = d % 8 == 0 ? d / 8 : d < 8 ? 1 : d / 4;
  if (m == 0 || d % m != 0) return fail("Dimension " + str(d) + " must be divisible by m=" + str(m));
  return PqShape{m, d / m};
}

ProductQuantizer::ProductQuantizer(uint64_t m, uint64_t d_sub, std::vector<float> centroids)
    : m_(m), d_sub_(d_sub), centroids_(std::move(centroids)) {
  sets_.reserve(m_);
  // Set i starts at float i * PQ_CENTROIDS * d_sub_ of centroids_.
  for (uint64_t i = 0; i < m_; ++i) sets_.emplace_back(centroids_.data() + i * PQ_CENTROIDS * d_sub_, PQ_CENTROIDS, d_sub_);
}

Result<ProductQuantizer> ProductQuantizer::train(const FloatRows& training, std::optional<uint64_t> seed) {
  // Row 0 fixes d. Later rows may be longer, and only their first d floats are read, but a shorter
  // row fails.
  if (training.empty() || training.row(0).empty())
    return fail("Training vectors cannot be empty or zero-dimensional");
  const uint64_t d = training.row(0).size();
  const PqShape shape = TRELM_TRY(shape_for(d));
  for (size_t l = 0; l < training.size(); ++l)
    if (training.row(l).size() < d)
      return fail("Training vector " + str(l) + " has dimension " + str(training.row(l).size()) + ", expected " +
                  str(d));
  const uint64_t m = shape.m, d_sub = shape.d_sub, n = training.size();

  print_line("Training Product Quantizer with M=" + str(m) + ", K=" + str(PQ_CENTROIDS) + ", D_sub=" + str(d_sub));
  std::vector<float> centroids(m * PQ_CENTROIDS * d_sub);
  // Grain 1 with simple_partitioner makes each part its own task. Each task writes only its own
  // slice of centroids, so the tasks share no written state.
  pool_for(
      tbb::blocked_range<uint64_t>(0, m, 1),
      [&](const tbb::blocked_range<uint64_t>& r) {
        for (uint64_t i = r.begin(); i < r.end(); ++i) {
          print_line("Training sub-quantizer " + str(i + 1) + "/" + str(m));
          // Gathers part i of every row into one contiguous n x d_sub block for the codebook
          // trainer.
          std::vector<float> points(n * d_sub);
          for (uint64_t l = 0; l < n; ++l)
            std::memcpy(points.data() + l * d_sub, training.row(l).data() + i * d_sub, d_sub * sizeof(float));
          // With a seed, each part's generator depends only on the seed and the part index, so
          // results do not depend on how tasks are scheduled.
          std::mt19937_64 rng(seed ? mix64(*seed ^ mix64(i)) : os_seed());
          const std::vector<float> book = train_codebook(points.data(), n, d_sub, rng);
          std::copy(book.begin(), book.end(), centroids.begin() + static_cast<std::ptrdiff_t>(i * PQ_CENTROIDS * d_sub));
        }
      },
      tbb::simple_partitioner());
  print_line("Training complete!");
  return ProductQuantizer(m, d_sub, std::move(centroids));
}

Result<std::vector<uint8_t>> ProductQuantizer::encode(std::span<const float> v) const {
  // Longer vectors are accepted, and floats past dimension() are ignored. encode_into does no
  // check, so its callers must supply dimension() floats and m_ code bytes.
  if (v.size() < dimension())
    return fail("Vector of dimension " + str(v.size()) + " is shorter than the quantizer's dimension " +
                str(dimension()));
  std::vector<uint8_t> code(m_);
  encode_into(v.data(), code.data());
  return code;
}

void ProductQuantizer::encode_into(const float* v, uint8_t* code) const {
  for (uint64_t i = 0; i < m_; ++i) code[i] = static_cast<uint8_t>(sets_[i].nearest(v + i * d_sub_));
}

std::vector<float> ProductQuantizer::decode(std::span<const uint8_t> code) const {
  std::vector<float> out;
  out.reserve(dimension());
  // Stops at whichever ends first, m_ or the code. Example m = 16, d_sub = 8 with a 10-byte code
  // gives 80 floats.
  for (uint64_t i = 0; i < m_ && i < code.size(); ++i) {
    const auto c = centroid(i, code[i]);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

std::vector<float> ProductQuantizer::distance_table(std::span<const float> query) const {
  // Every part of a query this short is below the floor of a zero part: taken as it is, it would
  // give every record the score 0.
  std::vector<float> lifted;
  // Lifting is applied only when the norm is below ZERO_NORM and lift_short_query succeeds; a
  // query shorter than dimension() is then padded with zeros.
  if (norm_f32(query.data(), query.size()) < ZERO_NORM && lift_short_query(query, lifted)) query = lifted;
  std::vector<float> padded;
  const float* q = query.data();
  if (query.size() < dimension()) {
    padded.assign(dimension(), 0.0f);
    std::copy(query.begin(), query.end(), padded.begin());
    q = padded.data();
  }
  // Part i's PQ_CENTROIDS entries start at i * PQ_CENTROIDS.
  std::vector<float> table(m_ * PQ_CENTROIDS);
  for (uint64_t i = 0; i < m_; ++i) sets_[i].negated_similarities(q + i * d_sub_, table.data() + i * PQ_CENTROIDS);
  return table;
}

std::optional<uint64_t> ProductQuantizer::encoded_size(uint64_t m, uint64_t d_sub) {
  // 32 + m * (8 + 256 * (8 + 4 * d_sub)), refusing any step that overflows.
  uint64_t centroid_bytes, book_bytes, all_books, total;
  // Example m = 16, d_sub = 8: 40 bytes per centroid, 10248 per codebook, 163968 for all, 164000
  // in total.
  if (__builtin_mul_overflow(d_sub, uint64_t{4}, &centroid_bytes) ||
      __builtin_add_overflow(centroid_bytes, uint64_t{8}, &centroid_bytes) ||
      __builtin_mul_overflow(centroid_bytes, PQ_CENTROIDS, &book_bytes) ||
      __builtin_add_overflow(book_bytes, uint64_t{8}, &book_bytes) ||
      __builtin_mul_overflow(book_bytes, m, &all_books) || __builtin_add_overflow(all_books, uint64_t{32}, &total))
    return std::nullopt;
  return total;
}

std::vector<unsigned char> ProductQuantizer::to_bytes() const {
  ByteWriter w;
  // Header of m, K, d_sub and m again, each a u64. Then each codebook has a u64 count, and each
  // centroid a u64 length followed by d_sub raw floats.
  w.reserve(*encoded_size(m_, d_sub_));
  w.u64(m_);
  w.u64(PQ_CENTROIDS);
  w.u64(d_sub_);
  w.u64(m_);
  for (uint64_t i = 0; i < m_; ++i) {
    w.u64(PQ_CENTROIDS);
    for (uint64_t j = 0; j < PQ_CENTROIDS; ++j) {
      w.u64(d_sub_);
      w.bytes(centroid(i, j).data(), d_sub_ * sizeof(float));
    }
  }
  return w.take();
}

Result<ProductQuantizer> ProductQuantizer::from_bytes(std::span<const unsigned char> bytes) {
  constexpr uint64_t HEAD = 32;
  if (bytes.size() < HEAD)
    return fail("Codebook data is truncated: " + str(bytes.size()) + " bytes, its header alone needs " + str(HEAD));
  ByteReader r(bytes);
  // These four reads fit in the 32 bytes checked above.
  const uint64_t m = *r.u64(), k = *r.u64(), d_sub = *r.u64(), books = *r.u64();
  if (k != PQ_CENTROIDS)
    return fail("Codebook data declares " + str(k) + " centroids per codebook, expected " + str(PQ_CENTROIDS));
  if (m == 0 || d_sub == 0) return fail("Codebook data declares an empty shape: m=" + str(m) + ", d_sub=" + str(d_sub));
  if (books != m) return fail("Codebook data declares " + str(books) + " codebooks for m=" + str(m));
  const auto need = encoded_size(m, d_sub);
  // Requires an exact match, so both truncated data and trailing bytes are rejected.
  if (!need || *need != bytes.size())
    return fail("Codebook data has " + str(bytes.size()) + " bytes, but m=" + str(m) + " and d_sub=" + str(d_sub) +
                " need " + (need ? str(*need) : std::string("more than 2^64")));
  // The exact size is known to match, so the values below fit in what was read.
  std::vector<float> centroids(m * PQ_CENTROIDS * d_sub);
  for (uint64_t i = 0; i < m; ++i) {
    // The per-codebook count and per-centroid length are checked too, not only the header.
    const auto count = r.u64();
    if (!count || *count != PQ_CENTROIDS)
      return fail("Codebook " + str(i) + " holds " + (count ? str(*count) : std::string("no")) +
                  " centroids, expected " + str(PQ_CENTROIDS));
    for (uint64_t j = 0; j < PQ_CENTROIDS; ++j) {
      const auto len = r.u64();
      if (!len || *len != d_sub)
        return fail("Codebook " + str(i) + " centroid " + str(j) + " has " + (len ? str(*len) : std::string("no")) +
                    " values, expected " + str(d_sub));
      const auto raw = r.raw(d_sub * sizeof(float));
      if (!raw) return fail("Codebook " + str(i) + " centroid " + str(j) + " is truncated");
      float* values = centroids.data() + (i * PQ_CENTROIDS + j) * d_sub;
      std::memcpy(values, raw->data(), raw->size());
      // One NaN or infinite value would make every score through this codebook NaN.
      for (uint64_t v = 0; v < d_sub; ++v)
        if (!std::isfinite(values[v]))
          return fail("Codebook " + str(i) + " centroid " + str(j) + " value " + str(v) + " is not a finite number");
    }
  }
  return ProductQuantizer(m, d_sub, std::move(centroids));
}

}  // namespace trelm
