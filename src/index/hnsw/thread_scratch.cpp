// The per-thread working memory of the graph walks.
#include "index/hnsw/layer_search.hpp"
#include "index/hnsw/visited_set.hpp"

namespace trelm::hnsw {

Scratch& Scratch::for_this_thread() {
  thread_local Scratch s;
  return s;
}

VisitedSet& VisitedSet::for_this_thread() {
  thread_local VisitedSet set;
  return set;
}

}  // namespace trelm::hnsw
