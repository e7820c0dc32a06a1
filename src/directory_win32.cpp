#include <windows.h>

#include <new>
#include <set>

#include "directory.h"
#include "wide_name_win32.h"

namespace {

bool EndsInTic(const wchar_t* name) {
  size_t n = 0;
  while (name[n] != L'\0') ++n;
  if (n < 4) return false;
  const wchar_t* end = name + n - 4;
  return end[0] == L'.' && (end[1] | 0x20) == L't' && (end[2] | 0x20) == L'i' &&
         (end[3] | 0x20) == L'c';
}

// A name that Windows itself never gives a file, but that a file system
// reached through another system can hold: opened as it is, it would lead
// out of this directory ("..\x.tic") or into a stream or another drive.
bool HoldsSeparator(const std::string& name) {
  return name.find_first_of("\\/:") != std::string::npos;
}

}  // namespace

// Every entry is examined when it is opened: no type from the listing.
std::vector<DirectoryEntry> ListTicEntries() {
  std::vector<DirectoryEntry> entries;
  std::set<std::string> seen;
  WIN32_FIND_DATAW found;
  // Every name, matched here: the system's own pattern would match the short
  // aliases as well ("notes.ticket" is NOTES~1.TIC).
  HANDLE search = FindFirstFileExW(L"*", FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return entries;
  try {
    do {
      if (!EndsInTic(found.cFileName)) continue;
      std::string name;
      const bool faithful = Utf8FromWide(found.cFileName, &name);
      // Two entries listed under one name (names that the system could not
      // give exactly, under Wine) cannot be told apart: neither is opened.
      if (!faithful || HoldsSeparator(name) || !seen.insert(name).second) MarkForeignName(name);
      if (HasTicExtension(name)) entries.push_back({std::move(name), EntryType::kUnknown});
    } while (FindNextFileW(search, &found));
  } catch (const std::bad_alloc&) {
    // A listing too long to hold is taken as far as it could be read.
  }
  FindClose(search);
  return entries;
}
