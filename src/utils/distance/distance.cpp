#include "utils/distance/distance.hpp"

#include <simsimd/simsimd.h>

#include <cstdlib>

namespace trelm {

namespace {
DenseKernel find(simsimd_metric_kind_t kind, simsimd_capability_t caps) {
  simsimd_kernel_punned_t kernel = nullptr;
  simsimd_capability_t used = simsimd_cap_serial_k;
  simsimd_find_kernel_punned(kind, simsimd_datatype_f32_k, caps, simsimd_cap_any_k, &kernel, &used);
  if (!kernel) std::abort();  // the serial kernels always exist
  return reinterpret_cast<DenseKernel>(reinterpret_cast<void (*)()>(kernel));
}
}  // namespace

const DistanceKernels& distance_kernels() {
  static const DistanceKernels kernels = [] {
    simsimd_capability_t caps = simsimd_capabilities();
    return DistanceKernels{find(simsimd_metric_cos_k, caps), find(simsimd_metric_l2sq_k, caps)};
  }();
  return kernels;
}

}  // namespace trelm
