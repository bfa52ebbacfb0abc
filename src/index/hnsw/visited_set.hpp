#pragma once
// Which slots one layer search has seen: an epoch-stamped array, so that starting a new search
// costs one increment instead of clearing the array. One per thread, shared by every graph the
// thread searches (it grows to the largest).
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/large_array.hpp"

namespace trelm::hnsw {

class VisitedSet {
 public:
  // Starts a new search over slots [0, n).
  void begin(size_t n) {
    if (n > size_) {
      const size_t grown = n + n / 4;
      tags_ = large_array<uint16_t>(grown, 0);
      size_ = grown;
      epoch_ = 0;
    }
    if (++epoch_ == 0) {  // wrapped: stale stamps could alias the new epoch
      std::memset(tags_.get(), 0, size_ * sizeof(uint16_t));
      epoch_ = 1;
    }
  }
  // True when s was already seen in this search; marks it seen either way.
  bool test_and_set(uint32_t s) {
    if (tags_[s] == epoch_) return true;
    tags_[s] = epoch_;
    return false;
  }
  const void* address(uint32_t s) const { return tags_.get() + s; }

  static VisitedSet& for_this_thread();  // out of line, as Scratch's

 private:
  std::unique_ptr<uint16_t[]> tags_;
  size_t size_ = 0;
  uint16_t epoch_ = 0;
};

}  // namespace trelm::hnsw
