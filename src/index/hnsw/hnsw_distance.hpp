#pragma once
// The graph's distance: half the library kernel's cosine distance, rounded through f32 exactly as
// (d * 0.5 - 1) + 1, so that equal directions tie at 0. A record that is not readable lies at the
// largest finite float, which a search admits only while it holds fewer than ef nodes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "index/hnsw/node_store.hpp"
#include "storage/flat/vector_storage.hpp"
#include "utils/distance/distance.hpp"

namespace trelm::hnsw {

inline constexpr float kUnreadable = std::numeric_limits<float>::max();
// Lines of a record fetched ahead of a batch of dot products; the dot kernel fetches the rest.
inline constexpr uint64_t kPrefetchLines = RANKING_HEAD_LINES;

inline float half_cosine(double kernel_distance) {
  const float d = static_cast<float>(kernel_distance);
  return (d * 0.5f - 1.0f) + 1.0f;
}

// Reads records straight from the store's map.
class RecordView {
 public:
  explicit RecordView(const VectorStorage& store)
      : base_(store.file().records_base()),
        stride_(store.file().record_bytes()),
        available_(store.available()),
        dim_(store.dimension()),
        cos_(distance_kernels().cos),
        head_lines_(std::min<uint64_t>((stride_ + 63) / 64, kPrefetchLines)) {}

  const float* record(uint64_t id) const {
    return id < available_ ? reinterpret_cast<const float*>(base_ + id * stride_) : nullptr;
  }
  // A record up to kPrefetchLines lines, issued for every neighbour about to be scored, so that
  // the misses (and page walks) of the whole batch overlap.
  void prefetch(uint64_t id) const {
    if (id >= available_) return;
    const unsigned char* p = base_ + id * stride_;
    for (uint64_t i = 0; i < head_lines_; ++i) __builtin_prefetch(p + 64 * i, 0, 3);
  }
  float to_query(const float* q, uint64_t id) const {
    const float* v = record(id);
    if (!v) return kUnreadable;
    double d;
    cos_(q, v, dim_, &d);
    return half_cosine(d);
  }
  uint64_t dimension() const { return dim_; }

 private:
  const unsigned char* base_;
  uint64_t stride_;
  uint64_t available_;
  uint64_t dim_;
  DenseKernel cos_;
  uint64_t head_lines_;
};

// The inverse norm of the record of slot s (the scan's, vector_inverse_norm), learnt on first use
// (records never change once written).
inline float inv_norm_of(const NodeStore& ns, uint32_t s, const float* v, uint64_t dim) {
  float inv = ns.inv_norm(s);
  if (inv < 0.0f) {  // kNormUnknown: no inverse norm is negative
    inv = vector_inverse_norm(v, dim);
    ns.set_inv_norm(s, inv);
  }
  return inv;
}

// The ranking distance of a pair from its dot product and both inverse norms: half the cosine
// distance up to the last bits, so that it orders pairs as the library kernel's distance does and
// mixes with it in one heap. A pair that comes out infinite or NaN (a zero vector, one too small or
// too large to have an f32 norm) lies at 0.5, unrelated, as a zero vector does in the library kernel.
inline float ranking_distance(float dot, float half_inv_a, float inv_b) {
  const float d = 0.5f - (dot * half_inv_a) * inv_b;
  return std::fabs(d) <= std::numeric_limits<float>::max() ? d : 0.5f;
}

// Distance between the records of two slots, for ranking links during insertion.
inline float between_slots(const NodeStore& ns, const RecordView& view, uint32_t a, uint32_t b) {
  const uint64_t dim = view.dimension();
  const float* va = view.record(ns.id_of(a));
  const float* vb = view.record(ns.id_of(b));
  if (!va || !vb) return kUnreadable;
  const float ia = inv_norm_of(ns, a, va, dim), ib = inv_norm_of(ns, b, vb, dim);
  return ranking_distance(ranking_dot().one(va, vb, dim), 0.5f * ia, ib);
}

// Distances from one query to the records of graph slots. The walk ranks by the dot product with
// the records' inverse norms (ranking_distance); exact() gives half the library kernel's cosine
// distance, with which the returned nodes are scored. A query of another length than the records
// lies at 1.0 from every readable record; an unreadable query (inserting a record that is not
// readable) lies at the largest float from everything; a query without a finite, non-zero inverse
// norm is ranked by the exact distance.
class QueryDistance {
 public:
  QueryDistance(const RecordView& view, const NodeStore& ns, const float* query, uint64_t length, bool readable)
      : view_(view), ns_(ns), q_(query), dim_(view.dimension()), dots_(ranking_dot()) {
    if (!readable) {
      mode_ = Mode::Unreadable;
    } else if (length != dim_) {
      mode_ = Mode::Mismatch;
    } else {
      const float inv_q = vector_inverse_norm(query, dim_);
      if (inv_q > 0.0f && inv_q <= std::numeric_limits<float>::max()) {
        mode_ = Mode::Ranked;
        half_inv_q_ = 0.5f * inv_q;
      }
    }
  }

  // True when operator() already is the exact distance.
  bool exact_ranking() const { return mode_ != Mode::Ranked; }

  float exact(uint32_t s) const {
    switch (mode_) {
      case Mode::Ranked:
      case Mode::Exact:
        return view_.to_query(q_, ns_.id_of(s));
      case Mode::Mismatch:
        return view_.record(ns_.id_of(s)) ? 1.0f : kUnreadable;
      case Mode::Unreadable:
        break;
    }
    return kUnreadable;
  }

  float operator()(uint32_t s) const {
    if (mode_ != Mode::Ranked) return exact(s);
    const float* v = view_.record(ns_.id_of(s));
    if (!v) return kUnreadable;
    return ranking_distance(dots_.one(q_, v, dim_), half_inv_q_, inv_norm_of(ns_, s, v, dim_));
  }

  // out[j] = (*this)(slots[j]), the dot products taken as one batch.
  void score(std::span<const uint32_t> slots, float* out) const {
    if (mode_ != Mode::Ranked) {
      for (size_t j = 0; j < slots.size(); ++j) out[j] = exact(slots[j]);
      return;
    }
    constexpr size_t kBatch = 64;
    const float* rows[kBatch];
    float invs[kBatch], dots[kBatch];
    uint32_t at[kBatch];
    for (size_t b = 0; b < slots.size(); b += kBatch) {
      const size_t e = std::min(slots.size(), b + kBatch);
      size_t m = 0;
      for (size_t j = b; j < e; ++j) {
        const float* v = view_.record(ns_.id_of(slots[j]));
        if (!v) {
          out[j] = kUnreadable;
          continue;
        }
        rows[m] = v;
        invs[m] = inv_norm_of(ns_, slots[j], v, dim_);
        at[m++] = static_cast<uint32_t>(j);
      }
      dots_.many(q_, rows, m, dim_, dots);
      for (size_t i = 0; i < m; ++i) out[at[i]] = ranking_distance(dots[i], half_inv_q_, invs[i]);
    }
  }

  void prefetch(uint32_t s) const {
    view_.prefetch(ns_.id_of(s));
    ns_.prefetch_norm(s);
  }

 private:
  enum class Mode : unsigned char { Ranked, Exact, Mismatch, Unreadable };
  const RecordView& view_;
  const NodeStore& ns_;
  const float* q_;
  uint64_t dim_;
  RankingDot dots_;
  Mode mode_ = Mode::Exact;
  float half_inv_q_ = 0.0f;
};

}  // namespace trelm::hnsw
