// hnswlib as a peer of trelm's graph. hnswlib 0.6's headers define functions and globals that are
// not inline, so two translation units including them do not link: the suite includes them in
// hnswlib_peer.cpp only, and every section uses hnswlib through this class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace bench {

class HnswlibGraph {
 public:
  // A graph over n unit-length rows in hnswlib's inner-product space (which then ranks by cosine),
  // built by addPoint from `threads` threads pulling row indexes from one counter; labels are the
  // row indexes.
  HnswlibGraph(const float* unit_rows, size_t n, size_t dim, size_t m, size_t ef_construction, size_t threads,
               size_t seed);
  ~HnswlibGraph();
  HnswlibGraph(const HnswlibGraph&) = delete;
  HnswlibGraph& operator=(const HnswlibGraph&) = delete;

  // Not to be called while searches run.
  void set_ef(size_t ef);
  // Labels of the k best, any order. Safe from many threads at once.
  std::vector<int64_t> search(const float* unit_query, size_t k) const;
  // What the index holds besides the vectors: per element its level-0 list block and label, the
  // pointer to its upper lists, its level and its lock, plus the upper lists themselves.
  double graph_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
