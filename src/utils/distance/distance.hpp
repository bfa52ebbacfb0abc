#pragma once
// Distances between float32 vectors. The cosine and squared-L2 kernels come from SimSIMD, chosen
// once for this CPU before any worker thread calls them (the library resolves them lazily otherwise).
#include <cstddef>

namespace trelm {

using DenseKernel = void (*)(const void* a, const void* b, size_t n, double* out);

struct DistanceKernels {
  DenseKernel cos;
  DenseKernel l2sq;
};

const DistanceKernels& distance_kernels();

// SimSIMD cosine distance: 0..2, 0 for two zero vectors, 1 when the dot product is 0, never NaN.
inline double cosine_distance_f32(const float* a, const float* b, size_t n) {
  double d;
  distance_kernels().cos(a, b, n, &d);
  return d;
}

inline double l2sq_f32(const float* a, const float* b, size_t n) {
  double d;
  distance_kernels().l2sq(a, b, n, &d);
  return d;
}

}  // namespace trelm
