/*
 * Provides a read-only file map and an exact cosine top-k scan over row-major float records. The
 * scan's constructor computes each record's inverse norm once. Search then scores every record as
 * dot product times both inverse norms, split across TBB tasks that each keep their k best in a
 * heap. The heaps are merged by the reduction and sorted best first.
 */
#include "plain_scan.hpp"

#include <fcntl.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace bench {

namespace {

// Needs AVX-512F at run time. It takes 16 floats per step and the rest with a masked load, so for
// n = 100 six steps cover 96 and the tail mask (1 << 4) - 1 loads the last 4, with the unloaded
// lanes zero so they add nothing.
__attribute__((target("avx512f"))) float dot(const float* a, const float* b, size_t n) {
  __m512 acc = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) acc = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc);
  if (i < n) {
    const __mmask16 tail = static_cast<__mmask16>((1u << (n - i)) - 1);
    acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, a + i), _mm512_maskz_loadu_ps(tail, b + i), acc);
  }
  return _mm512_reduce_add_ps(acc);
}

}  // namespace

// Throws if the open or the map fails, closing the descriptor on a failed map; the whole file is
// mapped shared and read-only.
MappedFile::MappedFile(const std::filesystem::path& p) {
  fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open " + p.string());
  size_ = std::filesystem::file_size(p);
  void* m = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) {
    ::close(fd_);
    throw std::runtime_error("cannot map " + p.string());
  }
  data_ = static_cast<const unsigned char*>(m);
}

MappedFile::~MappedFile() {
  ::munmap(const_cast<unsigned char*>(data_), size_);
  ::close(fd_);
}

// A zero record gets inverse norm 0, so it scores 0 instead of dividing by zero.
PlainScan::PlainScan(const float* records, size_t n, size_t dim)
    : records_(records), n_(n), dim_(dim), inv_norm_(n) {
  for (size_t i = 0; i < n; ++i) {
    const float s = dot(row(i), row(i), dim);
    inv_norm_[i] = s > 0 ? 1.0f / std::sqrt(s) : 0.0f;
  }
}

// A zero query likewise gets inverse norm 0, which makes every score 0.
std::vector<int64_t> PlainScan::search(const float* query, size_t k) const {
  const float qq = dot(query, query, dim_);
  const float inv_q = qq > 0 ? 1.0f / std::sqrt(qq) : 0.0f;
  using Heap = std::vector<std::pair<float, int64_t>>;  // min-heap of the best k so far
  auto worse_first = [](const auto& a, const auto& b) { return a.first > b.first; };
  // Fills the heap up to k entries, then replaces the current worst only on a strictly higher
  // score, so a tie with the k-th best keeps the entry offered first.
  auto offer = [&](Heap& h, float s, int64_t i) {
    if (h.size() < k) {
      h.emplace_back(s, i);
      std::push_heap(h.begin(), h.end(), worse_first);
    } else if (s > h.front().first) {
      std::pop_heap(h.begin(), h.end(), worse_first);
      h.back() = {s, i};
      std::push_heap(h.begin(), h.end(), worse_first);
    }
  };
  // Ranges of at least 1024 rows go to tasks; the join offers one heap's entries into the other,
  // so the result holds at most k entries, fewer when n < k.
  Heap best = tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, n_, 1024), Heap{},
      [&](const tbb::blocked_range<size_t>& r, Heap h) {
        for (size_t i = r.begin(); i != r.end(); ++i)
          offer(h, dot(query, row(i), dim_) * inv_q * inv_norm_[i], static_cast<int64_t>(i));
        return h;
      },
      [&](Heap a, const Heap& b) {
        for (const auto& [s, i] : b) offer(a, s, i);
        return a;
      });
  std::sort(best.begin(), best.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<int64_t> out;
  for (const auto& hit : best) out.push_back(hit.second);
  return out;
}

}  // namespace bench
