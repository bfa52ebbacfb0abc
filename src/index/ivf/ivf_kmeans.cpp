#include "index/ivf/ivf_kmeans.hpp"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "core/console.hpp"
#include "core/pool_order.hpp"
#include "index/ivf/ivf_l2.hpp"
#include "utils/distance/distance.hpp"

namespace trelm {

namespace {

// Components per task of the sums: each task adds its own columns of every row, in row order, so
// the split changes nothing in the result.
constexpr uint64_t kSumColumns = 64;

// Every kernel result is taken to lie within this relative distance of the true squared distance:
// far more than the rounding of f32 sums of a few thousand squares can reach, so the bounds below
// never skip a centroid that the exact comparison could choose.
constexpr double kSlack = 1e-3;
// Bounds are stored as f32; shrinking them by this much first keeps them below the true value.
constexpr double kStoreShrink = 1.0 - 1e-6;
// The bounds take 4 bytes per row and centroid; past this many, every distance is computed.
constexpr uint64_t kMaxBounds = uint64_t{1} << 23;

constexpr float kFar = std::numeric_limits<float>::max();

std::string diff_text(float diff) {
  if (std::isnan(diff)) return "NaN";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(diff));
  return buf;
}

// A lower bound of the true distance (not squared) given the computed squared distance; 0 when the
// computed value says nothing (NaN, or overflowed to infinity).
float distance_floor(float d2) {
  if (!(d2 < std::numeric_limits<float>::infinity())) return 0.0f;
  return static_cast<float>(std::sqrt(static_cast<double>(d2) / (1.0 + kSlack)) * kStoreShrink);
}

// An upper bound of the true distance a centroid moved, given the computed squared movement.
double movement_ceiling(float d2) {
  if (!(d2 < std::numeric_limits<float>::infinity())) return std::numeric_limits<double>::infinity();
  return std::sqrt(static_cast<double>(d2) / (1.0 - kSlack));
}

// Whether a centroid at a true distance of at least `floor` must compute to more than `best`.
bool cannot_win(float floor, float best) {
  const double f = floor;
  return f * f * (1.0 - kSlack) > static_cast<double>(best);
}

// The assignment step: every row's nearest centroid by squared Euclidean distance rounded to f32,
// scanned in centroid order where only a strictly smaller distance replaces the best, so ties keep
// the lower index, NaN never wins, and a row with nothing below f32 max goes to 0.
//
// Most rows keep their centroid from one round to the next, and most centroids lie far from a row
// compared to how far they move in a round. So from the second round on, a lower bound of every
// row-centroid distance, kept from the round before and lowered by how far that centroid moved,
// skips each centroid that cannot come out below the row's previous centroid. The skipped ones
// could not have won, so the result is exactly that of computing every distance.
class Assigner {
 public:
  Assigner(const float* rows, uint64_t n, uint64_t dim, uint64_t nlist)
      : rows_(rows), n_(n), dim_(dim), nlist_(nlist), bounded_(n * nlist <= kMaxBounds) {
    if (bounded_) floors_.assign(n * nlist, 0.0f);
  }

  // `moved`: per centroid, an upper bound of the true distance it moved since the previous call.
  void assign(const std::vector<float>& centroids, const std::vector<double>& moved, std::vector<uint32_t>& assignment) {
    std::vector<const float*> all(nlist_);
    for (uint64_t c = 0; c < nlist_; ++c) all[c] = centroids.data() + c * dim_;
    const bool use_bounds = bounded_ && !first_;
    pool_for(tbb::blocked_range<uint64_t>(0, n_, 16), [&](const tbb::blocked_range<uint64_t>& r) {
      Scratch s(nlist_);
      for (uint64_t i = r.begin(); i != r.end(); ++i)
        assignment[i] = use_bounds ? bounded(i, all, moved, assignment[i], s) : full(i, all, s);
    });
    first_ = false;
  }

 private:
  struct Scratch {
    explicit Scratch(uint64_t nlist) : dist(nlist), ptrs(nlist), which(nlist) {}
    std::vector<float> dist;
    std::vector<const float*> ptrs;
    std::vector<uint32_t> which;
  };

  const float* row(uint64_t i) const { return rows_ + i * dim_; }
  float* floors(uint64_t i) { return floors_.data() + i * nlist_; }

  uint32_t full(uint64_t i, const std::vector<const float*>& all, Scratch& s) {
    squared_l2_to(row(i), all.data(), nlist_, dim_, s.dist.data());
    float best = kFar;
    uint32_t best_index = 0;
    for (uint64_t c = 0; c < nlist_; ++c) {
      if (s.dist[c] < best) {
        best = s.dist[c];
        best_index = static_cast<uint32_t>(c);
      }
    }
    if (bounded_) {
      float* f = floors(i);
      for (uint64_t c = 0; c < nlist_; ++c) f[c] = distance_floor(s.dist[c]);
    }
    return best_index;
  }

  uint32_t bounded(uint64_t i, const std::vector<const float*>& all, const std::vector<double>& moved,
                   uint32_t previous, Scratch& s) {
    float* f = floors(i);
    for (uint64_t c = 0; c < nlist_; ++c) {
      const double lowered = static_cast<double>(f[c]) - moved[c];
      f[c] = lowered > 0.0 ? static_cast<float>(lowered * kStoreShrink) : 0.0f;
    }
    float best;
    squared_l2_to(row(i), &all[previous], 1, dim_, &best);
    if (!(best < kFar)) return full(i, all, s);
    f[previous] = distance_floor(best);
    uint64_t m = 0;
    for (uint64_t c = 0; c < nlist_; ++c) {
      if (c == previous || cannot_win(f[c], best)) continue;
      s.which[m] = static_cast<uint32_t>(c);
      s.ptrs[m] = all[c];
      ++m;
    }
    squared_l2_to(row(i), s.ptrs.data(), m, dim_, s.dist.data());
    // The lowest (distance, index) among the previous centroid and the ones not skipped: what the
    // scan in centroid order finds, since every skipped one lies strictly above `best`.
    uint32_t best_index = previous;
    for (uint64_t j = 0; j < m; ++j) {
      const uint32_t c = s.which[j];
      const float d = s.dist[j];
      f[c] = distance_floor(d);
      if (d < best || (d == best && c < best_index)) {
        best = d;
        best_index = c;
      }
    }
    return best_index;
  }

  const float* rows_;
  uint64_t n_, dim_, nlist_;
  bool bounded_;
  bool first_ = true;
  std::vector<float> floors_;  // n x nlist lower bounds of the true distances
};

// sums[c] = the rows assigned to c added in row order (f32); counts[c] = how many.
void sum_clusters(const float* rows, uint64_t n, uint64_t dim, const std::vector<uint32_t>& assignment,
                  std::vector<float>& sums, std::vector<uint64_t>& counts) {
  std::fill(sums.begin(), sums.end(), 0.0f);
  std::fill(counts.begin(), counts.end(), 0);
  for (uint64_t i = 0; i < n; ++i) ++counts[assignment[i]];
  const uint64_t blocks = (dim + kSumColumns - 1) / kSumColumns;
  pool_for(uint64_t{0}, blocks, [&](uint64_t b) {
    const uint64_t j0 = b * kSumColumns, width = std::min(kSumColumns, dim - j0);
    for (uint64_t i = 0; i < n; ++i) {
      float* s = sums.data() + assignment[i] * dim + j0;
      const float* x = rows + i * dim + j0;
      for (uint64_t j = 0; j < width; ++j) s[j] += x[j];
    }
  });
}

}  // namespace

std::vector<float> ivf_kmeans(const float* rows, uint64_t n, uint64_t dim, const KmeansParams& params,
                              std::mt19937_64& rng) {
  const uint64_t nlist = params.nlist;
  print_line("IVF: Training " + std::to_string(nlist) + " centroids on " + std::to_string(n) + " vectors...");
  std::uniform_int_distribution<uint64_t> pick(0, n - 1);
  std::vector<float> centroids(nlist * dim);
  for (uint64_t c = 0; c < nlist; ++c) std::memcpy(&centroids[c * dim], rows + pick(rng) * dim, dim * sizeof(float));

  Assigner assigner(rows, n, dim, nlist);
  std::vector<uint32_t> assignment(n);
  std::vector<float> sums(nlist * dim);
  std::vector<uint64_t> counts(nlist);
  std::vector<double> moved(nlist, 0.0);
  const DenseKernel l2 = distance_kernels().l2sq;
  for (uint64_t t = 1; t <= params.max_iterations; ++t) {
    assigner.assign(centroids, moved, assignment);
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
      double d;
      l2(&centroids[c * dim], mean, dim, &d);
      const float step = static_cast<float>(d);
      diff += step;
      moved[c] = movement_ceiling(step);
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
