#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "file_io.h"

namespace {

// Linux moves at most 0x7ffff000 bytes in one call; requests of 1 GiB stay
// below that.
constexpr size_t kMaxTransfer = size_t{1} << 30;

}  // namespace

int64_t ReadSome(intptr_t handle, uint8_t* buffer, size_t count) {
  for (;;) {
    const ssize_t n = read(static_cast<int>(handle), buffer, std::min(count, kMaxTransfer));
    if (n >= 0 || errno != EINTR) return n;
  }
}
