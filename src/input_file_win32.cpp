#include <windows.h>

#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "file_handle_win32.h"
#include "file_io.h"
#include "input_file.h"
#include "path_walk_win32.h"
#include "wide_name_win32.h"

namespace {

// The directory is opened for adding files as well, so that its changes
// can be flushed through the handle; one that refuses that is one this run
// could create no temporary file in anyway.
std::shared_ptr<const Directory> OpenDirectory(const std::wstring& path) {
  bool can_sync = true;
  HANDLE dir = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_ADD_FILE | SYNCHRONIZE,
                           kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) {
    can_sync = false;
    dir = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  if (dir == INVALID_HANDLE_VALUE) return nullptr;
  // Closed whatever leaves here before the directory owns it, a lack of
  // memory as well.
  Handle owned(dir);
  HandleInfo info;
  std::string utf8;
  if (!InfoOf(dir, &info) || (info.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      !Utf8FromWide(path, &utf8))
    return nullptr;
  // Windows has no append-only or immutable directories.
  auto directory =
      std::make_shared<const Directory>(FromHandle(dir), std::move(utf8), can_sync, true);
  owned.Release();
  return directory;
}

// Most files of a run are in one directory, which is opened once for them.
// Files are opened on several threads at once, and a copy of the name that
// fails leaves the last directory as it was.
std::shared_ptr<const Directory> DirectoryAt(const std::wstring& path) {
  static std::mutex mutex;
  static std::wstring last_path;
  static std::shared_ptr<const Directory> last;
  const std::lock_guard<std::mutex> lock(mutex);
  if (last == nullptr || path != last_path) {
    std::wstring copy = path;
    last = OpenDirectory(path);
    last_path.swap(copy);
  }
  return last;
}

bool Split(const std::wstring& path, std::wstring* directory, std::wstring* name) {
  const size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos || slash + 1 >= path.size()) return false;
  *directory = path.substr(0, slash);
  // The root of a drive keeps its backslash: C:\ is a directory, C: is not.
  if (directory->size() >= 2 && directory->back() == L':') *directory += L'\\';
  *name = path.substr(slash + 1);
  return true;
}

std::wstring InDirectory(const std::wstring& directory, const std::wstring& name) {
  return directory + (!directory.empty() && directory.back() == L'\\' ? L"" : L"\\") + name;
}

// Where path leads: a plain name is an entry of the working directory,
// joined to it as it is, so that con.tic is the file of that name and not
// the console. A name the listing marked as no file of this directory is
// never opened.
bool Walk(const char* path, WalkEnd* end) {
  std::wstring wide;
  if (IsForeignName(path) || !WideFromUtf8(path, &wide) || wide.empty()) return false;
  if (wide.find_first_of(L"\\/:") == std::wstring::npos) {
    const std::wstring working = WorkingDirectoryPath();
    return !working.empty() && WalkPath(working, wide, LookAt, end);
  }
  const std::wstring full = LongPath(wide);
  return !full.empty() && WalkPath(std::wstring(), full, LookAt, end);
}

bool SameDirectory(const std::wstring& first, const std::wstring& second) {
  if (first == second) return true;
  const auto open = [](const std::wstring& path) {
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  };
  Handle a(open(first)), b(open(second));
  HandleInfo one, other;
  return a.valid() && b.valid() && InfoOf(a.get(), &one) && InfoOf(b.get(), &other) &&
         one.identity.SameFile(other.identity);
}

// Whether `alias` is the short name the system gives the entry `name` of
// directory (NOTE~KEP.TIC for notes.ticket), by which it opens that entry
// where no entry has the alias as its own name.
bool IsShortNameOf(const std::wstring& directory, const std::wstring& name,
                   const std::wstring& alias) {
  if (name.find_first_of(L"*?<>\"") != std::wstring::npos) return false;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(InDirectory(directory, name).c_str(), FindExInfoStandard, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return name == found.cFileName && found.cAlternateFileName[0] != L'\0' &&
         CompareStringOrdinal(found.cAlternateFileName, -1, alias.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Wine gives no final path for a file whose path is longer than MAX_PATH.
// The handle's path on its volume (\dir\name) still gives its name, once
// its directory is the one the walk ended in (on a drive, \\?\C:\dir).
bool NameOnVolume(HANDLE file, const std::wstring& walked, std::wstring* own) {
  std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFO) + 65536);
  if (!GetFileInformationByHandleEx(file, FileNameInfo, buffer.data(),
                                    static_cast<DWORD>(buffer.size())))
    return false;
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
  const std::wstring on_volume(info->FileName, info->FileNameLength / sizeof(wchar_t));
  const size_t slash = on_volume.rfind(L'\\');
  if (slash == std::wstring::npos || slash + 1 >= on_volume.size()) return false;
  if (walked.size() < 6 || walked.compare(0, 4, L"\\\\?\\") != 0 || walked[5] != L':') return false;
  std::wstring walked_on_volume = walked.substr(6);
  if (walked_on_volume == L"\\") walked_on_volume.clear();
  const std::wstring directory = on_volume.substr(0, slash);
  if (CompareStringOrdinal(directory.c_str(), static_cast<int>(directory.size()),
                           walked_on_volume.c_str(), static_cast<int>(walked_on_volume.size()),
                           TRUE) != CSTR_EQUAL)
    return false;
  *own = on_volume.substr(slash + 1);
  return true;
}

/*
 * The name a rewrite of the open file commits under: the file's own, the
 * last part of the path the system gives the handle, once it is confirmed
 * to be what the walk reached. In the walk's directory it must be the name
 * the walk ended on (the listed one, or the last link's target), or the
 * long name whose short alias that name is, and then end in ".tic": a name
 * listed as a file of its own can lead, once that file is gone, to another
 * file whose alias it is, and that one is no entry of this run. A file
 * reached in another directory was reached through a link the walk did not
 * see: a failure on Windows, where it can only mean a link put on the way
 * since, but how every link is followed under Wine, which follows Unix
 * links itself and shows none of them as a reparse point.
 */
bool ConfirmedName(HANDLE file, const WalkEnd& end, std::wstring* directory, std::string* name) {
  try {
    const std::wstring final_path = FinalPath(file);
    std::wstring own;
    if (final_path.empty()) {
      if (!NameOnVolume(file, end.directory, &own)) return false;
      *directory = end.directory;
    } else if (!Split(LongPath(final_path), directory, &own)) {
      return false;
    }
    if (!SameDirectory(end.directory, *directory)) {
      if (!UnderWine() || !end.link_owners.empty()) return false;
    } else if (own != end.name) {
      std::string utf8;
      if (!Utf8FromWide(own, &utf8) || !HasTicExtension(utf8) ||
          !IsShortNameOf(*directory, own, end.name))
        return false;
    }
    return Utf8FromWide(own, name);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

Directory::~Directory() { CloseHandle(AsHandle(handle_)); }

void ReadHandle::Close() {
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
  handle_ = -1;
}

// Windows lists no types: a file is checked once it is open.
bool InputFile::Open(const char* path, FileOrigin* origin, EntryType) {
  *origin = FileOrigin();
  WalkEnd end;
  if (!Walk(path, &end)) return false;
  const std::wstring full = InDirectory(end.directory, end.name);
  // Shared for reading and deletion, not for writing: from the read to the
  // commit no other program can open the file for writing, and one that
  // has it open so already makes this open fail. Such a file is read all
  // the same, shared with everyone, and never written: a write it makes
  // after the read would be lost to the rename, or overwritten in place.
  // A program that tries to open the file for writing meanwhile (a group's
  // worth of time at most) is refused with a sharing violation, which it
  // reports as a file in use; that is weighed against the silent loss.
  HANDLE file =
      CreateFileW(full.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  const bool held_elsewhere =
      file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
  if (held_elsewhere)
    file = CreateFileW(full.c_str(), GENERIC_READ | READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  Hold(FromHandle(file));
  HandleInfo info;
  if (GetFileType(file) != FILE_TYPE_DISK || !InfoOf(file, &info) ||
      (info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return false;
  if (!end.link_owners.empty() &&
      !LinksMayLead(end.link_owners, OwnerOfHandle(file), RunningUser()))
    return false;
  std::wstring directory;
  if (!ConfirmedName(file, end, &directory, &origin->name)) return false;
  origin->directory = DirectoryAt(directory);
  if (origin->directory == nullptr) return false;
  origin->identity = info.identity;
  // Under Wine a link shows only as a file in another directory.
  origin->linked = !end.link_owners.empty() || !SameDirectory(end.directory, directory);
  FileIdentity there;
  if (!CurrentIdentity(*origin, &there) || !there.SameFile(info.identity)) {
    *origin = FileOrigin();
    return false;
  }
  origin->file = file_;
  origin->held_elsewhere = held_elsewhere;
  size_ = info.identity.size;
  return true;
}

int64_t InputFile::Read(uint8_t* buffer, size_t count) {
  return ReadSome(file_->get(), buffer, count);
}

bool HandleIdentity(intptr_t handle, FileIdentity* identity) {
  HandleInfo info;
  if (!InfoOf(AsHandle(handle), &info)) return false;
  *identity = info.identity;
  return true;
}

bool CurrentIdentity(const FileOrigin& origin, FileIdentity* identity) {
  if (origin.directory == nullptr) return false;
  const std::wstring path = PathIn(*origin.directory, origin.name);
  if (path.empty()) return false;
  Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  HandleInfo info;
  if (!file.valid() || !InfoOf(file.get(), &info) ||
      (info.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return false;
  *identity = info.identity;
  return true;
}

// Times in units of 100 ns, as FILETIME has them.
bool TimesMayHideAChange(const FileIdentity& identity) {
  constexpr int64_t kSecond = 10000000;
  if (identity.modified % kSecond == 0) return true;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const int64_t at = static_cast<int64_t>(uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime);
  return at - identity.modified < 2 * kSecond;
}
