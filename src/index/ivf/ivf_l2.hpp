#pragma once
// Squared Euclidean distances from one row to many centroids: for every pair exactly the value of
// the SIMD library's kernel, rounded to f32, only computed several centroids at a time.
#include <cstdint>

namespace trelm {

// out[k] = f32(squared L2 of row and centroids[k]) for k < count; every vector has dim values.
void squared_l2_to(const float* row, const float* const* centroids, uint64_t count, uint64_t dim, float* out);

}  // namespace trelm
