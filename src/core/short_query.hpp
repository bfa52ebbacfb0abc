#pragma once
// The quantized stores take a vector whose norm is below ZERO_NORM (zero_norm.hpp) for zero: a
// query that short scores 0 against every record. One that is not zero still has a direction, and
// is scored by it once scaled by a power of two to a norm near 1: such a factor is exact in f32 and
// cancels out of every score (a dot product over norms). Only queries under that floor are scaled,
// so every other query keeps its scores to the bit.
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace trelm {

// Writes `query` scaled by a power of two to a norm in [1, 2) into `lifted` and returns true; false
// (and `lifted` untouched) when the query is zero or not finite. The norm is taken in double, where
// the squares of f32 values neither overflow nor go subnormal.
inline bool lift_short_query(std::span<const float> query, std::vector<float>& lifted) {
  double sum_of_squares = 0.0;
  for (float x : query) sum_of_squares += static_cast<double>(x) * x;
  if (!(sum_of_squares > 0.0 && std::isfinite(sum_of_squares))) return false;
  const int shift = -std::ilogb(std::sqrt(sum_of_squares));
  lifted.resize(query.size());
  for (std::size_t i = 0; i < query.size(); ++i) lifted[i] = std::ldexp(query[i], shift);
  return true;
}

}  // namespace trelm
