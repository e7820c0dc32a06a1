#include "file_buffer.h"

#include <cstdlib>
#include <cstring>

#include "file_io.h"
#include "memory.h"

namespace {

// The size of the first block for a file that reports `size` bytes: the
// smallest InitialCapacity plus whole ReadChunkSize steps that leaves a read
// chunk of room behind the content, so that a file whose size is known is
// read without ever moving the block.
uint64_t CapacityFor(uint64_t size) {
  const uint64_t needed = size + FileBuffer::ReadChunkSize;
  if (needed <= FileBuffer::InitialCapacity) return FileBuffer::InitialCapacity;
  const uint64_t steps = (needed - FileBuffer::InitialCapacity + FileBuffer::ReadChunkSize - 1) /
                         FileBuffer::ReadChunkSize;
  return FileBuffer::InitialCapacity + steps * FileBuffer::ReadChunkSize;
}

// The first CR LF pair at or after `p`, or `end` when there is none. A CR
// without an LF right after it is ordinary content.
const uint8_t* FindLineEnd(const uint8_t* p, const uint8_t* end) {
  while (p < end) {
    const void* cr = std::memchr(p, '\r', static_cast<size_t>(end - p));
    if (cr == nullptr) return end;
    p = static_cast<const uint8_t*>(cr);
    if (p + 1 < end && p[1] == '\n') return p;
    ++p;
  }
  return end;
}

}  // namespace

FileBuffer::~FileBuffer() { Release(); }

void FileBuffer::Release() {
  std::free(data);
  data = nullptr;
  length = NothingHeld;
}

void FileBuffer::Clear() { Release(); }

bool FileBuffer::Load(const char* path) {
  Clear();
  InputFile file;
  if (!file.Open(path) || file.size() > MaxContentLength) return false;

  uint64_t capacity = CapacityFor(file.size());
  if (capacity > SIZE_MAX) return false;
  data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity)));
  if (data == nullptr) return false;
  PrepareLargeBlock(data, static_cast<size_t>(capacity));
  uint64_t count = 0;
  for (;;) {
    const int64_t got = file.Read(data + count, static_cast<size_t>(capacity - count));
    if (got < 0) break;
    if (got == 0) {
      length = static_cast<uint32_t>(count);
      return true;
    }
    count += static_cast<uint64_t>(got);
    if (count > MaxContentLength) break;
    if (capacity - count >= ReadChunkSize) continue;
    // The file is longer than it said: it grows while it is being read.
    capacity += ReadChunkSize;
    if (capacity > SIZE_MAX) break;
    void* grown = std::realloc(data, static_cast<size_t>(capacity));
    if (grown == nullptr) break;
    data = static_cast<uint8_t*>(grown);
  }
  Clear();
  return false;
}

/*
 * Rebuilds the content line by line: each line keeps at most MaxLineLength
 * bytes and ends in CR LF, and empty lines are left out. Returns whether any
 * line was cut. The new block is sized so that it never has to grow: every
 * CR LF written stands in for the one that ended its line, except after a
 * last line without one, which takes the 2 spare bytes.
 */
bool FileBuffer::FixLines() {
  if (data == nullptr) return false;
  uint8_t* rebuilt = static_cast<uint8_t*>(std::malloc(size_t{length} + 2));
  if (rebuilt == nullptr) return false;
  PrepareLargeBlock(rebuilt, size_t{length} + 2);

  const uint8_t* p = data;
  const uint8_t* const end = data + length;
  uint8_t* out = rebuilt;
  bool cut = false;
  while (p < end) {
    const uint8_t* line_end = FindLineEnd(p, end);
    size_t n = static_cast<size_t>(line_end - p);
    if (n > MaxLineLength) {
      n = MaxLineLength;
      cut = true;
    }
    if (n > 0) {
      std::memcpy(out, p, n);
      out[n] = '\r';
      out[n + 1] = '\n';
      out += n + 2;
    }
    p = line_end < end ? line_end + 2 : end;
  }

  const uint32_t rebuilt_length = static_cast<uint32_t>(out - rebuilt);
  Clear();
  data = rebuilt;
  length = rebuilt_length;
  return cut;
}

bool FileBuffer::Save(const char* path) {
  if (data == nullptr) return false;
  return ReplaceFileContent(path, data, length);
}
