#include "file_io.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kPiece = size_t{64} << 10;

}  // namespace

bool CopyContent(intptr_t from, intptr_t to, uint64_t length, bool* touched) {
  uint8_t piece[kPiece];
  for (uint64_t offset = 0; offset < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, length - offset));
    const int64_t got = ReadAt(from, offset, piece, want);
    if (got <= 0) return false;
    *touched = true;
    if (!WriteAll(to, piece, static_cast<size_t>(got))) return false;
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

bool SameContent(intptr_t a, intptr_t b, uint64_t length) {
  uint8_t mine[kPiece / 2];
  uint8_t theirs[kPiece / 2];
  for (uint64_t offset = 0; offset < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof mine, length - offset));
    const int64_t got = ReadAt(a, offset, mine, want);
    if (got <= 0 || ReadAt(b, offset, theirs, static_cast<size_t>(got)) != got ||
        std::memcmp(mine, theirs, static_cast<size_t>(got)) != 0)
      return false;
    offset += static_cast<uint64_t>(got);
  }
  return true;
}
