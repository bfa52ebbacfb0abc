#include "index/ivf/ivf_l2.hpp"

#include <bit>
#include <random>
#include <vector>

#if defined(__AVX512F__) && defined(__BMI2__)
#include <immintrin.h>
#define TRELM_IVF_L2_AVX512 1
#endif

#include "utils/distance/distance.hpp"

namespace trelm {

namespace {

void one_at_a_time(const float* row, const float* const* centroids, uint64_t count, uint64_t dim, float* out) {
  const DenseKernel l2 = distance_kernels().l2sq;
  for (uint64_t k = 0; k < count; ++k) {
    double d;
    l2(row, centroids[k], dim, &d);
    out[k] = static_cast<float>(d);
  }
}

#if TRELM_IVF_L2_AVX512
// GCC 12 reports the intentionally undefined pass-through operand inside its AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

constexpr uint64_t kBatch = 8;

// One kernel call per centroid waits on its own chain of fused multiply-adds; several centroids at
// once overlap their chains. Each chain repeats the library's AVX-512 kernel operation for
// operation (16 lanes, the tail masked, subtract, fused multiply-add, the same folding of the
// lanes), so every result is that kernel's to the bit. It stands in only where the library chose
// that kernel, which a probe confirms before first use.
float fold16(__m512 a) {
  const __m512 x = _mm512_add_ps(a, _mm512_shuffle_f32x4(a, a, _MM_SHUFFLE(0, 0, 3, 2)));
  __m128 r = _mm512_castps512_ps128(_mm512_add_ps(x, _mm512_shuffle_f32x4(x, x, _MM_SHUFFLE(0, 0, 0, 1))));
  r = _mm_hadd_ps(r, r);
  return _mm_cvtss_f32(_mm_hadd_ps(r, r));
}

void batch(const float* row, const float* const* c, uint64_t n, float* out) {
  __m512 acc[kBatch];
  for (uint64_t k = 0; k < kBatch; ++k) acc[k] = _mm512_setzero_ps();
  for (uint64_t j = 0;;) {
    const uint64_t left = n - j;
    if (left < 16) {
      const __mmask16 m = static_cast<__mmask16>(_bzhi_u32(0xFFFFFFFFu, static_cast<unsigned>(left)));
      const __m512 a = _mm512_maskz_loadu_ps(m, row + j);
      for (uint64_t k = 0; k < kBatch; ++k) {
        const __m512 d = _mm512_sub_ps(a, _mm512_maskz_loadu_ps(m, c[k] + j));
        acc[k] = _mm512_fmadd_ps(d, d, acc[k]);
      }
      break;
    }
    const __m512 a = _mm512_loadu_ps(row + j);
    for (uint64_t k = 0; k < kBatch; ++k) {
      const __m512 d = _mm512_sub_ps(a, _mm512_loadu_ps(c[k] + j));
      acc[k] = _mm512_fmadd_ps(d, d, acc[k]);
    }
    j += 16;
    if (j == n) break;
  }
  for (uint64_t k = 0; k < kBatch; ++k) out[k] = fold16(acc[k]);
}

#pragma GCC diagnostic pop

// Whether batch() gives what the kernel in service gives, on lengths around every edge of the
// 16-lane loop.
bool batch_matches() {
  std::mt19937 rng(12345);
  std::normal_distribution<float> g;
  for (uint64_t n : {0, 1, 5, 15, 16, 17, 31, 32, 33, 100, 128, 1000, 1536}) {
    std::vector<float> row(n), cs(kBatch * n);
    for (auto& x : row) x = g(rng) * 3.0f;
    for (auto& x : cs) x = g(rng);
    const float* ptrs[kBatch];
    for (uint64_t k = 0; k < kBatch; ++k) ptrs[k] = cs.data() + k * n;
    float got[kBatch], want[kBatch];
    batch(row.data(), ptrs, n, got);
    one_at_a_time(row.data(), ptrs, kBatch, n, want);
    for (uint64_t k = 0; k < kBatch; ++k)
      if (std::bit_cast<uint32_t>(got[k]) != std::bit_cast<uint32_t>(want[k])) return false;
  }
  return true;
}
#endif

}  // namespace

void squared_l2_to(const float* row, const float* const* centroids, uint64_t count, uint64_t dim, float* out) {
  uint64_t k = 0;
#if TRELM_IVF_L2_AVX512
  static const bool batched = batch_matches();
  if (batched)
    for (; k + kBatch <= count; k += kBatch) batch(row, centroids + k, dim, out + k);
#endif
  one_at_a_time(row, centroids + k, count - k, dim, out + k);
}

}  // namespace trelm
