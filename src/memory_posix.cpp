#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "memory.h"
#include "thread_counts.h"

namespace {

// The large page of x86-64 and of arm64 with 4 KiB pages. Where large pages
// are another size the advice still holds; only fewer of them fit.
constexpr size_t kLargePage = size_t{2} << 20;
// Below this a block holds too few large pages to repay their zeroing.
constexpr size_t kWorthIt = size_t{8} << 20;
// The least that a thread of its own backs with pages.
constexpr size_t kPerThread = size_t{32} << 20;

void Back(char* start, size_t size) { madvise(start, size, MADV_POPULATE_WRITE); }

/*
 * Backs the block with pages before it is read into. The system zeroes
 * each page it hands out, and a page whose memory it must first get back
 * (a virtual machine whose host was given the memory the system left free)
 * takes several times as long: under the read, one large page after
 * another, a file of 256 MiB without a line end then took up to six times
 * as long as in other runs. Backed by several threads side by side, each
 * a part of the block, the wait is shared out. Where this cannot be done (a
 * system before Linux 5.14, no thread), the pages come under the read.
 */
void BackSideBySide(void* block, size_t size) {
  const size_t parts = std::min(RunThreads().preparing, size / kPerThread);
  if (parts < 2) return;
  const size_t step = (size / parts + kLargePage - 1) / kLargePage * kLargePage;
  char* const start = static_cast<char*>(block);
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(parts - 1);
    for (size_t at = step; at < size; at += step)
      helpers.emplace_back(Back, start + at, std::min(step, size - at));
  } catch (...) {
    // The parts without a helper come under the read.
  }
  Back(start, std::min(step, size));
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace

void* AllocateBlock(size_t size) {
  if (size < kWorthIt) return std::malloc(size);
  // Aligned, so that the block is large pages from its first byte. A block
  // this size is mostly a mapping of its own, which realloc moves or extends
  // with its advice when a file grows while it is read.
  void* block = nullptr;
  if (posix_memalign(&block, kLargePage, size) != 0) return nullptr;
  madvise(block, size, MADV_HUGEPAGE);
  BackSideBySide(block, size);
  return block;
}
