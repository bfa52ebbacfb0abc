// hnsw.graph as read at open; a decoded graph must re-encode and answer inspection calls.
#include <cstddef>
#include <cstdint>

#include "index/hnsw/hnsw_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto g = trelm::HnswIndex::from_bytes(std::span<const unsigned char>(data, size));
  if (!g) return 0;
  (void)g->size();
  (void)g->entry_point();
  (void)g->max_level();
  auto again = trelm::HnswIndex::from_bytes(g->to_bytes());
  if (!again || again->size() != g->size()) __builtin_trap();
  return 0;
}
