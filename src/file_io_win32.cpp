#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "file_io.h"

namespace {

constexpr size_t kMaxTransfer = size_t{1} << 30;

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

bool WriteAll(HANDLE file, const uint8_t* data, size_t length) {
  while (length > 0) {
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(std::min(length, kMaxTransfer));
    if (!WriteFile(file, data, n, &written, nullptr) || written == 0) return false;
    data += written;
    length -= written;
  }
  return true;
}

// A new file beside path, created exclusively. Its name ends in ".tmp", so
// that neither it nor its short alias ever matches "*.tic", even when a
// killed run leaves it behind.
HANDLE CreateTemporary(const std::string& path, std::string* name) {
  // Room for the suffix within MAX_PATH.
  const std::string base = path.substr(0, 200);
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%lu-%u.tmp", GetCurrentProcessId(), attempt);
    *name = base + suffix;
    HANDLE file = CreateFileA(name->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

DWORD LinkCount(const char* path) {
  HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info;
  const DWORD links = GetFileInformationByHandle(file, &info) ? info.nNumberOfLinks : 0;
  CloseHandle(file);
  return links;
}

// For a file with more than one name, which a rename would split in two.
// The complete new content is already on disk in `temp`, so if this fails
// half way the temporary file is kept and the repaired content is not lost.
bool OverwriteInPlace(const char* path, const std::string& temp, const uint8_t* data,
                      size_t length) {
  HANDLE file =
      CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DeleteFileA(temp.c_str());
    return false;
  }
  bool ok = WriteAll(file, data, length) && SetEndOfFile(file) && FlushFileBuffers(file);
  ok = CloseHandle(file) && ok;
  if (ok) DeleteFileA(temp.c_str());
  return ok;
}

}  // namespace

InputFile::~InputFile() {
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
}

bool InputFile::Open(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  handle_ = reinterpret_cast<intptr_t>(file);
  LARGE_INTEGER size;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) return false;
  size_ = static_cast<uint64_t>(size.QuadPart);
  return true;
}

int64_t InputFile::Read(uint8_t* buffer, size_t count) {
  DWORD got = 0;
  const DWORD n = static_cast<DWORD>(std::min(count, kMaxTransfer));
  if (!ReadFile(AsHandle(handle_), buffer, n, &got, nullptr)) return -1;
  return got;
}

bool ReplaceFileContent(const char* path, const uint8_t* data, size_t length) {
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return false;
  const DWORD links = LinkCount(path);
  if (links == 0) return false;

  std::string temp;
  HANDLE file = CreateTemporary(path, &temp);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = WriteAll(file, data, length) && FlushFileBuffers(file);
  ok = CloseHandle(file) && ok;
  // Hidden, system and archive flags go with the content to the new file.
  ok = ok && SetFileAttributesA(temp.c_str(), attributes);
  if (!ok) {
    DeleteFileA(temp.c_str());
    return false;
  }
  if (links > 1) return OverwriteInPlace(path, temp, data, length);
  // One rename, which either happens whole or not at all, and returns only
  // once it is on disk.
  if (!MoveFileExA(temp.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileA(temp.c_str());
    return false;
  }
  return true;
}
