/*
 * Copies and compares file content in pieces held on the stack, on top of the system's ReadAt and
 * WriteAll. The loops advance by what a read returned, not by what was asked for, so a short read
 * only costs another round. HoldsContent goes through HoldsPiece, which has ReadFull gather a
 * whole piece before it is hashed.
 */
#include "file_io.h"

#include <algorithm>
#include <cstring>

namespace {

// The unit the content is hashed in as well.
constexpr size_t kPiece = ContentHashes::PieceSize;

}  // namespace

bool CopyContent(intptr_t from, intptr_t to, uint64_t length, bool* touched) {
  uint8_t piece[kPiece];
  for (uint64_t offset = 0; offset < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, length - offset));
    const int64_t got = ReadAt(from, offset, piece, want);
    // An end of file before length bytes fails like an error, so a source that shrank does not
    // pass for a full copy.
    if (got <= 0) return false;
    *touched = true;
    // touched is set by now, since a failing WriteAll may already have written part of the piece.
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

int64_t ReadFull(intptr_t handle, uint64_t offset, uint8_t* buffer, size_t count) {
  size_t held = 0;
  while (held < count) {
    const int64_t got = ReadAt(handle, offset + held, buffer + held, count - held);
    if (got < 0) return -1;
    if (got == 0) break;
    held += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(held);
}

bool HoldsPiece(intptr_t handle, const ContentHashes& read, size_t i) {
  uint8_t piece[ContentHashes::PieceSize];
  const size_t want = read.PieceLength(i);
  // A piece of length 0 is refused before anything is read.
  return want > 0 &&
         ReadFull(handle, uint64_t{i} * ContentHashes::PieceSize, piece, want) ==
             static_cast<int64_t>(want) &&
         read.PieceIs(i, piece, want);
}

bool HoldsContent(intptr_t handle, const ContentHashes& read) {
  for (size_t i = 0; i < read.pieces(); ++i)
    if (!HoldsPiece(handle, read, i)) return false;
  uint8_t after;
  // Only 0 means the file ends here; one more byte (1) or an error (-1) fails.
  return ReadAt(handle, read.length(), &after, 1) == 0;
}
