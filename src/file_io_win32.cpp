#include <windows.h>

#include <algorithm>

#include "file_io.h"

namespace {

// ReadFile takes a DWORD count; pieces of 1 GiB, as on the other systems.
constexpr size_t kMaxTransfer = size_t{1} << 30;

}  // namespace

int64_t ReadSome(intptr_t handle, uint8_t* buffer, size_t count) {
  DWORD got = 0;
  const DWORD n = static_cast<DWORD>(std::min(count, kMaxTransfer));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle), buffer, n, &got, nullptr)) return -1;
  return got;
}
