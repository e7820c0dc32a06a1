#include "wide_name_win32.h"

#include <windows.h>

#include <climits>
#include <set>

namespace {

std::set<std::string>& ForeignNames() {
  static std::set<std::string> names;
  return names;
}

const wchar_t kLongPrefix[] = L"\\\\?\\";

// The \\?\ form of a path that is full and normal already.
std::wstring LongForm(const std::wstring& full) {
  // Tested before the UNC case, since this prefix begins with two backslashes as well.
  if (full.compare(0, 4, kLongPrefix) == 0) return full;
  // \\server\share\x is \\?\UNC\server\share\x.
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC" + full.substr(1);
  return kLongPrefix + full;
}

}  // namespace

bool WideFromUtf8(const std::string& utf8, std::wstring* wide) {
  wide->clear();
  if (utf8.empty()) return true;
  if (utf8.size() > INT_MAX) return false;
  const int length = static_cast<int>(utf8.size());
  const int units =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
  // Malformed UTF-8 ends here, with wide left empty.
  if (units <= 0) return false;
  wide->resize(static_cast<size_t>(units));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, &(*wide)[0],
                             units) == units;
}

bool Utf8FromWide(const std::wstring& wide, std::string* utf8) {
  utf8->clear();
  if (wide.empty()) return true;
  // One UTF-16 unit becomes at most three UTF-8 bytes, so the byte count still fits an int.
  if (wide.size() > INT_MAX / 3) return false;
  const int length = static_cast<int>(wide.size());
  // This strict pass only decides the result. The conversion below runs without the flag and puts
  // U+FFFD for an unpaired surrogate, so utf8 is filled even when false is returned.
  bool valid = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length, nullptr, 0,
                                   nullptr, nullptr) > 0;
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  utf8->resize(static_cast<size_t>(bytes));
  valid = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, &(*utf8)[0], bytes, nullptr,
                              nullptr) == bytes &&
          valid;
  return valid;
}

std::string AnsiFromUtf8(const std::string& utf8) {
  std::wstring wide;
  if (!WideFromUtf8(utf8, &wide)) return utf8;
  if (wide.empty()) return std::string();
  const int length = static_cast<int>(wide.size());
  const int bytes =
      WideCharToMultiByte(CP_ACP, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return utf8;
  std::string ansi(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), length, &ansi[0], bytes, nullptr, nullptr);
  return ansi;
}

std::wstring LongPath(const std::wstring& path) {
  if (path.compare(0, 4, kLongPrefix) == 0) return path;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    if (n == 0) return std::wstring();
    // On success the count leaves out the terminating null, otherwise it is the size needed with
    // it. A 300-character path gives 301 at first, then 300 in a buffer of 301.
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  return LongForm(full);
}

std::wstring WorkingDirectoryPath() {
  std::wstring directory;
  for (DWORD size = MAX_PATH;;) {
    directory.resize(size);
    const DWORD n = GetCurrentDirectoryW(size, &directory[0]);
    if (n == 0) return std::wstring();
    if (n < size) {
      directory.resize(n);
      break;
    }
    size = n;
  }
  // The working directory is a full path already.
  return LongForm(directory);
}

std::wstring EntryPath(const std::wstring& name) {
  std::wstring directory = WorkingDirectoryPath();
  if (directory.empty()) return directory;
  // A drive's root is the one that ends in a separator.
  if (directory.back() != L'\\') directory += L'\\';
  return directory + name;
}

void MarkForeignName(const std::string& name) { ForeignNames().insert(name); }

bool IsForeignName(const std::string& name) {
  const std::set<std::string>& names = ForeignNames();
  return names.find(name) != names.end();
}
