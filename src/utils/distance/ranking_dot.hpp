#pragma once
// The f32 dot product the graph walk ranks by: vectorised for this CPU (AVX-512 where it has it,
// plain loops otherwise), chosen once. Unlike lane_dot it keeps four accumulators to hide the
// FMA latency, so its last bits depend on the processor and on the order of the sums; that is why
// it only ranks candidates, and returned scores come from the cosine kernel.
#include <cstddef>

namespace trelm::hnsw {

struct DotKernels {
  float (*one)(const float* a, const float* b, size_t n);
  // out[j] = dot(q, rows[j]) for j < m; each row is read while the next one's tail is fetched.
  void (*many)(const float* q, const float* const* rows, size_t m, size_t n, float* out);
};

const DotKernels& dot_kernels();

}  // namespace trelm::hnsw
