#pragma once
// Parameters of one IVF index and their config.json form. The field order is the order of the
// file's members, so do not reorder.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "index/hnsw/hnsw_config.hpp"

namespace trelm {

// Most partitions an index takes. Every partition owns a graph and a file, so a larger count would
// cost memory and file handles out of all proportion; configure_ivf refuses more.
inline constexpr uint64_t IVF_MAX_NLIST = 65536;

struct IvfConfig {
  uint64_t nlist = 100;          // partitions, and centroids once trained
  uint64_t nprobe = 10;          // partitions searched per query
  uint64_t max_iterations = 20;  // most k-means iterations of one training
  float tolerance = 0.001f;      // training stops once the centroids moved less than this (summed squares)
  HnswConfig hnsw_config;        // the graph of every partition

  // The index a database gets when it enters mode Ivf.
  static IvfConfig default_index();
  // The index built by configure_ivf(nlist, nprobe): at most 10 iterations.
  static IvfConfig configured(uint64_t nlist, uint64_t nprobe);

  // Pretty JSON, two spaces per level, floats in their shortest round-trip form; no final newline.
  std::string to_json() const;
  // Reads exactly the members to_json writes (no more, no fewer, each of its type).
  static Result<IvfConfig> from_json(std::string_view text);

  friend bool operator==(const IvfConfig&, const IvfConfig&) = default;
};

}  // namespace trelm
