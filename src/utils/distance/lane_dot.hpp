#pragma once
// Float32 dot products in one fixed arithmetic, so that a pair gets the same bits however it is
// computed: alone, in a block of several queries and records, on the AVX-512 path or the portable
// one. Lane l (0..15) accumulates a[i] * b[i] for every i = l (mod 16), in index order, each step a
// fused multiply-add (elements past n count as zeros); then the lanes are summed pairwise, lane l
// with lane l + 8, then l + 4, l + 2 and l + 1.
//
// With the squared norms computed by the same function, cosine_from_dot turns a dot product into a
// cosine distance that keeps the scan's contract: 0..2, 0 for two zero vectors, 1 when the dot
// product is 0 (so for exactly one zero vector), 0 for anything NaN, never NaN itself.
#include <cmath>
#include <cstddef>
#include <limits>

namespace trelm {

// Most records one block call scores per query; a block covers at most LANE_DOT_QUERIES queries.
inline constexpr size_t LANE_DOT_QUERIES = 4;

float lane_dot(const float* a, const float* b, size_t n);

// out[j * out_stride + r] = lane_dot(queries[j], records + r * stride, n) for j < nq, r < nr.
// nq <= LANE_DOT_QUERIES; `stride` counts floats between consecutive records.
void lane_dot_block(const float* const* queries, size_t nq, const float* records, size_t stride, size_t nr,
                    size_t n, float* out, size_t out_stride);

// The two implementations behind the functions above, which pick AVX-512 when this CPU has it.
namespace lane_dot_paths {
bool avx512_available();
float dot_avx512(const float* a, const float* b, size_t n);
float dot_portable(const float* a, const float* b, size_t n);
void similarities_avx512(const float* dots, float inv_norm_query, const float* inv_norms, size_t n, float* out);
void similarities_portable(const float* dots, float inv_norm_query, const float* inv_norms, size_t n, float* out);
void block_avx512(const float* const* queries, size_t nq, const float* records, size_t stride, size_t nr, size_t n,
                  float* out, size_t out_stride);
void block_portable(const float* const* queries, size_t nq, const float* records, size_t stride, size_t nr,
                    size_t n, float* out, size_t out_stride);
}  // namespace lane_dot_paths

// 1/sqrt(squared norm) rounded to f32; +infinity marks a zero vector.
inline float inverse_norm(float squared_norm) {
  if (squared_norm == 0.0f) return std::numeric_limits<float>::infinity();
  return static_cast<float>(1.0 / std::sqrt(static_cast<double>(squared_norm)));
}

// Cosine distance of two vectors from their lane_dot and inverse norms.
inline double cosine_from_dot(float dot, float inv_norm_a, float inv_norm_b) {
  constexpr float zero_vector = std::numeric_limits<float>::infinity();
  const double d = 1.0 - static_cast<double>(dot) * static_cast<double>(inv_norm_a) * static_cast<double>(inv_norm_b);
  const double kept = d > 0.0 ? (d < 2.0 ? d : 2.0) : 0.0;  // below 0 by rounding, or NaN, gives 0
  const double orthogonal = inv_norm_a == zero_vector && inv_norm_b == zero_vector ? 0.0 : 1.0;
  return dot == 0.0f ? orthogonal : kept;
}

// The flat scan's similarity, 1 - (distance rounded to f32) / 2 in f32: 0..1, higher is closer.
inline float cosine_similarity_from_dot(float dot, float inv_norm_a, float inv_norm_b) {
  return 1.0f - static_cast<float>(cosine_from_dot(dot, inv_norm_a, inv_norm_b)) * 0.5f;
}

// out[i] = cosine_similarity_from_dot(dots[i], inv_norm_query, inv_norms[i]) for i < n; out may be dots.
void similarities_from_dots(const float* dots, float inv_norm_query, const float* inv_norms, size_t n, float* out);

}  // namespace trelm
