#pragma once
// The cosine similarity of two f32 vectors summed in f64: a product of two f32 values is exact in
// f64, so the sums carry about 2^-40 of relative error instead of the f32 kernels' 2^-20. Too
// costly for a scan, it settles the few near-ties the f32 kernels cannot order.
#include <cstddef>

namespace trelm {

// a.b / (|a| |b|); 0 when either vector is zero.
double precise_cosine(const float* a, const float* b, size_t n);

}  // namespace trelm
