#include <windows.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "file_handle_win32.h"
#include "report.h"
#include "wide_name_win32.h"
#include "working_directory.h"

namespace {

// Wine's code page of Unix names, which the Windows headers do not name.
constexpr UINT kUnixCodePage = 65010;

std::wstring FromUnix(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > INT_MAX / 2) return std::wstring();
  const int length = static_cast<int>(bytes.size());
  const int units = MultiByteToWideChar(kUnixCodePage, 0, bytes.data(), length, nullptr, 0);
  if (units <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(kUnixCodePage, 0, bytes.data(), length, &wide[0], units);
  return wide;
}

std::string ToUnix(const std::wstring& wide) {
  if (wide.empty() || wide.size() > INT_MAX / 4) return std::string();
  const int length = static_cast<int>(wide.size());
  const int bytes =
      WideCharToMultiByte(kUnixCodePage, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string narrow(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(kUnixCodePage, 0, wide.data(), length, &narrow[0], bytes, nullptr, nullptr);
  return narrow;
}

// Wine opens a Unix path given as \\?\unix followed by the path.
std::wstring UnixPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::wstring();
  std::wstring wide = FromUnix(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return wide.empty() ? wide : L"\\\\?\\unix" + wide;
}

HANDLE OpenUnixDirectory(const std::string& path) {
  const std::wstring wide = UnixPath(path);
  if (wide.empty()) return INVALID_HANDLE_VALUE;
  return CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool SameDirectory(HANDLE a, HANDLE b) {
  HandleInfo first, second;
  return InfoOf(a, &first) && InfoOf(b, &second) && first.identity.SameFile(second.identity);
}

using UnixNameOf = char*(CDECL*)(const wchar_t*);

// The Unix path that Wine gives the Windows path; empty when it has none.
std::string UnixName(UnixNameOf unix_name_of, const std::wstring& path) {
  char* name = unix_name_of(path.c_str());
  if (name == nullptr) return std::string();
  std::string unix_name(name);
  HeapFree(GetProcessHeap(), 0, name);
  return unix_name;
}

std::wstring CurrentDirectory() {
  std::wstring directory;
  for (DWORD size = MAX_PATH;;) {
    directory.resize(size);
    const DWORD n = GetCurrentDirectoryW(size, &directory[0]);
    if (n == 0) return std::wstring();
    if (n < size) return directory.substr(0, n);
    size = n;
  }
}

/*
 * The /proc directory of this process ("/proc/4711"); empty where there is
 * none. Wine gives no call for the Unix process number, and /proc/self names
 * the wineserver, which opens every file for its clients. A name is looked up
 * by the process itself, though, and /proc/self/task/N exists there only for
 * a thread N of this process: of the processes that /proc lists, this one is
 * the only such thread.
 */
std::string OwnProcessDirectory() {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(L"\\\\?\\unix\\proc\\*", FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return std::string();
  std::string directory;
  do {
    const std::wstring number = found.cFileName;
    if (number.empty() || number.find_first_not_of(L"0123456789") != std::wstring::npos) continue;
    const std::wstring task = L"\\\\?\\unix\\proc\\self\\task\\" + number;
    if (GetFileAttributesW(task.c_str()) != INVALID_FILE_ATTRIBUTES) {
      directory = "/proc/" + ToUnix(number);
      break;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return directory;
}

// The value of `name` in the environment the Unix side started the process
// with; Wine leaves PWD out of the environment it gives a Windows program.
std::string UnixEnvironmentValue(const std::string& process, const std::string& name) {
  Handle file(CreateFileW(UnixPath(process + "/environ").c_str(), GENERIC_READ, kShareAll, nullptr,
                          OPEN_EXISTING, 0, nullptr));
  if (!file.valid()) return std::string();
  std::string environment;
  char chunk[65536];
  DWORD got = 0;
  while (environment.size() < (size_t{1} << 24) &&
         ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got > 0)
    environment.append(chunk, got);
  const std::string prefix = name + "=";
  for (size_t at = 0; at < environment.size();) {
    size_t end = environment.find('\0', at);
    if (end == std::string::npos) end = environment.size();
    if (environment.compare(at, prefix.size(), prefix) == 0)
      return environment.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
  }
  return std::string();
}

void SayOnStandardError(const std::string& line) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0, written = 0;
  if (GetConsoleMode(error, &mode)) {
    const std::wstring wide = FromUnix(line);
    WriteConsoleW(error, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  } else {
    WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
}

}  // namespace

/*
 * Windows starts a program in the directory it is given. Wine makes the Unix
 * directory a Windows path first, and that path may name another directory
 * or none. The directory it started from is the process's Unix working
 * directory, named by PWD where PWD leads there (the rule Wine follows
 * itself); when that cannot be read, or Wine cannot say what Unix directory
 * it gave, nothing can be compared and the run goes on.
 */
bool WorkingDirectoryIsWhereStarted() {
  if (!UnderWine()) return true;
  FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
  if (found == nullptr) return true;
  const auto unix_name_of = reinterpret_cast<UnixNameOf>(reinterpret_cast<void*>(found));
  const std::string process = OwnProcessDirectory();
  if (process.empty()) return true;
  Handle working(OpenUnixDirectory(process + "/cwd"));
  const std::string pwd = UnixEnvironmentValue(process, "PWD");
  Handle named(OpenUnixDirectory(pwd));
  std::string started;
  HANDLE started_in = INVALID_HANDLE_VALUE;
  if (named.valid() && (!working.valid() || SameDirectory(named.get(), working.get()))) {
    started = pwd;
    started_in = named.get();
  } else if (working.valid()) {
    started = UnixName(unix_name_of, FinalPath(working.get()));
    started_in = working.get();
  } else {
    return true;
  }
  const std::wstring current = CurrentDirectory();
  const std::string current_unix =
      current.empty() ? std::string() : UnixName(unix_name_of, current);
  Handle given(OpenUnixDirectory(current_unix));
  if (given.valid() && SameDirectory(given.get(), started_in)) return true;
  SayOnStandardError("ticfix: started in " + Report::Shown(started) + ", but Wine gave it " +
                     Report::Shown(ToUnix(current)) + " (" + Report::Shown(current_unix) +
                     ") to work in; nothing was done\r\n");
  return false;
}
