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
  // Only the whole large pages inside the block.
  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  const size_t lead = static_cast<size_t>((kLargePage - start % kLargePage) % kLargePage);
  const size_t span = (size - lead) / kLargePage * kLargePage;
  if (span > 0) madvise(static_cast<char*>(block) + lead, span, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}
