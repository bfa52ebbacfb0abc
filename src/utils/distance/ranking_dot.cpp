/*
 * Chooses, on the first call to dot_kernels, the pair of f32 dot-product functions the graph walk
 * ranks by, and keeps it in a function-local static. On x86-64 CPUs with AVX-512 F, both members
 * use dot_avx512; otherwise they are plain scalar loops. many scores one query against a list of
 * row pointers in order. On the AVX-512 path it prefetches the next row's floats past kHeadFloats
 * while the current row is summed. Scores from the two paths differ in their last bits.
 */
#include "utils/distance/ranking_dot.hpp"

#include <immintrin.h>

#include <cstdint>

namespace trelm::hnsw {

namespace {

float dot_plain(const float* a, const float* b, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

void many_plain(const float* q, const float* const* rows, size_t m, size_t n, float* out) {
  for (size_t j = 0; j < m; ++j) out[j] = dot_plain(q, rows[j], n);
}

#if defined(__x86_64__)
// The first 128 lines of every row are fetched by the walk before the batch starts; the lines
// after them (rows over 2048 dimensions) are fetched one row ahead here.
constexpr size_t kHeadFloats = 128 * 16;

// GCC 12's AVX-512 headers fill unused lanes from deliberately undefined registers, which its own
// uninitialised-value warnings then report at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

__attribute__((target("avx512f"))) inline float lane_sum(__m512 s) {
  // Folds the 16 lanes by adding the swapped 256-bit halves, then the swapped 128-bit quarters,
  // then the lanes within the low quarter.
  s = _mm512_add_ps(s, _mm512_shuffle_f32x4(s, s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm512_add_ps(s, _mm512_shuffle_f32x4(s, s, _MM_SHUFFLE(2, 3, 0, 1)));
  __m128 x = _mm512_castps512_ps128(s);
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_shuffle_ps(x, x, 1));
  return _mm_cvtss_f32(x);
}

__attribute__((target("avx512f"))) inline float dot_avx512(const float* a, const float* b, size_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
  size_t i = 0;
  // Each step covers 64 floats over four independent accumulators. Example n = 100: one 64-step,
  // then two 16-steps up to 96, then a masked tail of 4 (mask 0b1111) into s1.
  for (; i + 64 <= n; i += 64) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
    s2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), s2);
    s3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), s3);
  }
  for (; i + 16 <= n; i += 16) s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
  if (i < n) {
    const __mmask16 k = static_cast<__mmask16>((1u << (n - i)) - 1);
    s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(k, a + i), _mm512_maskz_loadu_ps(k, b + i), s1);
  }
  return lane_sum(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
}

// A non-inline entry point, so its address can go in the DotKernels table.
__attribute__((target("avx512f"))) float one_avx512(const float* a, const float* b, size_t n) {
  return dot_avx512(a, b, n);
}

__attribute__((target("avx512f"))) void many_avx512(const float* q, const float* const* rows, size_t m, size_t n,
                                                    float* out) {
  for (size_t j = 0; j < m; ++j) {
    if (j + 1 < m)
      for (size_t i = kHeadFloats; i < n; i += 16) _mm_prefetch(reinterpret_cast<const char*>(rows[j + 1] + i), _MM_HINT_T0);
    out[j] = dot_avx512(q, rows[j], n);
  }
}
#pragma GCC diagnostic pop
#endif

DotKernels choose() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return {one_avx512, many_avx512};
#endif
  return {dot_plain, many_plain};
}

}  // namespace

const DotKernels& dot_kernels() {
  // Initialised on the first call only; C++ makes that initialisation run once even with
  // concurrent callers.
  static const DotKernels k = choose();
  return k;
}

}  // namespace trelm::hnsw
