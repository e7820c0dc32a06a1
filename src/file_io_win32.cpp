/*
 * Implements the byte transfers with ReadFile and WriteFile. The counts are used as soon as a call
 * returns, so handles must be opened for synchronous use. Reads make one call and may come back
 * short; writes loop until all bytes are out.
 */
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
  // At the end of the file this call succeeds with got left at 0, which is the end mark callers
  // expect.
  if (!ReadFile(reinterpret_cast<HANDLE>(handle), buffer, n, &got, nullptr)) return -1;
  return got;
}

int64_t ReadAt(intptr_t handle, uint64_t offset, uint8_t* buffer, size_t count) {
  OVERLAPPED at = {};
  // The offset is split into two halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD n = static_cast<DWORD>(std::min(count, kMaxTransfer));
  // With an explicit offset, reading past the end fails with ERROR_HANDLE_EOF; turning that into 0
  // lets ReadFull stop normally.
  if (!ReadFile(reinterpret_cast<HANDLE>(handle), buffer, n, &got, &at))
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return got;
}

bool WriteAt(intptr_t handle, uint64_t offset, const uint8_t* data, size_t length) {
  while (length > 0) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(std::min(length, kMaxTransfer));
    // Success with 0 bytes written also fails, as the loop would not advance.
    if (!WriteFile(reinterpret_cast<HANDLE>(handle), data, n, &written, &at) || written == 0)
      return false;
    data += written;
    offset += written;
    length -= written;
  }
  return true;
}

bool Shorten(intptr_t handle, uint64_t length) {
  FILE_END_OF_FILE_INFO end = {};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  // Sets the length directly, without first moving the file's position as SetEndOfFile would need.
  return SetFileInformationByHandle(reinterpret_cast<HANDLE>(handle), FileEndOfFileInfo, &end,
                                    sizeof end) != FALSE;
}

bool WriteAll(intptr_t handle, const uint8_t* data, size_t length) {
  while (length > 0) {
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(std::min(length, kMaxTransfer));
    if (!WriteFile(reinterpret_cast<HANDLE>(handle), data, n, &written, nullptr) || written == 0)
      return false;
    data += written;
    length -= written;
  }
  return true;
}
