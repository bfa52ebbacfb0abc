// The dispatcher: the kernels of one CPU level, chosen once for the process.
#include "utils/distance/distance.hpp"

#include <simsimd/simsimd.h>

#include <cstdlib>

#include "utils/distance/kernel_paths.hpp"

namespace trelm {

namespace kernel_paths {

const KernelPaths* paths_for(CpuLevel level) {
  switch (level) {
    case CpuLevel::Portable:
      return &kPortablePaths;
    case CpuLevel::Avx512:
#if defined(__x86_64__)
      __builtin_cpu_init();  // may run from a static initialiser, before libgcc's own
      if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return &kAvx512Paths;
#endif
      return nullptr;
  }
  return nullptr;
}

}  // namespace kernel_paths

namespace {

DenseKernel find(simsimd_metric_kind_t kind, simsimd_capability_t caps) {
  simsimd_kernel_punned_t kernel = nullptr;
  simsimd_capability_t used = simsimd_cap_serial_k;
  simsimd_find_kernel_punned(kind, simsimd_datatype_f32_k, caps, simsimd_cap_any_k, &kernel, &used);
  if (!kernel) std::abort();  // the serial kernels always exist
  return reinterpret_cast<DenseKernel>(reinterpret_cast<void (*)()>(kernel));
}

struct Chosen {
  kernel_paths::KernelPaths paths;
  DistanceKernels library;
};

// Out of line, so that the entries below keep only the check that the choice is made.
[[gnu::noinline, gnu::cold]] Chosen choose() {
  using namespace kernel_paths;
  const KernelPaths* best = &kPortablePaths;
  for (const CpuLevel level : kCpuLevels)
    if (const KernelPaths* p = paths_for(level)) best = p;
  // SimSIMD would otherwise resolve each kernel on its first call, into a plain static that
  // concurrent first calls race on.
  const simsimd_capability_t caps = simsimd_capabilities();
  return {*best, {find(simsimd_metric_cos_k, caps), find(simsimd_metric_l2sq_k, caps)}};
}

const Chosen& chosen() {
  static const Chosen k = choose();
  return k;
}

// Chosen while the library loads, before any worker thread can call a kernel.
[[maybe_unused]] const Chosen& g_chosen_at_load = chosen();

}  // namespace

float lane_dot(const float* a, const float* b, size_t n) { return chosen().paths.lane_dot(a, b, n); }

void lane_dot_block(const float* const* queries, size_t nq, const float* records, size_t stride, size_t nr,
                    size_t n, float* out, size_t out_stride) {
  chosen().paths.lane_dot_block(queries, nq, records, stride, nr, n, out, out_stride);
}

void similarities_from_dots(const float* dots, float inv_norm_query, const float* inv_norms, size_t n, float* out) {
  chosen().paths.similarities(dots, inv_norm_query, inv_norms, n, out);
}

const RankingDot& ranking_dot() { return chosen().paths.ranking; }

double precise_cosine(const float* a, const float* b, size_t n) { return chosen().paths.precise_cosine(a, b, n); }

const DistanceKernels& distance_kernels() { return chosen().library; }

}  // namespace trelm
