#include <algorithm>

#include "storage/search_hit.hpp"

namespace trelm {

// The tie orders are part of the contract: with k >= n equal scores keep their input order apart
// from one swap (lowest to the end), and with k = 1 the earliest best hit wins.
std::vector<SearchHit> select_top_k(std::vector<SearchHit> hits, uint64_t k) {
  if (hits.empty() || k == 0) return {};
  const size_t n = hits.size();
  const size_t m = k < n ? static_cast<size_t>(k) : n;
  if (k >= n) {
    size_t lowest = 0;
    for (size_t i = 1; i < n; ++i)
      if (score_less(hits[i].score, hits[lowest].score)) lowest = i;
    std::swap(hits[lowest], hits[n - 1]);
  } else if (k == 1) {
    size_t best = 0;
    for (size_t i = 1; i < n; ++i)
      if (score_greater(hits[i].score, hits[best].score)) best = i;
    std::swap(hits[best], hits[0]);
  } else {
    std::nth_element(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(m - 1), hits.end(),
                     [](const SearchHit& a, const SearchHit& b) { return score_greater(a.score, b.score); });
  }
  hits.resize(m);
  std::stable_sort(hits.begin(), hits.end(),
                   [](const SearchHit& a, const SearchHit& b) { return score_greater(a.score, b.score); });
  return hits;
}

}  // namespace trelm
