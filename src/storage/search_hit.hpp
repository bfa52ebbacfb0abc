#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

namespace trelm {

struct SearchHit {
  uint64_t index;
  float score;
};

// Score order used by every selection: higher is better, and NaN ranks below every number so a
// NaN can never break a comparator's ordering.
inline bool score_less(float a, float b) {
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a < b;
}
inline bool score_greater(float a, float b) { return score_less(b, a); }

// The k best hits by strictly greater score, best first (stable among equal scores as documented
// in top_k.cpp). Takes the list over.
std::vector<SearchHit> select_top_k(std::vector<SearchHit> hits, uint64_t k);

}  // namespace trelm
