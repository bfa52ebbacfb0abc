// codebooks.bin as read back when a PQ database is reopened; a decoded quantizer must encode and
// score without reading outside its codebooks.
#include <cstddef>
#include <cstdint>

#include "utils/quantization/product_quantizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto q = trelm::ProductQuantizer::from_bytes(std::span<const unsigned char>(data, size));
  if (!q) return 0;
  if (q->dimension() > 65536) return 0;  // from_bytes bounds the size by the input; stay quick
  std::vector<float> v(q->dimension(), 0.25f);
  auto codes = q->encode(v);
  if (!codes) return 0;
  const std::vector<float> table = q->distance_table(v);
  (void)q->score(table.data(), codes->data());
  if (q->to_bytes() != std::vector<unsigned char>(data, data + size)) __builtin_trap();
  return 0;
}
