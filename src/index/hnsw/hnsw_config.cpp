/*
 * Derives an HNSW configuration from one connectivity m, and checks any configuration for values
 * that no usable graph can work with.
 */
#include "index/hnsw/hnsw_config.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace trelm {

HnswConfig HnswConfig::with_m(uint64_t m, uint64_t ef_construction, uint64_t ef_search) {
  HnswConfig c;
  c.m = m;
  c.m_max = m;
  // Doubling saturates instead of wrapping: m = 16 gives 32, and any m above half the u64 range
  // gives the u64 maximum.
  c.m_max0 = m > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : 2 * m;
  c.ef_construction = ef_construction;
  c.ef_search = ef_search;
  // For m = 16 this gives 1 / ln(16), about 0.3607; m of 0 or 1 is computed as m = 2.
  c.ml = 1.0f / std::log(static_cast<float>(m < 2 ? 2 : m));
  c.use_quantization = false;
  return c;
}

Result<void> HnswConfig::validate() const {
  const auto at_least = [](const char* name, uint64_t value, uint64_t least) -> Result<void> {
    if (value >= least) return {};
    return fail_value(std::string(name) + " must be at least " + std::to_string(least) + ", got " +
                      std::to_string(value));
  };
  // ln(1) = 0 would make the level multiplier infinite; one link per node leaves the graph in pieces.
  TRELM_TRY_VOID(at_least("m", m, 2));
  TRELM_TRY_VOID(at_least("m_max", m_max, 2));
  TRELM_TRY_VOID(at_least("m_max0", m_max0, 2));
  TRELM_TRY_VOID(at_least("ef_construction", ef_construction, 1));
  TRELM_TRY_VOID(at_least("ef_search", ef_search, 1));
  // Written negated so that a NaN ml, which compares false with everything, is refused as well.
  if (!(ml > 0.0f && std::isfinite(ml))) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, ml).ptr;
    return fail_value("ml must be a positive finite number, got " + std::string(text, end));
  }
  return {};
}

}  // namespace trelm
