#include "index/hnsw/hnsw_config.hpp"

#include <cmath>
#include <limits>

namespace trelm {

HnswConfig HnswConfig::with_m(uint64_t m, uint64_t ef_construction, uint64_t ef_search) {
  HnswConfig c;
  c.m = m;
  c.m_max = m;
  c.m_max0 = m > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : 2 * m;
  c.ef_construction = ef_construction;
  c.ef_search = ef_search;
  c.ml = 1.0f / std::log(static_cast<float>(m < 2 ? 2 : m));
  c.use_quantization = false;
  return c;
}

}  // namespace trelm
