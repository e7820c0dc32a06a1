#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "file_io.h"

namespace {

// Linux moves at most 0x7ffff000 bytes in one call; requests of 1 GiB stay
// below that.
constexpr size_t kMaxTransfer = size_t{1} << 30;
// The system caches what one write brings in pieces of up to the write's
// size, 2 MiB at most, and memory free in pieces that large it may first
// have to get back (a virtual machine whose host was given it): a file of
// 192 MiB written at once took three times as long in one run of four.
// Pieces of 256 KiB come from memory at hand, with no more time in the
// median than one write and a fraction of the time of smaller ones.
constexpr size_t kWriteAtOnce = size_t{256} << 10;

}  // namespace

int64_t ReadSome(intptr_t handle, uint8_t* buffer, size_t count) {
  for (;;) {
    const ssize_t n = read(static_cast<int>(handle), buffer, std::min(count, kMaxTransfer));
    if (n >= 0 || errno != EINTR) return n;
  }
}

int64_t ReadAt(intptr_t handle, uint64_t offset, uint8_t* buffer, size_t count) {
  for (;;) {
    const ssize_t n = pread(static_cast<int>(handle), buffer, std::min(count, kMaxTransfer),
                            static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool WriteAt(intptr_t handle, uint64_t offset, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = pwrite(static_cast<int>(handle), data, std::min(length, kMaxTransfer),
                             static_cast<off_t>(offset));
    // Nothing has advanced yet, so the same bytes go out again at the same offset.
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure; otherwise the loop could spin without progress.
    if (n <= 0) return false;
    data += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool Shorten(intptr_t handle, uint64_t length) {
  return ftruncate(static_cast<int>(handle), static_cast<off_t>(length)) == 0;
}

bool WriteAll(intptr_t handle, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(static_cast<int>(handle), data, std::min(length, kWriteAtOnce));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}
