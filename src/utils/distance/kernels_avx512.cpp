// The AVX-512 path of every kernel: x86-64 only, and called only once the dispatcher has found
// AVX-512 F and VL on this CPU.
#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "utils/distance/kernel_paths.hpp"

// GCC 12's AVX-512 headers fill unused lanes from deliberately undefined registers, which its own
// uninitialised-value warnings then report at every use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Compiled for AVX-512 whatever the build's own target.
#define TRELM_AVX512 __attribute__((target("avx512f,avx512vl")))

namespace trelm::kernel_paths {

namespace {

// ---- Bit-stable order

// Accumulators of Q queries x R records, Q * R = 16, summed together: lane 4b + t of the result is
// the sum of accumulator 4t + b, each following the pairwise order of distance.hpp.
TRELM_AVX512 inline void sum_lanes(const __m512 (&acc)[16], float* sums) {
  __m512 s8[8], s4[4], s2[2];
  for (int i = 0; i < 8; ++i)  // accumulator 2i in blocks 0-1, 2i+1 in blocks 2-3
    s8[i] = _mm512_add_ps(_mm512_shuffle_f32x4(acc[2 * i], acc[2 * i + 1], 0x44),
                          _mm512_shuffle_f32x4(acc[2 * i], acc[2 * i + 1], 0xEE));
  for (int i = 0; i < 4; ++i)  // block b: accumulator 4i + b
    s4[i] = _mm512_add_ps(_mm512_shuffle_f32x4(s8[2 * i], s8[2 * i + 1], 0x88),
                          _mm512_shuffle_f32x4(s8[2 * i], s8[2 * i + 1], 0xDD));
  for (int i = 0; i < 2; ++i) {  // block b: accumulators 8i + b and 8i + 4 + b, two lanes each
    const __m512d a = _mm512_castps_pd(s4[2 * i]), b = _mm512_castps_pd(s4[2 * i + 1]);
    s2[i] = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(a, b)), _mm512_castpd_ps(_mm512_unpackhi_pd(a, b)));
  }
  const __m512 s1 = _mm512_add_ps(_mm512_shuffle_ps(s2[0], s2[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                  _mm512_shuffle_ps(s2[0], s2[1], _MM_SHUFFLE(3, 1, 3, 1)));
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, s1);
  for (int k = 0; k < 16; ++k) sums[k] = lanes[4 * (k % 4) + k / 4];
}

// sums[j * R + t] = dot of q[j] and r[t].
template <int Q, int R>
TRELM_AVX512 inline void micro(const float* const* q, const float* const* r, size_t n, float* sums) {
  static_assert(Q * R == 16);
  __m512 acc[16];
  for (auto& a : acc) a = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + LANES <= n; i += LANES) {
    __m512 rv[R];
    for (int t = 0; t < R; ++t) {
      rv[t] = _mm512_loadu_ps(r[t] + i);
      asm("" : "+v"(rv[t]));  // keep each record's values in a register for all Q queries
    }
    for (int j = 0; j < Q; ++j) {
      __m512 qv = _mm512_loadu_ps(q[j] + i);
      asm("" : "+v"(qv));  // one load per query too, not one per pair
      for (int t = 0; t < R; ++t) acc[j * R + t] = _mm512_fmadd_ps(qv, rv[t], acc[j * R + t]);
    }
  }
  if (i < n) {
    const __mmask16 tail = static_cast<__mmask16>((1u << (n - i)) - 1);
    __m512 rv[R];
    for (int t = 0; t < R; ++t) rv[t] = _mm512_maskz_loadu_ps(tail, r[t] + i);
    for (int j = 0; j < Q; ++j) {
      const __m512 qv = _mm512_maskz_loadu_ps(tail, q[j] + i);
      for (int t = 0; t < R; ++t) acc[j * R + t] = _mm512_fmadd_ps(qv, rv[t], acc[j * R + t]);
    }
  }
  sum_lanes(acc, sums);
}

// Walks the records R at a time; a short last group and missing queries repeat a real row, and
// their sums are dropped.
template <int Q, int R>
TRELM_AVX512 void walk(const float* const* queries, size_t nq, const float* records, size_t stride, size_t nr,
                       size_t n, float* out, size_t out_stride) {
  const float* q[Q];
  for (int j = 0; j < Q; ++j) q[j] = queries[std::min<size_t>(j, nq - 1)];
  float sums[16];
  for (size_t r0 = 0; r0 < nr; r0 += R) {
    const float* r[R];
    for (int t = 0; t < R; ++t) r[t] = records + std::min<size_t>(r0 + t, nr - 1) * stride;
    micro<Q, R>(q, r, n, sums);
    const size_t rows = std::min<size_t>(R, nr - r0);
    for (size_t j = 0; j < nq; ++j)
      for (size_t t = 0; t < rows; ++t) out[j * out_stride + r0 + t] = sums[j * R + t];
  }
}

// The lanes of one accumulator summed in registers, in the same pairwise order as sum_lanes.
TRELM_AVX512 inline float sum_one(__m512 acc) {
  const __m256 s8 = _mm256_add_ps(_mm512_castps512_ps256(acc),
                                  _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1)));
  const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  return _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
}

TRELM_AVX512 inline float one_dot_avx512(const float* a, const float* b, size_t n) {
  __m512 acc = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + LANES <= n; i += LANES) acc = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc);
  if (i < n) {
    const __mmask16 tail = static_cast<__mmask16>((1u << (n - i)) - 1);
    acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, a + i), _mm512_maskz_loadu_ps(tail, b + i), acc);
  }
  return sum_one(acc);
}

// One query against consecutive records, each read front to back: one stream at a time is what the
// hardware prefetchers follow best.
TRELM_AVX512 void rows_avx512(const float* q, const float* records, size_t stride, size_t nr, size_t n,
                              float* out) {
  for (size_t r = 0; r < nr; ++r) out[r] = one_dot_avx512(q, records + r * stride, n);
}

TRELM_AVX512 void similarities_avx512(const float* dots, float inv_norm_query, const float* inv_norms, size_t n,
                                      float* out) {
  const __m512d one = _mm512_set1_pd(1.0), two = _mm512_set1_pd(2.0), zero = _mm512_setzero_pd();
  const __m512d inf = _mm512_set1_pd(std::numeric_limits<double>::infinity());
  const __m512d inv_q = _mm512_set1_pd(inv_norm_query);
  const bool query_zero = inv_norm_query == std::numeric_limits<float>::infinity();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d dot = _mm512_cvtps_pd(_mm256_loadu_ps(dots + i));
    const __m512d inv_r = _mm512_cvtps_pd(_mm256_loadu_ps(inv_norms + i));
    const __m512d d = _mm512_sub_pd(one, _mm512_mul_pd(_mm512_mul_pd(dot, inv_q), inv_r));
    __m512d kept = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(d, two, _CMP_LT_OQ), two, d);
    kept = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(d, zero, _CMP_GT_OQ), kept);
    const __mmask8 both_zero = query_zero ? _mm512_cmp_pd_mask(inv_r, inf, _CMP_EQ_OQ) : 0;
    const __m512d orthogonal = _mm512_mask_blend_pd(both_zero, one, zero);
    const __m512d dist = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(dot, zero, _CMP_EQ_OQ), kept, orthogonal);
    const __m256 half_dist = _mm256_mul_ps(_mm512_cvtpd_ps(dist), _mm256_set1_ps(0.5f));
    _mm256_storeu_ps(out + i, _mm256_sub_ps(_mm256_set1_ps(1.0f), half_dist));
  }
  for (; i < n; ++i) out[i] = cosine_similarity_from_dot(dots[i], inv_norm_query, inv_norms[i]);
}

TRELM_AVX512 void block_avx512(const float* const* queries, size_t nq, const float* records, size_t stride, size_t nr,
                               size_t n, float* out, size_t out_stride) {
  if (nq == 0 || nr == 0) return;
  if (nq == 1)
    rows_avx512(queries[0], records, stride, nr, n, out);
  else if (nq == 2)
    walk<2, 8>(queries, nq, records, stride, nr, n, out, out_stride);
  else
    walk<4, 4>(queries, nq, records, stride, nr, n, out, out_stride);
}

// ---- Fast ranking

// The lines a caller fetched before the batch; the rest of each row is fetched while the row
// before it is summed.
constexpr size_t kHeadFloats = RANKING_HEAD_LINES * 16;

TRELM_AVX512 inline float ranking_sum(__m512 s) {
  s = _mm512_add_ps(s, _mm512_shuffle_f32x4(s, s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm512_add_ps(s, _mm512_shuffle_f32x4(s, s, _MM_SHUFFLE(2, 3, 0, 1)));
  __m128 x = _mm512_castps512_ps128(s);
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_shuffle_ps(x, x, 1));
  return _mm_cvtss_f32(x);
}

// Four chains of fused multiply-adds, to hide their latency.
TRELM_AVX512 inline float ranking_one_avx512(const float* a, const float* b, size_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
  size_t i = 0;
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
  return ranking_sum(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
}

TRELM_AVX512 void ranking_many_avx512(const float* q, const float* const* rows, size_t m, size_t n, float* out) {
  for (size_t j = 0; j < m; ++j) {
    if (j + 1 < m)
      for (size_t i = kHeadFloats; i < n; i += 16) _mm_prefetch(reinterpret_cast<const char*>(rows[j + 1] + i), _MM_HINT_T0);
    out[j] = ranking_one_avx512(q, rows[j], n);
  }
}

// ---- Precise cosine

TRELM_AVX512 PreciseSums precise_sums_avx512(const float* a, const float* b, size_t n) {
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
    const __mmask8 k = static_cast<__mmask8>((1u << (n - i)) - 1);
    const __m512d x = _mm512_cvtps_pd(_mm256_maskz_loadu_ps(k, a + i));
    const __m512d y = _mm512_cvtps_pd(_mm256_maskz_loadu_ps(k, b + i));
    ab = _mm512_fmadd_pd(x, y, ab);
    aa = _mm512_fmadd_pd(x, x, aa);
    bb = _mm512_fmadd_pd(y, y, bb);
  }
  return {_mm512_reduce_add_pd(ab), _mm512_reduce_add_pd(aa), _mm512_reduce_add_pd(bb)};
}

TRELM_AVX512 double precise_cosine_avx512(const float* a, const float* b, size_t n) {
  return cosine_of_sums(precise_sums_avx512(a, b, n));
}

}  // namespace

constinit const KernelPaths kAvx512Paths = {
    .lane_dot = one_dot_avx512,
    .lane_dot_block = block_avx512,
    .similarities = similarities_avx512,
    .ranking = {.one = ranking_one_avx512, .many = ranking_many_avx512},
    .precise_cosine = precise_cosine_avx512,
};

}  // namespace trelm::kernel_paths

#endif  // __x86_64__
