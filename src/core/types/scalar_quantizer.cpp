#include "core/types/scalar_quantizer.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/le_codec.hpp"

namespace trelm {

Result<ScalarQuantizer> ScalarQuantizer::train(const FloatRows& training) {
  if (training.empty()) return fail("Training data required for scalar quantization");
  const size_t d = training.row(0).size();
  ScalarQuantizer q;
  q.dimension = d;
  q.min.assign(d, std::numeric_limits<float>::max());
  q.max.assign(d, -std::numeric_limits<float>::max());
  for (size_t r = 0; r < training.size(); ++r) {
    const auto v = training.row(r);
    if (v.size() != d) return fail("Inconsistent dimensions in training data");
    // A NaN compares false both ways, so it never replaces a bound; on equal values (+0 and -0)
    // the bound keeps its own sign.
    for (size_t j = 0; j < d; ++j) {
      if (v[j] < q.min[j]) q.min[j] = v[j];
      if (v[j] > q.max[j]) q.max[j] = v[j];
    }
  }
  return q;
}

void ScalarQuantizer::quantize(std::span<const float> v, uint8_t* out) const {
  const size_t n = v.size() < min.size() ? v.size() : min.size();
  for (size_t j = 0; j < n; ++j) {
    const float range = max[j] - min[j];
    if (range < SQ_MIN_RANGE) {
      out[j] = 0;
      continue;
    }
    const float x = ((v[j] - min[j]) / range) * 255.0f;
    // Saturating conversion: NaN and everything below 0 give 0, everything from 255 up gives 255.
    out[j] = !(x > 0.0f) ? 0 : x >= 255.0f ? 255 : static_cast<uint8_t>(x);
  }
}

std::vector<unsigned char> ScalarQuantizer::to_bytes() const {
  ByteWriter w;
  w.reserve(24 + 4 * (min.size() + max.size()));
  w.seq(std::span<const float>(min));
  w.seq(std::span<const float>(max));
  w.u64(dimension);
  return w.take();
}

Result<ScalarQuantizer> ScalarQuantizer::from_bytes(std::span<const unsigned char> bytes, uint64_t expected_dimension) {
  const std::string damaged = std::string(SCALAR_QUANTIZER_FILE) + " is damaged: ";
  const std::string d = std::to_string(expected_dimension);
  const auto cut_short = [&] {
    return fail(damaged + "it ends after " + std::to_string(bytes.size()) + " bytes");
  };
  ByteReader r(bytes);
  ScalarQuantizer q;
  q.dimension = expected_dimension;
  struct Field {
    std::vector<float>* list;
    const char* name;
    const char* one;
  };
  for (auto [list, name, one] : {Field{&q.min, "minimums", "minimum"}, Field{&q.max, "maximums", "maximum"}}) {
    auto n = r.u64();
    if (!n) return cut_short();
    // The length must be the store's dimension before anything is sized from it, and the values
    // must be there before they are copied.
    if (*n != expected_dimension)
      return fail(damaged + "it holds " + std::to_string(*n) + " " + name + " for dimension " + d);
    if (*n > r.remaining() / sizeof(float)) return cut_short();
    auto raw = r.raw(*n * sizeof(float));
    list->resize(*n);
    if (*n) std::memcpy(list->data(), raw->data(), raw->size());
    // A bound that is NaN or infinite would make every score computed with it NaN.
    for (size_t j = 0; j < list->size(); ++j)
      if (!std::isfinite((*list)[j])) return fail(damaged + one + " " + std::to_string(j) + " is not a finite number");
  }
  auto dim = r.u64();
  if (!dim) return cut_short();
  if (*dim != expected_dimension)
    return fail(damaged + "its dimension field is " + std::to_string(*dim) + ", expected " + d);
  if (!r.at_end()) return fail(damaged + std::to_string(r.remaining()) + " bytes follow its end");
  return q;
}

}  // namespace trelm
