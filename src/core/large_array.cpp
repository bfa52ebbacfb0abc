#include "core/large_array.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace trelm {

void advise_huge_pages(void* p, std::size_t bytes) {
  constexpr std::uintptr_t kPage = 4096, kHuge = std::uintptr_t{2} << 20;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (at + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = (at + bytes) & ~(kPage - 1);
  // Advice splits the mapping it lands in; below one large page it could not take effect anyway.
  if (last <= first || last - first < kHuge) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace trelm
