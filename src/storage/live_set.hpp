#pragma once
// Which internal indexes still have an id. Scans and graph searches consult it so that deleted
// vectors never take a place in the top k. Indexes past the end are not live.
#include <cstdint>
#include <vector>

namespace trelm {

class LiveSet {
 public:
  bool contains(uint64_t i) const { return (i >> 6) < words_.size() && ((words_[i >> 6] >> (i & 63)) & 1u); }
  void insert(uint64_t i) {
    if ((i >> 6) >= words_.size()) words_.resize((i >> 6) + 1, 0);
    words_[i >> 6] |= uint64_t{1} << (i & 63);
  }
  void erase(uint64_t i) {
    if ((i >> 6) < words_.size()) words_[i >> 6] &= ~(uint64_t{1} << (i & 63));
  }
  uint64_t word(uint64_t w) const { return w < words_.size() ? words_[w] : 0; }
  uint64_t capacity() const { return words_.size() * 64; }

 private:
  std::vector<uint64_t> words_;
};

}  // namespace trelm
