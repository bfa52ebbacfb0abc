#pragma once
// The implementations behind distance.hpp, one table per CPU level. The dispatcher copies the
// table of the best level this CPU runs, once; the tests reach every table the CPU runs, to hold
// the paths to the same bits where the contract says so and each of them to an f64 reference.
#include <cmath>
#include <cstddef>

#include "utils/distance/distance.hpp"

namespace trelm::kernel_paths {

enum class CpuLevel : unsigned char { Portable, Avx512 };
inline constexpr CpuLevel kCpuLevels[] = {CpuLevel::Portable, CpuLevel::Avx512};

struct KernelPaths {
  // Bit-stable order: the same bits on every level.
  float (*lane_dot)(const float* a, const float* b, size_t n);
  void (*lane_dot_block)(const float* const* queries, size_t nq, const float* records, size_t stride, size_t nr,
                         size_t n, float* out, size_t out_stride);
  void (*similarities)(const float* dots, float inv_norm_query, const float* inv_norms, size_t n, float* out);
  // Fast ranking: its own bits per level.
  RankingDot ranking;
  double (*precise_cosine)(const float* a, const float* b, size_t n);
};

// The table of a level, or nullptr when this CPU cannot run it (or this build has no code for it).
// The only place that asks the CPU what it has.
const KernelPaths* paths_for(CpuLevel level);

// Defined by each level's own source file.
extern const KernelPaths kPortablePaths;
#if defined(__x86_64__)
extern const KernelPaths kAvx512Paths;  // AVX-512 F and VL
#endif

// The lanes of the bit-stable order.
inline constexpr size_t LANES = 16;

// The sums of the precise cosine, and the cosine every level makes of them.
struct PreciseSums {
  double ab = 0, aa = 0, bb = 0;
};

inline double cosine_of_sums(const PreciseSums& s) {
  if (!(s.aa > 0) || !(s.bb > 0)) return 0.0;
  return s.ab / (std::sqrt(s.aa) * std::sqrt(s.bb));
}

}  // namespace trelm::kernel_paths
