// scalar_quantizer.bin as read back when an SQ8 database is reopened.
#include <cstddef>
#include <cstdint>

#include "core/types/scalar_quantizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const unsigned char> bytes(data, size);
  // Each input is decoded under four dimensions, including 0 and `UINT64_MAX`. An accepted decode
  // must have min and max vectors of its dimension's length and must quantize a vector of 0.5.
  for (uint64_t dim : {uint64_t{128}, uint64_t{4096}, uint64_t{0}, UINT64_MAX}) {
    auto q = trelm::ScalarQuantizer::from_bytes(bytes, dim);
    if (!q) continue;
    if (q->min.size() != q->dimension || q->max.size() != q->dimension) __builtin_trap();
    std::vector<float> v(q->dimension, 0.5f);
    std::vector<uint8_t> codes(q->dimension);
    q->quantize(v, codes.data());
    // Re-encoding must give back the exact input bytes.
    if (q->to_bytes() != std::vector<unsigned char>(data, data + size)) __builtin_trap();
  }
  return 0;
}
