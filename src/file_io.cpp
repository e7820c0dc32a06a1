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

// FNV-1a over 64 bits: it takes bytes one at a time, so pieces of any size
// give one result.
uint64_t ContentHash(const uint8_t* data, size_t length, uint64_t hash) {
  if (hash == 0) hash = 14695981039346656037ull;
  for (size_t i = 0; i < length; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  return hash;
}

bool HoldsContent(intptr_t handle, uint64_t length, uint64_t hash) {
  uint8_t piece[kPiece];
  uint64_t seen = ContentHash(nullptr, 0);
  uint64_t offset = 0;
  for (;;) {
    const int64_t got = ReadAt(handle, offset, piece, sizeof piece);
    if (got < 0) return false;
    if (got == 0) break;
    seen = ContentHash(piece, static_cast<size_t>(got), seen);
    offset += static_cast<uint64_t>(got);
    if (offset > length) return false;
  }
  return offset == length && seen == hash;
}
