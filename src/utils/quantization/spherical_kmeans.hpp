#pragma once
// Spherical k-means over short sub-vectors: k-means++ seeding, then Lloyd iterations that assign
// by highest cosine similarity and move every centroid to the unit-length mean of its members.
// Every sum runs in a fixed order in f32, so a seeded run gives the same codebook bit for bit on
// any number of threads.
#include <cstdint>
#include <random>
#include <vector>

namespace trelm {

inline constexpr uint64_t PQ_CENTROIDS = 256;
inline constexpr uint64_t KMEANS_MAX_ITERATIONS = 20;

// Up to 256 centroids of d_sub values, kept beside their norms and transposed, so that one point
// is compared with all of them in a few passes of vector instructions.
class CentroidSet {
 public:
  CentroidSet() = default;
  // rows: count x d_sub values, row-major; count <= 256.
  CentroidSet(const float* rows, uint64_t count, uint64_t d_sub);

  // Index of the centroid of highest cosine similarity to x (d_sub values): 0 for a point of
  // norm below 1e-10 (or NaN) and for an empty set; a centroid of norm below 1e-10 scores -1;
  // ties go to the later centroid; a NaN similarity ranks below every number.
  uint64_t nearest(const float* x) const;

  // out[j] = -dot(q, c_j) / |q| for every slot j < 256 (0 past the last centroid); all zeros
  // when |q| < 1e-10.
  void negated_similarities(const float* q, float* out) const;

  uint64_t size() const { return count_; }

 private:
  // acc[j] = dot(c_j, x), summed over the components in order from -0.0.
  void dots(const float* x, float* acc) const;

  uint64_t count_ = 0;
  uint64_t d_sub_ = 0;
  std::vector<float> transposed_;  // d_sub x 256; slots past count_ hold zeros
  std::vector<float> norms_;       // 256
};

// sqrt of the squares summed in index order from -0.0, in f32.
float norm_f32(const float* x, uint64_t n);

// k-means++ seeding over n points (row-major, d_sub values each): 1 to 256 centroids, row-major.
std::vector<float> kmeans_plus_plus_init(const float* points, uint64_t n, uint64_t d_sub, std::mt19937_64& rng);

// One codebook: seeding, then at most 20 spherical Lloyd iterations; exactly 256 x d_sub values.
// The assignment step runs on the worker pool; everything that draws random numbers or adds
// floats across points runs in point order on the calling thread.
std::vector<float> train_codebook(const float* points, uint64_t n, uint64_t d_sub, std::mt19937_64& rng);

}  // namespace trelm
