/*
 * Builds an hnswlib HierarchicalNSW graph in inner-product space and answers single-query searches
 * on it. The Impl holds the space and the index together, and the space must be built first
 * because the index keeps a pointer to it. The constructor sizes the index for n elements, then
 * fills it from several threads. Searches copy hnswlib's result queue into a vector of labels, and
 * graph_bytes sums the sizes of the index's link structures.
 */
#include "hnswlib_peer.hpp"

#include <hnswlib/hnswlib.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace bench {

struct HnswlibGraph::Impl {
  explicit Impl(size_t dim) : space(dim) {}
  hnswlib::InnerProductSpace space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
};

HnswlibGraph::HnswlibGraph(const float* unit_rows, size_t n, size_t dim, size_t m, size_t ef_construction,
                           size_t threads, size_t seed)
    : impl_(std::make_unique<Impl>(dim)) {
  // Capacity is exactly n, since the n rows are the only ones ever added.
  impl_->index = std::make_unique<hnswlib::HierarchicalNSW<float>>(&impl_->space, n, m, ef_construction, seed);
  auto& index = *impl_->index;
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      // Each fetch_add hands out a distinct row, so every row is added once, with its row index as
      // its label.
      for (size_t i; (i = next.fetch_add(1)) < n;) index.addPoint(unit_rows + i * dim, i);
    });
  for (auto& th : pool) th.join();
}

HnswlibGraph::~HnswlibGraph() = default;

void HnswlibGraph::set_ef(size_t ef) { impl_->index->setEf(ef); }

std::vector<int64_t> HnswlibGraph::search(const float* unit_query, size_t k) const {
  auto top = impl_->index->searchKnn(unit_query, k);
  std::vector<int64_t> out;
  out.reserve(top.size());
  // Labels come out in the queue's pop order, which is why search promises no order.
  for (; !top.empty(); top.pop()) out.push_back(static_cast<int64_t>(top.top().second));
  return out;
}

double HnswlibGraph::graph_bytes() const {
  const auto& h = *impl_->index;
  const size_t n = h.cur_element_count;
  // Per element: the level-0 block minus the vector, plus the upper-list pointer, the level int
  // and the lock.
  double bytes = double(n) * double(h.size_data_per_element_ - h.data_size_ + sizeof(void*) + sizeof(int) +
                                    sizeof(std::mutex));
  // An element at level 2 adds two upper-level lists; at level 0 it adds none.
  for (size_t i = 0; i < n; ++i) bytes += double(h.element_levels_[i]) * double(h.size_links_per_element_);
  return bytes;
}

}  // namespace bench
