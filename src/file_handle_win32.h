#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "input_file.h"
#include "wide_name_win32.h"

// What the Windows files of the program share about handles and names.

inline HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
inline intptr_t FromHandle(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

// Wine runs Windows programs on Unix systems, whose file systems differ from
// any of Windows in ways a program has to allow for.
inline bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The path the system gives the open file, as a DOS path; empty where it
// gives none.
inline std::wstring FinalPath(HANDLE file) {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::wstring();
    if (n < path.size()) return std::wstring(path.data(), n);
    path.resize(n + 1);
  }
}

// The \\?\ path of name in directory; empty when name cannot be converted.
inline std::wstring PathIn(const Directory& directory, const std::string& name) {
  std::wstring dir, wide;
  if (!WideFromUtf8(directory.path(), &dir) || !WideFromUtf8(name, &wide) || wide.empty())
    return std::wstring();
  // A drive's root already ends in a separator; \\?\ paths take no empty
  // component.
  if (dir.empty() || dir.back() != L'\\') dir += L'\\';
  return dir + wide;
}

struct HandleInfo {
  FileIdentity identity;
  DWORD attributes = 0;
  DWORD links = 0;
};

inline bool InfoOf(HANDLE file, HandleInfo* info) {
  BY_HANDLE_FILE_INFORMATION by;
  if (!GetFileInformationByHandle(file, &by)) return false;
  info->identity.volume = by.dwVolumeSerialNumber;
  info->identity.index = uint64_t{by.nFileIndexHigh} << 32 | by.nFileIndexLow;
  info->identity.size = uint64_t{by.nFileSizeHigh} << 32 | by.nFileSizeLow;
  info->identity.modified = static_cast<int64_t>(uint64_t{by.ftLastWriteTime.dwHighDateTime} << 32 |
                                                 by.ftLastWriteTime.dwLowDateTime);
  // The change time moves with every write and every change of attributes,
  // also when a program puts the last-write time back.
  FILE_BASIC_INFO basic;
  info->identity.changed = GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)
                               ? basic.ChangeTime.QuadPart
                               : 0;
  info->attributes = by.dwFileAttributes;
  info->links = by.nNumberOfLinks;
  return true;
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Hands the handle on to whatever owns it next.
  HANDLE Release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

// A security descriptor that GetSecurityInfo allocated.
class LocalMemory {
 public:
  LocalMemory() = default;
  ~LocalMemory() { LocalFree(memory_); }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  PSECURITY_DESCRIPTOR* out() { return &memory_; }
  PSECURITY_DESCRIPTOR get() const { return memory_; }

 private:
  PSECURITY_DESCRIPTOR memory_ = nullptr;
};
