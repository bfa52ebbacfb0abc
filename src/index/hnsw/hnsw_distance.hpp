#pragma once
// The graph's distance: half the SIMD kernel's cosine distance, rounded through f32 exactly as
// (d * 0.5 - 1) + 1, so that equal directions tie at 0. A record that is not readable lies at the
// largest finite float, which a search admits only while it holds fewer than ef nodes.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "storage/flat/vector_storage.hpp"
#include "utils/distance/distance.hpp"

namespace trelm::hnsw {

inline constexpr float kUnreadable = std::numeric_limits<float>::max();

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
        lines_((stride_ + 63) / 64),
        head_lines_(std::min<uint64_t>(lines_, 8)) {}

  const float* record(uint64_t id) const {
    return id < available_ ? reinterpret_cast<const float*>(base_ + id * stride_) : nullptr;
  }
  // The first lines of a record: all of a short one. Issued for every neighbour about to be
  // scored, so the misses (and page walks) of the whole batch overlap.
  void prefetch(uint64_t id) const {
    if (id >= available_) return;
    const unsigned char* p = base_ + id * stride_;
    for (uint64_t i = 0; i < head_lines_; ++i) __builtin_prefetch(p + 64 * i, 0, 3);
  }
  // The rest of a long record, one record ahead of its scoring.
  void prefetch_tail(uint64_t id) const {
    if (id >= available_ || lines_ <= head_lines_) return;
    const unsigned char* p = base_ + id * stride_;
    for (uint64_t i = head_lines_; i < lines_; ++i) __builtin_prefetch(p + 64 * i, 0, 3);
  }
  // Distance between two stored records.
  float between(uint64_t a, uint64_t b) const {
    const float* va = record(a);
    const float* vb = record(b);
    if (!va || !vb) return kUnreadable;
    double d;
    cos_(va, vb, dim_, &d);
    return half_cosine(d);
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
  uint64_t lines_;
  uint64_t head_lines_;
};

// Distances from one query to stored records. A query of another length than the records lies
// at 1.0 from every readable record; an unreadable query (inserting a record that is not
// readable) lies at the largest float from everything.
class QueryDistance {
 public:
  QueryDistance(const RecordView& view, const float* query, uint64_t length, bool readable)
      : view_(view), q_(query), mode_(mode_of(view, length, readable)) {}

  float operator()(uint64_t id) const {
    if (mode_ == Mode::Normal) return view_.to_query(q_, id);
    if (mode_ == Mode::Unreadable || !view_.record(id)) return kUnreadable;
    return 1.0f;
  }
  void prefetch(uint64_t id) const { view_.prefetch(id); }
  void prefetch_tail(uint64_t id) const { view_.prefetch_tail(id); }

 private:
  enum class Mode : unsigned char { Normal, Mismatch, Unreadable };
  static Mode mode_of(const RecordView& view, uint64_t length, bool readable) {
    if (!readable) return Mode::Unreadable;
    return length != view.dimension() ? Mode::Mismatch : Mode::Normal;
  }
  const RecordView& view_;
  const float* q_;
  Mode mode_;
};

}  // namespace trelm::hnsw
