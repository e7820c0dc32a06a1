#include <windows.h>

#include <new>
#include <set>

#include "directory.h"
#include "file_handle_win32.h"
#include "open_directory.h"
#include "temp_name.h"
#include "wide_name_win32.h"

namespace {

// The names worth a conversion: a ".tic" entry, or perhaps a repaired copy
// (".tmp"), in any letter case.
bool MayMatter(const wchar_t* name) {
  size_t n = 0;
  while (name[n] != L'\0') ++n;
  if (n < 4) return false;
  const wchar_t* end = name + n - 4;
  return end[0] == L'.' && (end[1] | 0x20) == L't' &&
         (((end[2] | 0x20) == L'i' && (end[3] | 0x20) == L'c') ||
          ((end[2] | 0x20) == L'm' && (end[3] | 0x20) == L'p'));
}

// A name that Windows itself never gives a file, but that a file system
// reached through another system can hold: opened as it is, it would lead
// out of this directory ("..\x.tic") or into a stream or another drive.
bool HoldsSeparator(const std::string& name) {
  return name.find_first_of("\\/:") != std::string::npos;
}

// The names of the working directory, but for .tic entries and temporary
// files, that one of the stems belongs to.
void FindOthers(const std::vector<std::string>& stems, std::vector<std::string>* others) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(L"*", FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return;
  try {
    do {
      std::string name, stem;
      if (!Utf8FromWide(found.cFileName, &name) || name == "." || name == ".." ||
          HasTicExtension(name) || RepairedCopyStem(name, &stem))
        continue;
      if (ClaimsStem(stems, name)) others->push_back(std::move(name));
    } while (FindNextFileW(search, &found));
  } catch (...) {
    FindClose(search);
    throw;
  }
  FindClose(search);
}

// The type from the listing serves only the look for copies beside links'
// targets before the first entry: every entry is examined when it is
// opened. Wine lists a symbolic link of the Unix side as the file it leads
// to, so there no entry is known not to be a link.
EntryType TypeOf(const WIN32_FIND_DATAW& found) {
  static const bool links_unseen = UnderWine();
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryType::kLink;
  if (links_unseen) return EntryType::kUnknown;
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryType::kOther;
  return EntryType::kRegular;
}

}  // namespace

std::vector<DirectoryEntry> ListTicEntries(std::vector<std::string>* others, int* error) {
  std::vector<DirectoryEntry> entries;
  std::vector<std::string> copies;
  std::set<std::string> seen;
  WIN32_FIND_DATAW found;
  // Every name, matched here: the system's own pattern would match the short
  // aliases as well ("notes.ticket" is NOTES~1.TIC).
  HANDLE search = FindFirstFileExW(L"*", FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    // "*" matches "." in every directory but a drive's root, where nothing
    // found is an empty directory.
    const DWORD code = GetLastError();
    if (error != nullptr && code != ERROR_FILE_NOT_FOUND) *error = static_cast<int>(code);
    return entries;
  }
  try {
    do {
      if (!MayMatter(found.cFileName)) continue;
      std::string name;
      const bool faithful = Utf8FromWide(found.cFileName, &name);
      std::string stem;
      if (!HasTicExtension(name)) {
        if (RepairedCopyStem(name, &stem)) copies.push_back(std::move(stem));
        continue;
      }
      // Two entries listed under one name (names that the system could not
      // give exactly, under Wine) cannot be told apart: neither is opened.
      if (!faithful || HoldsSeparator(name) || !seen.insert(name).second) MarkForeignName(name);
      entries.push_back({std::move(name), TypeOf(found)});
    } while (FindNextFileW(search, &found));
    const DWORD code = GetLastError();
    if (error != nullptr && code != ERROR_NO_MORE_FILES) *error = static_cast<int>(code);
    MarkRepairedCopies(copies, &entries);
    // Only where a copy belongs to no .tic entry is the directory read once
    // more, for the name it belongs to.
    const std::vector<std::string> unclaimed =
        others != nullptr ? UnclaimedStems(std::move(copies), entries) : std::vector<std::string>();
    if (!unclaimed.empty()) FindOthers(unclaimed, others);
  } catch (const std::bad_alloc&) {
    // A listing too long to hold is taken as far as it could be read; with
    // no memory to tell which entries have a repaired copy, none is taken.
    entries.clear();
    if (error != nullptr) *error = ERROR_NOT_ENOUGH_MEMORY;
  }
  FindClose(search);
  return entries;
}

// Where the directory cannot be read to the end, the file is taken to have
// a copy: it is refused rather than perhaps rebuilt half written.
bool RepairedCopyBeside(const Directory& directory, const std::string& name) {
  std::wstring pattern;
  std::string path = directory.path();
  if (!path.empty() && path.back() != '\\') path += '\\';
  if (!WideFromUtf8(path + "*.tmp", &pattern)) return true;
  WIN32_FIND_DATAW found;
  HANDLE search =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return GetLastError() != ERROR_FILE_NOT_FOUND;
  std::vector<std::string> copies;
  bool has = true;
  try {
    do {
      std::string copy, stem;
      if (Utf8FromWide(found.cFileName, &copy) && RepairedCopyStem(copy, &stem))
        copies.push_back(std::move(stem));
    } while (FindNextFileW(search, &found));
    has = GetLastError() != ERROR_NO_MORE_FILES || HasCopyAmong(std::move(copies), name);
  } catch (const std::bad_alloc&) {
  }
  FindClose(search);
  return has;
}

bool VisitNames(const Directory& directory, const std::function<void(const std::string&)>& each) {
  std::wstring pattern;
  std::string path = directory.path();
  if (!path.empty() && path.back() != '\\') path += '\\';
  if (!WideFromUtf8(path + "*", &pattern)) return false;
  WIN32_FIND_DATAW found;
  HANDLE search =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool whole = true;
  try {
    do {
      std::string name;
      if (!Utf8FromWide(found.cFileName, &name)) {
        whole = false;
      } else if (name != "." && name != "..") {
        each(name);
      }
    } while (FindNextFileW(search, &found));
    whole = whole && GetLastError() == ERROR_NO_MORE_FILES;
  } catch (...) {
    FindClose(search);
    throw;
  }
  FindClose(search);
  return whole;
}
