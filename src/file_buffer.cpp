#include "file_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "file_io.h"
#include "memory.h"

namespace {

// A read asks for no more than this, so that each piece read is hashed
// while it is still in the processor's cache.
constexpr size_t kReadAtOnce = ContentHashes::PieceSize * 16;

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
  capacity_ = 0;
}

void FileBuffer::Clear() { Release(); }

bool FileBuffer::Load(const char* path, EntryType listed) {
  Clear();
  loaded_path_ = path;
  FileOrigin opened;
  const std::unique_ptr<ByteSource> file = SystemFiles().Open(path, listed, &opened);
  return file != nullptr && ReadOpened(*file, opened);
}

bool FileBuffer::LoadOpened(ByteSource& source, const FileOrigin& opened) {
  Clear();
  return ReadOpened(source, opened);
}

bool FileBuffer::ReadOpened(ByteSource& source, const FileOrigin& opened) {
  origin = opened;
  if (ReadAll(source)) {
    return true;
  }
  origin = FileOrigin();
  return false;
}

bool FileBuffer::LoadFrom(ByteSource& source) {
  Clear();
  return ReadAll(source);
}

bool FileBuffer::ReadAll(ByteSource& source) {
  if (source.size() > MaxContentLength) return false;
  uint64_t capacity = CapacityFor(source.size());
  if (capacity > SIZE_MAX) return false;
  data = static_cast<uint8_t*>(AllocateBlock(static_cast<size_t>(capacity)));
  if (data == nullptr) return false;
  ContentHashes& hashes = origin.content;
  hashes.Clear();
  uint64_t count = 0;
  for (;;) {
    const size_t request = static_cast<size_t>(std::min<uint64_t>(capacity - count, kReadAtOnce));
    const int64_t got = source.Read(data + count, request);
    if (got < 0) break;
    count += static_cast<uint64_t>(got);
    if (!hashes.Take(data, count)) break;
    // A read that stops short right at the size the file had when it was
    // opened has met the file's end, without a further read to say so:
    // whatever a writer appends from then on it could as well have appended
    // after the read, and a rewrite sees it in the size before the rename.
    if (got == 0 || (count == source.size() && static_cast<size_t>(got) < request)) {
      if (!hashes.Finish(data, count)) break;
      length = static_cast<uint32_t>(count);
      capacity_ = static_cast<size_t>(capacity);
      return true;
    }
    if (count > MaxContentLength) break;
    if (capacity - count >= ReadChunkSize) continue;
    // The file is longer than it said: it grows while it is being read.
    capacity += ReadChunkSize;
    if (capacity > SIZE_MAX) break;
    void* grown = std::realloc(data, static_cast<size_t>(capacity));
    if (grown == nullptr) break;
    data = static_cast<uint8_t*>(grown);
  }
  hashes.Clear();
  Clear();
  return false;
}

uint32_t FileBuffer::RebuildLines(const uint8_t* in, uint32_t length, uint8_t* out, bool* cut) {
  const uint8_t* p = in;
  const uint8_t* const end = in + length;
  uint8_t* const start = out;
  *cut = false;
  while (p < end) {
    const uint8_t* line_end = FindLineEnd(p, end);
    size_t n = static_cast<size_t>(line_end - p);
    if (n > MaxLineLength) {
      n = MaxLineLength;
      *cut = true;
    }
    if (n > 0) {
      // Up to the first change, a rebuild in place leaves each line where it is.
      if (out != p) std::memmove(out, p, n);
      out[n] = '\r';
      out[n + 1] = '\n';
      out += n + 2;
    }
    p = line_end < end ? line_end + 2 : end;
  }
  return static_cast<uint32_t>(out - start);
}

// The lines are rebuilt within the file's own block, which Load leaves
// with room to spare: a run holds one copy of a file, never two, and what
// it needs of the bytes read later on is in origin.content.
bool FileBuffer::FixLines() {
  if (data == nullptr) return false;
  const size_t rebuilt_size = size_t{length} + 2;
  if (capacity_ < rebuilt_size) {
    void* grown = std::realloc(data, rebuilt_size);
    if (grown == nullptr) return false;
    data = static_cast<uint8_t*>(grown);
    capacity_ = rebuilt_size;
  }
  bool cut = false;
  length = RebuildLines(data, length, data, &cut);
  // A block more than twice what it now holds shrinks where it is: a
  // window of small files to be rewritten, each in a block with room for a
  // whole read chunk, would otherwise hold many times their size.
  const size_t held = size_t{length} + 2;
  if (cut && capacity_ / 2 > held) {
    void* shrunk = std::realloc(data, held);
    if (shrunk != nullptr) {
      data = static_cast<uint8_t*>(shrunk);
      capacity_ = held;
    }
  }
  return cut;
}

// A file alone: nothing else holds descriptors, memory or space to give
// back, and no later name of it is read, so each step is taken once.
bool FileBuffer::Save(const char* path) {
  if (data == nullptr) return false;
  FileOrigin elsewhere;
  const FileOrigin* target = &origin;
  if (origin.directory == nullptr || loaded_path_ != path) {
    if (SystemFiles().Open(path, EntryType::kUnknown, &elsewhere) == nullptr) return false;
    // Not what was read: replaced whatever it holds.
    elsewhere.confirm_content = false;
    target = &elsewhere;
  }
  FileSystem& files = SystemFiles();
  StagedFile staged;
  if (!files.Stage(*target, data, length, &staged) || !files.Flush(staged) || !files.Commit(staged))
    return false;
  // In place whatever this says: a failure only means that a power cut
  // could still undo the rename.
  files.SyncDirectory(*target->directory);
  return true;
}
