// The portable path of every kernel, in plain C++: what a CPU without AVX-512 runs.
#include <cmath>

#include "utils/distance/kernel_paths.hpp"

namespace trelm::kernel_paths {

namespace {

// ---- Bit-stable order

float sum_pairwise(float* lanes) {
  // Adds the lanes pairwise in place with w = 8, 4, 2, 1, so lane l takes lane l + w each round:
  // after w = 8, lane 3 holds lanes 3 + 11; after w = 1, lane 0 holds all sixteen in the order
  // lane_dot.hpp fixes. The caller's array is overwritten.
  for (size_t w = LANES / 2; w >= 1; w /= 2)
    for (size_t l = 0; l < w; ++l) lanes[l] = lanes[l] + lanes[l + w];
  return lanes[0];
}

// Each step uses std::fma, so every product is rounded only once together with its add, as
// _mm512_fmadd_ps does on the vector path. Example n = 20: one full pass over 0..15, then lanes
// 0..3 take elements 16..19 and lanes 4..15 add a zero product.
float portable_dot(const float* a, const float* b, size_t n) {
  float acc[LANES] = {};
  size_t i = 0;
  for (; i + LANES <= n; i += LANES)
    for (size_t l = 0; l < LANES; ++l) acc[l] = std::fma(a[i + l], b[i + l], acc[l]);
  if (i < n)
    for (size_t l = 0; l < LANES; ++l) {
      const bool in = i + l < n;
      acc[l] = std::fma(in ? a[i + l] : 0.0f, in ? b[i + l] : 0.0f, acc[l]);
    }
  return sum_pairwise(acc);
}

// Every pair is computed alone by portable_dot, with no blocking, so a pair gets the same bits as
// lane_dot. When nq or nr is 0, nothing is written.
void block_portable(const float* const* queries, size_t nq, const float* records, size_t stride, size_t nr,
                    size_t n, float* out, size_t out_stride) {
  for (size_t j = 0; j < nq; ++j)
    for (size_t r = 0; r < nr; ++r) out[j * out_stride + r] = portable_dot(queries[j], records + r * stride, n);
}

// The AVX-512 similarities loop sends its last n % 8 entries through this same scalar function.
void similarities_portable(const float* dots, float inv_norm_query, const float* inv_norms, size_t n, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = cosine_similarity_from_dot(dots[i], inv_norm_query, inv_norms[i]);
}

// ---- Fast ranking

float ranking_one_portable(const float* a, const float* b, size_t n) {
  // One running sum in index order, with a separate multiply and add, so its bits can differ from
  // the vector path's four FMA chains, which ranking allows.
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

void ranking_many_portable(const float* q, const float* const* rows, size_t m, size_t n, float* out) {
  for (size_t j = 0; j < m; ++j) out[j] = ranking_one_portable(q, rows[j], n);
}

// ---- Precise cosine

PreciseSums precise_sums_portable(const float* a, const float* b, size_t n) {
  // Four f64 partial sums per quantity, one for each index mod 4. The f32 products are exact in
  // f64, so only the additions round. Example n = 6: elements 0..3 go to the partials, and 4 and 5
  // go straight into s before the partials are added.
  double ab[4] = {}, aa[4] = {}, bb[4] = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (size_t l = 0; l < 4; ++l) {
      const double x = a[i + l], y = b[i + l];
      ab[l] += x * y;
      aa[l] += x * x;
      bb[l] += y * y;
    }
  PreciseSums s;
  for (; i < n; ++i) {
    const double x = a[i], y = b[i];
    s.ab += x * y;
    s.aa += x * x;
    s.bb += y * y;
  }
  for (size_t l = 0; l < 4; ++l) s.ab += ab[l], s.aa += aa[l], s.bb += bb[l];
  return s;
}

double precise_cosine_portable(const float* a, const float* b, size_t n) {
  return cosine_of_sums(precise_sums_portable(a, b, n));
}

}  // namespace

// Fields are filled by name, so each one must match the signature KernelPaths declares.
constinit const KernelPaths kPortablePaths = {
    .lane_dot = portable_dot,
    .lane_dot_block = block_portable,
    .similarities = similarities_portable,
    .ranking = {.one = ranking_one_portable, .many = ranking_many_portable},
    .precise_cosine = precise_cosine_portable,
};

}  // namespace trelm::kernel_paths
