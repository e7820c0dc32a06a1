#include <sys/mman.h>

#include <cstdlib>

#include "memory.h"

namespace {

// The large page of x86-64 and of arm64 with 4 KiB pages. Where large pages
// are another size the advice still holds; only fewer of them fit.
constexpr size_t kLargePage = size_t{2} << 20;
// Below this a block holds too few large pages to repay their zeroing.
constexpr size_t kWorthIt = size_t{8} << 20;

}  // namespace

void* AllocateBlock(size_t size) {
  if (size < kWorthIt) return std::malloc(size);
  // Aligned, so that the block is large pages from its first byte. A block
  // this size is mostly a mapping of its own, which realloc moves or extends
  // with its advice when a file grows while it is read.
  void* block = nullptr;
  if (posix_memalign(&block, kLargePage, size) != 0) return nullptr;
  madvise(block, size, MADV_HUGEPAGE);
  return block;
}
