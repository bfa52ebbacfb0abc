#pragma once
// Distances between float32 vectors. One module, four kernels, each keeping its own contract:
//
// - Bit-stable order (lane_dot, lane_dot_block, similarities_from_dots): the flat scan's scores,
//   which are returned as they are and must not depend on how or where they were computed. A pair
//   gets the same bits alone or in a block of several queries and records, on the AVX-512 path or
//   the portable one.
// - Fast ranking (ranking_dot): the graph walk's dot products, which only order candidates; the
//   scores a graph search returns come from the library kernel. Free of a fixed order, it takes
//   the fastest one for this CPU, so its last bits may differ between processors.
// - Precise cosine (precise_cosine): summed in f64, to settle the near-ties the f32 kernels
//   cannot order.
// - Library kernels (distance_kernels, cosine_distance_f32, l2sq_f32): SimSIMD's cosine and
//   squared-L2 distances, which score the graph's and the IVF index's results.
//
// Two f32 dot products, because the contracts conflict: the bit-stable order is fixed once for
// all (the scan's scores must not change) with one chain of fused multiply-adds per lane, and the
// graph walk, whose records are already in the cache, would wait on that chain's latency; the
// ranking kernel keeps four chains instead and sums them at the end.
//
// Every kernel is chosen once per process for this CPU (the same table for all of them, see
// kernel_paths.hpp), and then called through a plain function pointer.
#include <cmath>
#include <cstddef>
#include <limits>

namespace trelm {

// ---- Bit-stable order -------------------------------------------------------------------------
// Lane l (0..15) accumulates a[i] * b[i] for every i = l (mod 16), in index order, each step a
// fused multiply-add (elements past n count as zeros); then the lanes are summed pairwise, lane l
// with lane l + 8, then l + 4, l + 2 and l + 1.

// Most queries one block call scores.
inline constexpr size_t LANE_DOT_QUERIES = 4;

float lane_dot(const float* a, const float* b, size_t n);

// out[j * out_stride + r] = lane_dot(queries[j], records + r * stride, n) for j < nq, r < nr.
// nq <= LANE_DOT_QUERIES; `stride` counts floats between consecutive records.
void lane_dot_block(const float* const* queries, size_t nq, const float* records, size_t stride, size_t nr,
                    size_t n, float* out, size_t out_stride);

// The inverse norm of the scan and of the graph alike: 1/sqrt(squared norm) rounded once to f32,
// +infinity for a zero squared norm (a zero vector, or one whose squares all underflow), 0 for an
// overflowing one. Infinity keeps what the scan scores for a non-zero vector too small to have an
// f32 norm: 1 - dot * infinity clamps to the side of the dot product's sign, as in the library
// kernel. Users of the value fold the NaN of 0 * infinity: cosine_from_dot by its rule for a dot
// product of 0, the graph's ranking distance by ranking a pair that is not finite as unrelated.
inline float inverse_norm(float squared_norm) {
  if (squared_norm == 0.0f) return std::numeric_limits<float>::infinity();
  return static_cast<float>(1.0 / std::sqrt(static_cast<double>(squared_norm)));
}

// inverse_norm of v's squared norm in the bit-stable order.
inline float vector_inverse_norm(const float* v, size_t n) { return inverse_norm(lane_dot(v, v, n)); }

// Cosine distance of two vectors from their lane_dot and inverse norms: 0..2, 0 for two zero
// vectors, 1 when the dot product is 0 (so for exactly one zero vector), 0 for anything NaN,
// never NaN itself.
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

// ---- Fast ranking -----------------------------------------------------------------------------

// Lines of each row that a caller of RankingDot::many fetches before the call; many fetches the
// rest of the next row while it sums the current one.
inline constexpr size_t RANKING_HEAD_LINES = 128;

struct RankingDot {
  float (*one)(const float* a, const float* b, size_t n);
  // out[j] = one(q, rows[j], n) to the bit, for j < m.
  void (*many)(const float* q, const float* const* rows, size_t m, size_t n, float* out);
};

const RankingDot& ranking_dot();

// ---- Precise cosine ---------------------------------------------------------------------------

// a.b / (|a| |b|) from f64 sums (a product of two f32 values is exact in f64, so the sums carry
// about 2^-40 of relative error instead of the f32 kernels' 2^-20); 0 when either vector is zero.
// Its last bits depend on the CPU path. Too costly for a scan.
double precise_cosine(const float* a, const float* b, size_t n);

// ---- Library kernels --------------------------------------------------------------------------

using DenseKernel = void (*)(const void* a, const void* b, size_t n, double* out);

struct DistanceKernels {
  DenseKernel cos;
  DenseKernel l2sq;
};

const DistanceKernels& distance_kernels();

// SimSIMD cosine distance: 0..2, 0 for two zero vectors, 1 when the dot product is 0, never NaN.
inline double cosine_distance_f32(const float* a, const float* b, size_t n) {
  double d;
  distance_kernels().cos(a, b, n, &d);
  return d;
}

inline double l2sq_f32(const float* a, const float* b, size_t n) {
  double d;
  distance_kernels().l2sq(a, b, n, &d);
  return d;
}

}  // namespace trelm
