#include <windows.h>

#include "equal_copies.h"
#include "file_handle_win32.h"
#include "open_directory.h"

namespace copy_platform {

// Opened without following a reparse point, and sharing no writing and no
// deletion: the bytes compared are those removed.
intptr_t OpenCopy(const Directory& directory, const std::string& name) {
  const std::wstring path = PathIn(directory, name);
  if (path.empty()) return -1;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(file);
    return -1;
  }
  return FromHandle(file);
}

// Through the handle that was compared, so that only that file goes.
bool RemoveCopy(const Directory&, const std::string&, intptr_t handle) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(AsHandle(handle), FileDispositionInfo, &disposition,
                                    sizeof disposition) != FALSE;
}

void CloseCopy(intptr_t handle) {
  if (handle != -1) CloseHandle(AsHandle(handle));
}

// An overwrite in place holds the file under an exclusive lock.
bool LockShared(intptr_t handle) {
  OVERLAPPED whole = {};
  return LockFileEx(AsHandle(handle), LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole) !=
         FALSE;
}

void Unlock(intptr_t handle) {
  OVERLAPPED whole = {};
  UnlockFileEx(AsHandle(handle), 0, MAXDWORD, MAXDWORD, &whole);
}

}  // namespace copy_platform
