#pragma once
// Lloyd's k-means that places the IVF centroids. Rows are assigned by squared Euclidean distance
// (the SIMD kernel's, rounded to f32); sums, means, reseeds and the movement `diff` run in fixed
// orders, so for one sequence of random draws the result is the same bit for bit on any number of
// threads.
#include <cstdint>
#include <random>
#include <vector>

namespace trelm {

struct KmeansParams {
  uint64_t nlist;
  uint64_t max_iterations;
  float tolerance;  // stop after the first iteration whose diff is below it
};

// k-means over n rows of dim values (row-major), n >= 1 and nlist >= 1: nlist initial centroids
// drawn with replacement, then up to max_iterations rounds; an empty cluster is reseeded with a
// random row. Prints "IVF: Training ..." and one line per iteration. Returns nlist x dim values.
std::vector<float> ivf_kmeans(const float* rows, uint64_t n, uint64_t dim, const KmeansParams& params,
                              std::mt19937_64& rng);

}  // namespace trelm
