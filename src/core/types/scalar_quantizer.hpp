#pragma once
// Per-component linear mapping of float32 values onto one byte, between the smallest and the
// largest value that the training vectors showed for that component. Its file,
// scalar_quantizer.bin, is the little-endian image of the three fields in declaration order:
// u64 n, n f32 minimums, u64 n, n f32 maximums, u64 dimension (24 + 8n bytes).
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/float_rows.hpp"

namespace trelm {

inline constexpr const char* SCALAR_QUANTIZER_FILE = "scalar_quantizer.bin";

// Ranges narrower than this code every value to 0.
inline constexpr float SQ_MIN_RANGE = 1e-10f;

struct ScalarQuantizer {
  std::vector<float> min;
  std::vector<float> max;
  uint64_t dimension = 0;

  static Result<ScalarQuantizer> train(const FloatRows& training);

  // Writes one code per component of v (v holds at most `dimension` values).
  void quantize(std::span<const float> v, uint8_t* out) const;
  float dequantize(uint8_t code, size_t j) const {
    return (static_cast<float>(code) / 255.0f) * (max[j] - min[j]) + min[j];
  }

  std::vector<unsigned char> to_bytes() const;
  // Accepts only the exact image of a quantizer of expected_dimension components.
  static Result<ScalarQuantizer> from_bytes(std::span<const unsigned char> bytes, uint64_t expected_dimension);
};

}  // namespace trelm
