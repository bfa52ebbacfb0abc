#include "utils/quantization/spherical_kmeans.hpp"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/pool_order.hpp"
#include "core/zero_norm.hpp"

namespace trelm {

namespace {

constexpr float MOVE_EPS = 1e-6f;
constexpr uint64_t SEED_BLOCK = 64;  // points whose distances are computed side by side

// A float in [0, 1) from the top 24 of 32 random bits.
float unit_float(std::mt19937_64& rng) {
  const uint32_t bits = static_cast<uint32_t>(rng() >> 32);
  return static_cast<float>(bits >> 8) * 0x1p-24f;
}

uint64_t uniform_index(std::mt19937_64& rng, uint64_t n) {
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
}

// One machine register of floats, through GCC's vector extension: lane-wise IEEE operations, so
// every lane computes exactly what scalar code would.
#if defined(__AVX512F__)
constexpr int W = 16;
#elif defined(__AVX__)
constexpr int W = 8;
#else
constexpr int W = 4;
#endif
using vf = float __attribute__((vector_size(W * 4)));
using vi = int32_t __attribute__((vector_size(W * 4)));
inline vf load(const float* p) {
  vf v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(float* p, vf v) { std::memcpy(p, &v, sizeof v); }
inline vf splat(float f) {
  vf v;
  for (int q = 0; q < W; ++q) v[q] = f;
  return v;
}

}  // namespace

float norm_f32(const float* x, uint64_t n) {
  float s = -0.0f;
  for (uint64_t i = 0; i < n; ++i) s += x[i] * x[i];
  return std::sqrt(s);
}

CentroidSet::CentroidSet(const float* rows, uint64_t count, uint64_t d_sub)
    : count_(std::min(count, PQ_CENTROIDS)), d_sub_(d_sub), transposed_(d_sub * PQ_CENTROIDS, 0.0f),
      norms_(PQ_CENTROIDS, 0.0f) {
  for (uint64_t j = 0; j < count_; ++j) {
    const float* c = rows + j * d_sub;
    for (uint64_t t = 0; t < d_sub; ++t) transposed_[t * PQ_CENTROIDS + j] = c[t];
    norms_[j] = norm_f32(c, d_sub);
  }
}

void CentroidSet::dots(const float* x, float* acc) const {
  // 64 centroids per pass: independent chains keep the adders busy, and each lane still adds its
  // products in component order.
  constexpr int R = 64 / W;
  const float* tr = transposed_.data();
  for (uint64_t jb = 0; jb < PQ_CENTROIDS; jb += 64) {
    vf a[R];
    for (int r = 0; r < R; ++r) a[r] = splat(-0.0f);
    for (uint64_t t = 0; t < d_sub_; ++t) {
      const float xt = x[t];
      const float* row = tr + t * PQ_CENTROIDS + jb;
      for (int r = 0; r < R; ++r) a[r] += load(row + r * W) * xt;
    }
    for (int r = 0; r < R; ++r) store(acc + jb + r * W, a[r]);
  }
}

uint64_t CentroidSet::nearest(const float* x) const {
  const float nx = norm_f32(x, d_sub_);
  if (!(nx >= ZERO_NORM) || count_ == 0) return 0;  // a NaN norm counts as a zero point
  alignas(64) float s[PQ_CENTROIDS];
  dots(x, s);
  constexpr float NEG_INF = -std::numeric_limits<float>::infinity();
  const vf eps = splat(ZERO_NORM), minus_one = splat(-1.0f), neg_inf = splat(NEG_INF);
  // Each lane runs the rule "a later centroid wins on >=" over its own slots, in slot order; the
  // lanes' winners are merged by the same rule below.
  vf best = neg_inf;
  vi best_at = {}, at;
  for (int q = 0; q < W; ++q) at[q] = q;
  const int32_t limit = static_cast<int32_t>(count_);
  for (uint64_t j = 0; j < count_; j += W, at += W) {
    const vf nc = load(norms_.data() + j);
    vf v = load(s + j) / (nc * nx);
    v = nc < eps ? minus_one : v;
    v = v == v ? v : neg_inf;                     // NaN ranks below every number
    const vi take = (v >= best) & (at < limit);  // slots past the last centroid never win
    best = take ? v : best;
    best_at = take ? at : best_at;
  }
  float m = best[0];
  int32_t m_at = best_at[0];
  for (int q = 1; q < W; ++q)
    if (best[q] > m || (best[q] == m && best_at[q] > m_at)) {
      m = best[q];
      m_at = best_at[q];
    }
  return static_cast<uint64_t>(m_at);
}

void CentroidSet::negated_similarities(const float* q, float* out) const {
  const float nq = norm_f32(q, d_sub_);
  if (!(nq >= ZERO_NORM)) {
    // Also a NaN norm: such a query part cannot rank anything, so it adds nothing.
    std::fill(out, out + PQ_CENTROIDS, 0.0f);
    return;
  }
  dots(q, out);
  for (uint64_t j = 0; j < PQ_CENTROIDS; ++j) out[j] = -out[j] / nq;
  for (uint64_t j = count_; j < PQ_CENTROIDS; ++j) out[j] = 0.0f;
}

std::vector<float> kmeans_plus_plus_init(const float* points, uint64_t n, uint64_t d_sub, std::mt19937_64& rng) {
  std::vector<float> centroids;
  centroids.reserve(PQ_CENTROIDS * d_sub);
  if (n == 0) return centroids;
  auto add = [&](uint64_t l) { centroids.insert(centroids.end(), points + l * d_sub, points + (l + 1) * d_sub); };

  // Points transposed (component-major, padded to whole blocks) so that the distances of a block
  // of points to a new centroid are computed lane by lane.
  const uint64_t padded = (n + SEED_BLOCK - 1) / SEED_BLOCK * SEED_BLOCK;
  std::vector<float> tr(d_sub * padded, 0.0f);
  for (uint64_t l = 0; l < n; ++l)
    for (uint64_t t = 0; t < d_sub; ++t) tr[t * padded + l] = points[l * d_sub + t];
  // nearest[l]: min over chosen centroids of the Euclidean distance. Keeping the running minimum
  // gives the same value as taking it over all centroids at every step, since min is exact.
  std::vector<float> nearest(padded, std::numeric_limits<float>::infinity());
  std::vector<float> weight(n);
  auto take_distances = [&](const float* c) {
    for (uint64_t b = 0; b < padded; b += SEED_BLOCK) {
      float acc[SEED_BLOCK];
      for (uint64_t q = 0; q < SEED_BLOCK; ++q) acc[q] = 0.0f;
      for (uint64_t t = 0; t < d_sub; ++t) {
        const float ct = c[t];
        const float* row = tr.data() + t * padded + b;
        for (uint64_t q = 0; q < SEED_BLOCK; ++q) {
          const float diff = row[q] - ct;
          acc[q] += diff * diff;
        }
      }
      float* near = nearest.data() + b;
      for (uint64_t q = 0; q < SEED_BLOCK; ++q) {
        const float dist = std::sqrt(acc[q]);
        near[q] = dist < near[q] ? dist : near[q];
      }
    }
  };

  add(uniform_index(rng, n));
  take_distances(centroids.data());
  bool stale = true;
  float total = 0.0f;
  for (uint64_t step = 0; step + 1 < PQ_CENTROIDS; ++step) {
    if (stale) {
      for (uint64_t l = 0; l < n; ++l) weight[l] = nearest[l] * nearest[l];
      total = 0.0f;
      for (uint64_t l = 0; l < n; ++l) total += weight[l];
      stale = false;
    }
    uint64_t chosen = n;
    if (total <= ZERO_NORM) {  // every point sits on a chosen centroid: no weight to draw by
      chosen = uniform_index(rng, n);
    } else {
      float t = total * unit_float(rng);
      for (uint64_t l = 0; l < n; ++l) {
        t -= weight[l];
        if (t <= 0.0f) {
          chosen = l;
          break;
        }
      }
    }
    if (chosen == n) continue;  // rounding left t above 0: this step adds nothing
    add(chosen);
    take_distances(centroids.data() + centroids.size() - d_sub);
    stale = true;
  }
  return centroids;
}

std::vector<float> train_codebook(const float* points, uint64_t n, uint64_t d_sub, std::mt19937_64& rng) {
  std::vector<float> centroids = kmeans_plus_plus_init(points, n, d_sub, rng);
  if (n == 0) return std::vector<float>(PQ_CENTROIDS * d_sub, 0.0f);
  std::vector<uint32_t> assignment(n);
  std::vector<float> sums(PQ_CENTROIDS * d_sub);
  std::vector<uint64_t> counts(PQ_CENTROIDS);
  std::vector<float> next(PQ_CENTROIDS * d_sub);
  for (uint64_t iter = 0; iter < KMEANS_MAX_ITERATIONS; ++iter) {
    const uint64_t old_count = centroids.size() / d_sub;
    const CentroidSet set(centroids.data(), old_count, d_sub);
    pool_for(tbb::blocked_range<uint64_t>(0, n, 1024), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t l = r.begin(); l < r.end(); ++l)
        assignment[l] = static_cast<uint32_t>(set.nearest(points + l * d_sub));
    });
    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(counts.begin(), counts.end(), 0);
    for (uint64_t l = 0; l < n; ++l) {
      float* s = sums.data() + assignment[l] * d_sub;
      const float* x = points + l * d_sub;
      for (uint64_t t = 0; t < d_sub; ++t) s[t] += x[t];
      ++counts[assignment[l]];
    }
    bool converged = true;
    for (uint64_t idx = 0; idx < PQ_CENTROIDS; ++idx) {
      float* mean = next.data() + idx * d_sub;
      if (counts[idx] == 0) {
        // An empty cluster restarts from a random training point, kept unscaled.
        const uint64_t l = rng() % n;
        std::memcpy(mean, points + l * d_sub, d_sub * sizeof(float));
        converged = false;
        continue;
      }
      const float cnt = static_cast<float>(counts[idx]);
      for (uint64_t t = 0; t < d_sub; ++t) mean[t] = sums[idx * d_sub + t] / cnt;
      const float norm = norm_f32(mean, d_sub);
      if (norm > ZERO_NORM)
        for (uint64_t t = 0; t < d_sub; ++t) mean[t] /= norm;
      // Only clusters that had members reach here, and members are only assigned to existing
      // centroids, so idx < old_count.
      const float* old = centroids.data() + idx * d_sub;
      float moved_sq = 0.0f;
      for (uint64_t t = 0; t < d_sub; ++t) {
        const float diff = old[t] - mean[t];
        moved_sq += diff * diff;
      }
      if (std::sqrt(moved_sq) > MOVE_EPS) converged = false;
    }
    centroids.assign(next.begin(), next.end());
    if (converged) break;
  }
  return centroids;
}

}  // namespace trelm
