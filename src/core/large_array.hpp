#pragma once
// Arrays that searches read at random, a graph's lists above all, asked of the kernel on 2 MiB
// pages: on 4 KiB pages nearly every step of a walk over a large graph also misses the TLB.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>

namespace trelm {

// Asks for 2 MiB pages over the whole pages of [p, p + bytes) that no page has been faulted in
// yet; a range too small to hold one, or a kernel that refuses, leaves it as it is.
void advise_huge_pages(void* p, std::size_t bytes);

// n values of `fill`, advised before the first write, so that the pages are large from the start.
template <class T>
std::unique_ptr<T[]> large_array(std::size_t n, T fill) {
  static_assert(std::is_trivially_default_constructible_v<T>);
  std::unique_ptr<T[]> a(new T[n]);
  advise_huge_pages(a.get(), n * sizeof(T));
  std::fill(a.get(), a.get() + n, fill);
  return a;
}

}  // namespace trelm
