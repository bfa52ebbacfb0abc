#pragma once
// A list of float32 vectors in one allocation: what the Python boundary converts lists of lists into.
// Rows may differ in length (the callers check dimensions with their own messages).
#include <cstdint>
#include <span>
#include <vector>

namespace trelm {

class FloatRows {
 public:
  FloatRows() { starts_.push_back(0); }
  void reserve(size_t rows, size_t values) {
    starts_.reserve(rows + 1);
    values_.reserve(values);
  }
  // Appends the values of a new row; call end_row() when it is complete.
  void push(float v) { values_.push_back(v); }
  void append(std::span<const float> v) { values_.insert(values_.end(), v.begin(), v.end()); }
  void end_row() { starts_.push_back(values_.size()); }
  void add_row(std::span<const float> v) {
    append(v);
    end_row();
  }
  size_t size() const { return starts_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::span<const float> row(size_t i) const {
    return {values_.data() + starts_[i], static_cast<size_t>(starts_[i + 1] - starts_[i])};
  }
  std::span<const float> values() const { return values_; }
  std::vector<float>& mutable_values() { return values_; }

 private:
  std::vector<float> values_;
  std::vector<uint64_t> starts_;
};

}  // namespace trelm
