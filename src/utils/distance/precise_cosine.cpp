/*
 * Computes the cosine similarity of two f32 vectors from three sums kept in f64: a·b, a·a and b·b.
 * The first call to precise_cosine runs choose through a function-local static, which asks the CPU
 * once for AVX-512 F and VL and keeps either sums_avx512 or sums_plain. Later calls reuse that
 * pointer. The two routines add in different orders, so their last bits can differ between CPUs.
 */
#include "utils/distance/precise_cosine.hpp"

#include <immintrin.h>

#include <cmath>

namespace trelm {

namespace {

struct Sums {
  double ab = 0, aa = 0, bb = 0;
};

Sums sums_plain(const float* a, const float* b, size_t n) {
  double ab[4] = {}, aa[4] = {}, bb[4] = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (size_t l = 0; l < 4; ++l) {
      const double x = a[i + l], y = b[i + l];
      ab[l] += x * y;
      aa[l] += x * x;
      bb[l] += y * y;
    }
  Sums s;
  for (; i < n; ++i) {
    const double x = a[i], y = b[i];
    s.ab += x * y;
    s.aa += x * x;
    s.bb += y * y;
  }
  for (size_t l = 0; l < 4; ++l) s.ab += ab[l], s.aa += aa[l], s.bb += bb[l];
  return s;
}

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512vl"))) Sums sums_avx512(const float* a, const float* b, size_t n) {
  __m512d ab = _mm512_setzero_pd(), aa = _mm512_setzero_pd(), bb = _mm512_setzero_pd();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d x = _mm512_cvtps_pd(_mm256_loadu_ps(a + i));
    const __m512d y = _mm512_cvtps_pd(_mm256_loadu_ps(b + i));
    ab = _mm512_fmadd_pd(x, y, ab);
    aa = _mm512_fmadd_pd(x, x, aa);
    bb = _mm512_fmadd_pd(y, y, bb);
  }
  if (i < n) {
    // n - i is 1..7 here. Example: 3 left gives mask 0b111, and the masked-off lanes load zeros,
    // which add nothing to the sums.
    const __mmask8 k = static_cast<__mmask8>((1u << (n - i)) - 1);
    const __m512d x = _mm512_cvtps_pd(_mm256_maskz_loadu_ps(k, a + i));
    const __m512d y = _mm512_cvtps_pd(_mm256_maskz_loadu_ps(k, b + i));
    ab = _mm512_fmadd_pd(x, y, ab);
    aa = _mm512_fmadd_pd(x, x, aa);
    bb = _mm512_fmadd_pd(y, y, bb);
  }
  return {_mm512_reduce_add_pd(ab), _mm512_reduce_add_pd(aa), _mm512_reduce_add_pd(bb)};
}
#pragma GCC diagnostic pop
#endif

using SumsFn = Sums (*)(const float*, const float*, size_t);

SumsFn choose() {
#if defined(__x86_64__)
  // Fills the data that __builtin_cpu_supports reads, so the query still works if it runs before
  // static constructors.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return sums_avx512;
#endif
  return sums_plain;
}

}  // namespace

double precise_cosine(const float* a, const float* b, size_t n) {
  static const SumsFn sums = choose();
  const Sums s = sums(a, b, n);
  // The negated test also catches NaN sums, so a zero or NaN norm gives 0 instead of a division by
  // zero.
  if (!(s.aa > 0) || !(s.bb > 0)) return 0.0;
  return s.ab / (std::sqrt(s.aa) * std::sqrt(s.bb));
}

}  // namespace trelm
