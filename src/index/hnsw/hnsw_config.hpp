#pragma once
// Parameters of one HNSW graph. The field order is also the order in the graph file and in the
// IVF configuration file, so do not reorder.
#include <cstdint>

#include "core/error.hpp"

namespace trelm {

// Highest level a node can draw, and so the highest layer of any graph built here.
inline constexpr uint64_t HNSW_LEVEL_CAP = 16;

struct HnswConfig {
  uint64_t m = 16;                 // kept and written to files; no algorithm reads it
  uint64_t m_max = 16;             // most neighbours per node on layers 1 and up
  uint64_t m_max0 = 32;            // most neighbours per node on layer 0
  uint64_t ef_construction = 200;  // result-set size of every layer search during insertion
  uint64_t ef_search = 50;         // lower bound of the layer-0 result-set size of a query
  float ml = 0.36067376f;          // level multiplier, 1 / ln(16) (bits 0x3EB8AA3B)
  bool use_quantization = false;   // kept and written to files; no algorithm reads it

  // The configuration of a graph created with connectivity m: m_max = m, m_max0 = 2m (saturating),
  // ml = 1 / ln(m) in f32. An m below 2 takes the ml of m = 2: ln(1) = 0 would make every node
  // draw the top level, and ln(0) a negative multiplier.
  static HnswConfig with_m(uint64_t m, uint64_t ef_construction, uint64_t ef_search);

  // Refuses (as a value error naming the first bad field) what no usable graph has: m or a
  // neighbour limit below 2, a result-set size of 0, an ml that is not a positive finite number.
  // Both the constructor taking these from a caller and the graph-file reader ask it.
  Result<void> validate() const;

  friend bool operator==(const HnswConfig&, const HnswConfig&) = default;
};

}  // namespace trelm
