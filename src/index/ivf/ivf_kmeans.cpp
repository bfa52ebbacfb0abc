#include "index/ivf/ivf_kmeans.hpp"

#include <tbb/blocked_range.h>
#if defined(__AVX512F__) && defined(__BMI2__)
#include <immintrin.h>
#endif
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <string>
#include <limits>

#include "core/console.hpp"
#include "index/hnsw/pool_order.hpp"
#include "utils/distance/distance.hpp"

namespace trelm {

namespace {

// Components per task of the sums: each task adds its own columns of every row, in row order, so
// the split changes nothing in the result.
constexpr uint64_t kSumColumns = 64;

std::string diff_text(float diff) {
  if (std::isnan(diff)) return "NaN";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(diff));
  return buf;
}

void assign_rows(const float* rows, uint64_t n, uint64_t dim, const std::vector<float>& centroids, uint64_t nlist,
                 std::vector<uint32_t>& assignment) {
  int started = 0, finished = 0;
  hnsw::pool_publish(&started);
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 16), [&](const tbb::blocked_range<uint64_t>& r) {
    hnsw::pool_observe(&started);
    for (uint64_t i = r.begin(); i != r.end(); ++i)
      assignment[i] = static_cast<uint32_t>(nearest_centroid_l2(rows + i * dim, centroids.data(), nlist, dim));
    hnsw::pool_publish(&finished);
  });
  hnsw::pool_observe(&finished);
}

// sums[c] = the rows assigned to c added in row order (f32); counts[c] = how many.
void sum_clusters(const float* rows, uint64_t n, uint64_t dim, const std::vector<uint32_t>& assignment,
                  std::vector<float>& sums, std::vector<uint64_t>& counts) {
  std::fill(sums.begin(), sums.end(), 0.0f);
  std::fill(counts.begin(), counts.end(), 0);
  for (uint64_t i = 0; i < n; ++i) ++counts[assignment[i]];
  const uint64_t blocks = (dim + kSumColumns - 1) / kSumColumns;
  int started = 0, finished = 0;
  hnsw::pool_publish(&started);
  tbb::parallel_for(uint64_t{0}, blocks, [&](uint64_t b) {
    hnsw::pool_observe(&started);
    const uint64_t j0 = b * kSumColumns, width = std::min(kSumColumns, dim - j0);
    for (uint64_t i = 0; i < n; ++i) {
      float* s = sums.data() + assignment[i] * dim + j0;
      const float* x = rows + i * dim + j0;
      for (uint64_t j = 0; j < width; ++j) s[j] += x[j];
    }
    hnsw::pool_publish(&finished);
  });
  hnsw::pool_observe(&finished);
}

}  // namespace

#if defined(__AVX512F__) && defined(__BMI2__)
// GCC 12 reports the intentionally undefined pass-through operand inside its AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace {

constexpr int kBatch = 8;

// The assignment is most of a training's time, and one kernel call per centroid waits on its own
// chain of fused multiply-adds. Several centroids at once overlap their chains. Each chain repeats the
// library's AVX-512 kernel operation for operation (16 lanes, the tail masked, subtract, fused
// multiply-add, the same folding of the lanes), so every distance is that kernel's to the bit; it
// is used only where the library chose that kernel, which a probe at start-up confirms.
float fold16(__m512 a) {
  const __m512 x = _mm512_add_ps(a, _mm512_shuffle_f32x4(a, a, _MM_SHUFFLE(0, 0, 3, 2)));
  __m128 r = _mm512_castps512_ps128(_mm512_add_ps(x, _mm512_shuffle_f32x4(x, x, _MM_SHUFFLE(0, 0, 0, 1))));
  r = _mm_hadd_ps(r, r);
  return _mm_cvtss_f32(_mm_hadd_ps(r, r));
}

template <int K>
void l2_batch(const float* row, const float* c, uint64_t stride, uint64_t n, float* out) {
  __m512 acc[K];
  for (int k = 0; k < K; ++k) acc[k] = _mm512_setzero_ps();
  uint64_t j = 0;
  for (;;) {
    const uint64_t left = n - j;
    if (left < 16) {
      const __mmask16 m = static_cast<__mmask16>(_bzhi_u32(0xFFFFFFFFu, static_cast<unsigned>(left)));
      const __m512 a = _mm512_maskz_loadu_ps(m, row + j);
      for (int k = 0; k < K; ++k) {
        const __m512 d = _mm512_sub_ps(a, _mm512_maskz_loadu_ps(m, c + k * stride + j));
        acc[k] = _mm512_fmadd_ps(d, d, acc[k]);
      }
      break;
    }
    const __m512 a = _mm512_loadu_ps(row + j);
    for (int k = 0; k < K; ++k) {
      const __m512 d = _mm512_sub_ps(a, _mm512_loadu_ps(c + k * stride + j));
      acc[k] = _mm512_fmadd_ps(d, d, acc[k]);
    }
    j += 16;
    if (j == n) break;
  }
  for (int k = 0; k < K; ++k) out[k] = fold16(acc[k]);
}

// Whether l2_batch gives exactly what the kernel in service gives, on lengths around every edge of
// the 16-lane loop.
bool batch_matches() {
  const DenseKernel l2 = distance_kernels().l2sq;
  std::mt19937 rng(12345);
  std::normal_distribution<float> g;
  for (uint64_t n : {0, 1, 5, 15, 16, 17, 31, 32, 33, 100, 128, 1000, 1536}) {
    std::vector<float> row(n), cs(kBatch * n);
    for (auto& x : row) x = g(rng) * 3.0f;
    for (auto& x : cs) x = g(rng);
    float got[kBatch];
    l2_batch<kBatch>(row.data(), cs.data(), n, n, got);
    for (uint64_t k = 0; k < kBatch; ++k) {
      double d;
      l2(row.data(), cs.data() + k * n, n, &d);
      if (std::bit_cast<uint32_t>(static_cast<float>(d)) != std::bit_cast<uint32_t>(got[k])) return false;
    }
  }
  return true;
}

}  // namespace
#pragma GCC diagnostic pop
#endif

uint64_t nearest_centroid_l2(const float* row, const float* centroids, uint64_t count, uint64_t dim) {
  float best = std::numeric_limits<float>::max();
  uint64_t best_index = 0;
  const auto consider = [&](uint64_t c, float d) {
    if (d < best) {
      best = d;
      best_index = c;
    }
  };
  uint64_t c = 0;
#if defined(__AVX512F__) && defined(__BMI2__)
  static const bool batched = batch_matches();
  if (batched) {
    float d[kBatch];
    for (; c + kBatch <= count; c += kBatch) {
      l2_batch<kBatch>(row, centroids + c * dim, dim, dim, d);
      for (uint64_t k = 0; k < kBatch; ++k) consider(c + k, d[k]);
    }
  }
#endif
  const DenseKernel l2 = distance_kernels().l2sq;
  for (; c < count; ++c) {
    double d;
    l2(row, centroids + c * dim, dim, &d);
    consider(c, static_cast<float>(d));
  }
  return best_index;
}

std::vector<float> ivf_kmeans(const float* rows, uint64_t n, uint64_t dim, const KmeansParams& params,
                              std::mt19937_64& rng) {
  const uint64_t nlist = params.nlist;
  print_line("IVF: Training " + std::to_string(nlist) + " centroids on " + std::to_string(n) + " vectors...");
  std::uniform_int_distribution<uint64_t> pick(0, n - 1);
  std::vector<float> centroids(nlist * dim);
  for (uint64_t c = 0; c < nlist; ++c) std::memcpy(&centroids[c * dim], rows + pick(rng) * dim, dim * sizeof(float));

  std::vector<uint32_t> assignment(n);
  std::vector<float> sums(nlist * dim);
  std::vector<uint64_t> counts(nlist);
  const DenseKernel l2 = distance_kernels().l2sq;
  for (uint64_t t = 1; t <= params.max_iterations; ++t) {
    assign_rows(rows, n, dim, centroids, nlist, assignment);
    sum_clusters(rows, n, dim, assignment, sums, counts);
    float diff = 0.0f;
    for (uint64_t c = 0; c < nlist; ++c) {
      float* mean = &sums[c * dim];
      if (counts[c] > 0) {
        const float inv = 1.0f / static_cast<float>(counts[c]);
        for (uint64_t j = 0; j < dim; ++j) mean[j] *= inv;
      } else {
        std::memcpy(mean, rows + pick(rng) * dim, dim * sizeof(float));
      }
      double moved;
      l2(&centroids[c * dim], mean, dim, &moved);
      diff += static_cast<float>(moved);
    }
    centroids.swap(sums);
    print_line("  -> Iteration " + std::to_string(t) + ": diff = " + diff_text(diff));
    if (diff < params.tolerance) {
      print_line("  -> Converged.");
      break;
    }
  }
  return centroids;
}

}  // namespace trelm
