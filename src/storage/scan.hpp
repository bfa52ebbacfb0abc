#pragma once
// The parallel brute-force scan shared by the flat and PQ stores: records are scored in chunks of
// 256 on the worker pool, and each task keeps only its own best candidates, so no list of n hits
// is built unless the caller asks for (nearly) all of them. The final order is exactly that of
// select_top_k over the scan's hits in index order.
#include <tbb/blocked_range.h>

#include <algorithm>
#include <cstdint>
#include <limits>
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
  // A score below this is never wanted (a cheap first test before wants).
  float floor() const { return full_ ? worst_.score : -std::numeric_limits<float>::infinity(); }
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
          if (!(h.score < top.floor()) && top.wants(h)) top.push(h);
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

// Queries scored together per chunk: the chunk's rows stay in cache while every query of the tile
// reads them, so a batch streams the records from memory once per tile instead of once per query.
inline constexpr size_t SCAN_QUERY_TILE = 64;

// chunked_scan for each of `queries` queries over the same records; score(q0, nq, begin, end, out)
// scores queries [q0, q0 + nq) (nq <= SCAN_QUERY_TILE), query q0 + j into out[j * SCAN_CHUNK ..].
// Each result is exactly chunked_scan's for that query alone, provided a query's scores do not
// depend on the queries scored with it: the candidates kept per query are its best m under the
// same total order, whatever the tasks' split.
template <class ScoreFn>
std::vector<std::vector<SearchHit>> chunked_scan_batch(uint64_t n, uint64_t available, uint64_t m, const LiveSet* live,
                                                       size_t queries, const ScoreFn& score) {
  std::vector<std::vector<SearchHit>> out(queries);
  const uint64_t scan_end = available >= n ? n : (available / SCAN_CHUNK) * SCAN_CHUNK;
  const uint64_t chunks = (scan_end + SCAN_CHUNK - 1) / SCAN_CHUNK;
  if (chunks == 0) return out;
  if (m * 4 >= scan_end) {  // every hit is kept anyway: nothing to gain from sharing chunks
    for (size_t q = 0; q < queries; ++q)
      out[q] = chunked_scan(n, available, m, live,
                            [&](uint64_t b, uint64_t e, float* scores) { score(q, 1, b, e, scores); });
    return out;
  }
  for (size_t q0 = 0; q0 < queries; q0 += SCAN_QUERY_TILE) {
    const size_t tile = std::min(SCAN_QUERY_TILE, queries - q0);
    struct Body {
      const ScoreFn& score;
      const LiveSet* live;
      uint64_t scan_end;
      size_t q0, m;
      std::vector<TopCandidates> tops;
      Body(const ScoreFn& s, const LiveSet* l, uint64_t end, size_t first, size_t tile_size, size_t mm)
          : score(s), live(l), scan_end(end), q0(first), m(mm), tops(tile_size, TopCandidates(mm)) {}
      Body(Body& o, tbb::split)
          : score(o.score), live(o.live), scan_end(o.scan_end), q0(o.q0), m(o.m), tops(o.tops.size(), TopCandidates(o.m)) {}
      void operator()(const tbb::blocked_range<uint64_t>& r) {
        std::vector<float> scores(SCAN_QUERY_TILE * SCAN_CHUNK);
        for (uint64_t c = r.begin(); c != r.end(); ++c) {
          const uint64_t b = c * SCAN_CHUNK, e = std::min(b + SCAN_CHUNK, scan_end);
          score(q0, tops.size(), b, e, scores.data());
          for (size_t j = 0; j < tops.size(); ++j) {
            const float* s = scores.data() + j * SCAN_CHUNK;
            float floor = tops[j].floor();
            for (uint64_t i = b; i < e; ++i) {
              if (s[i - b] < floor) continue;
              const SearchHit h{i, s[i - b]};
              if ((!live || live->contains(i)) && tops[j].wants(h)) {
                tops[j].push(h);
                floor = tops[j].floor();
              }
            }
          }
        }
      }
      void join(Body& o) {
        for (size_t j = 0; j < tops.size(); ++j) tops[j].merge(o.tops[j]);
      }
    };
    Body body(score, live, scan_end, q0, tile, static_cast<size_t>(m));
    pool_reduce(tbb::blocked_range<uint64_t>(0, chunks), body);
    for (size_t j = 0; j < tile; ++j) {
      auto cands = body.tops[j].take();
      std::sort(cands.begin(), cands.end(), [](const SearchHit& a, const SearchHit& b) { return a.index < b.index; });
      out[q0 + j] = select_top_k(std::move(cands), m);
    }
  }
  return out;
}

}  // namespace trelm
