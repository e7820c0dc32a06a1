#include <sys/mman.h>

#include <cstdint>

#include "memory.h"

namespace {

constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
constexpr size_t kWorthIt = size_t{8} << 20;

}  // namespace

void PrepareLargeBlock(void* block, size_t size) {
#ifdef MADV_HUGEPAGE
  if (size < kWorthIt) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kLargePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}
