#pragma once
// The parallel brute-force scan shared by the flat and PQ stores: records are scored in chunks of
// 256 on the worker pool, and each task keeps only its own best candidates, so no list of n hits
// is built unless the caller asks for (nearly) all of them. The final order is exactly that of
// select_top_k over the scan's hits in index order.
#include <tbb/blocked_range.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/pool_order.hpp"
#include "storage/live_set.hpp"
#include "storage/search_hit.hpp"

namespace trelm {

inline constexpr uint64_t SCAN_CHUNK = 256;

// Total order used to keep candidates: better score first, then the smaller index.
inline bool hit_before(const SearchHit& a, const SearchHit& b) {
  if (score_greater(a.score, b.score)) return true;
  if (score_greater(b.score, a.score)) return false;
  if (std::isnan(a.score) != std::isnan(b.score)) return !std::isnan(a.score);
  return a.index < b.index;
}

class TopCandidates {
 public:
  explicit TopCandidates(size_t m) : m_(m) {}
  bool wants(const SearchHit& h) const { return !full_ || hit_before(h, worst_); }
  void push(const SearchHit& h) {
    buf_.push_back(h);
    if (buf_.size() >= 2 * m_) compact();
  }
  void merge(TopCandidates& o) {
    for (const auto& h : o.buf_)
      if (wants(h)) push(h);
  }
  std::vector<SearchHit> take() {
    compact();
    return std::move(buf_);
  }

 private:
  void compact() {
    if (buf_.size() <= m_) return;
    std::nth_element(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(m_ - 1), buf_.end(), hit_before);
    buf_.resize(m_);
    worst_ = buf_[m_ - 1];
    for (const auto& h : buf_)
      if (hit_before(worst_, h)) worst_ = h;
    full_ = true;
  }
  size_t m_;
  bool full_ = false;
  SearchHit worst_{0, 0.0f};
  std::vector<SearchHit> buf_;
};

// score(begin, end, out) writes the scores of records [begin, end) to out[0 .. end-begin).
// n: the store's count; available: records readable (a chunk with an unreadable record yields
// nothing); m: min(k, n) > 0.
template <class ScoreFn>
std::vector<SearchHit> chunked_scan(uint64_t n, uint64_t available, uint64_t m, const LiveSet* live,
                                    const ScoreFn& score) {
  const uint64_t scan_end = available >= n ? n : (available / SCAN_CHUNK) * SCAN_CHUNK;
  const uint64_t chunks = (scan_end + SCAN_CHUNK - 1) / SCAN_CHUNK;
  if (chunks == 0) return {};
  auto score_chunk = [&](uint64_t c, float* scores, auto&& emit) {
    const uint64_t b = c * SCAN_CHUNK, e = std::min(b + SCAN_CHUNK, scan_end);
    score(b, e, scores);
    for (uint64_t i = b; i < e; ++i)
      if (!live || live->contains(i)) emit(SearchHit{i, scores[i - b]});
  };
  if (m * 4 >= scan_end) {
    // (Nearly) every hit is wanted: keep them all, in index order.
    std::vector<std::vector<SearchHit>> parts(chunks);
    pool_for(tbb::blocked_range<uint64_t>(0, chunks), [&](const tbb::blocked_range<uint64_t>& r) {
      float scores[SCAN_CHUNK];
      for (uint64_t c = r.begin(); c != r.end(); ++c) {
        parts[c].reserve(SCAN_CHUNK);
        score_chunk(c, scores, [&](const SearchHit& h) { parts[c].push_back(h); });
      }
    });
    size_t total = 0;
    for (auto& p : parts) total += p.size();
    std::vector<SearchHit> all;
    all.reserve(total);
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return select_top_k(std::move(all), m);
  }
  struct Body {
    decltype(score_chunk)& sc;
    size_t m;
    TopCandidates top;
    Body(decltype(score_chunk)& s, size_t mm) : sc(s), m(mm), top(mm) {}
    Body(Body& o, tbb::split) : sc(o.sc), m(o.m), top(o.m) {}
    void operator()(const tbb::blocked_range<uint64_t>& r) {
      float scores[SCAN_CHUNK];
      for (uint64_t c = r.begin(); c != r.end(); ++c)
        sc(c, scores, [&](const SearchHit& h) {
          if (top.wants(h)) top.push(h);
        });
    }
    void join(Body& o) { top.merge(o.top); }
  };
  Body body(score_chunk, static_cast<size_t>(m));
  pool_reduce(tbb::blocked_range<uint64_t>(0, chunks), body);
  auto cands = body.top.take();
  std::sort(cands.begin(), cands.end(), [](const SearchHit& a, const SearchHit& b) { return a.index < b.index; });
  return select_top_k(std::move(cands), m);
}

}  // namespace trelm
