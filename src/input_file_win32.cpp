#include <aclapi.h>
#include <windows.h>

#include <mutex>
#include <vector>

#include "file_handle_win32.h"
#include "file_io.h"
#include "input_file.h"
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
  HandleInfo info;
  std::string utf8;
  if (!InfoOf(dir, &info) || (info.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      !Utf8FromWide(path, &utf8)) {
    CloseHandle(dir);
    return nullptr;
  }
  // Windows has no append-only or immutable directories.
  return std::make_shared<const Directory>(FromHandle(dir), utf8, can_sync, true);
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

bool Split(const std::wstring& path, std::wstring* directory, std::string* name) {
  const size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos || slash + 1 >= path.size()) return false;
  *directory = path.substr(0, slash);
  // The root of a drive keeps its backslash: C:\ is a directory, C: is not.
  if (directory->size() >= 2 && directory->back() == L':') *directory += L'\\';
  return Utf8FromWide(path.substr(slash + 1), name);
}

bool IsRunningUser(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  std::vector<unsigned char> buffer(256);
  DWORD needed = 0;
  bool is = false;
  if (GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                          &needed) ||
      (GetLastError() == ERROR_INSUFFICIENT_BUFFER &&
       (buffer.resize(needed),
        GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)))) {
    is = EqualSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, sid) != FALSE;
  }
  CloseHandle(token);
  return is;
}

/*
 * A symbolic link is followed only when it belongs to the running user or
 * to the owner of the file it leads to, so that a link planted by someone
 * else cannot make this run rewrite a file of a third party. A link whose
 * owner cannot be read is not followed.
 */
bool MayFollow(const std::wstring& link_path, HANDLE target) {
  Handle link(CreateFileW(link_path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll,
                          nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!link.valid()) return false;
  HandleInfo info;
  if (!InfoOf(link.get(), &info)) return false;
  if ((info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
  PSID link_owner = nullptr, target_owner = nullptr;
  LocalMemory link_descriptor, target_descriptor;
  if (GetSecurityInfo(link.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &link_owner, nullptr,
                      nullptr, nullptr, link_descriptor.out()) != ERROR_SUCCESS ||
      link_owner == nullptr)
    return false;
  if (IsRunningUser(link_owner)) return true;
  return GetSecurityInfo(target, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &target_owner, nullptr,
                         nullptr, nullptr, target_descriptor.out()) == ERROR_SUCCESS &&
         target_owner != nullptr && EqualSid(link_owner, target_owner);
}

// The path to open for path as given: a full path as it is, a plain name
// in the working directory, joined to it as it is, so that con.tic is the
// file of that name and not the console. A name the listing marked as no
// file of this directory is never opened.
std::wstring PathToOpen(const char* path) {
  std::wstring wide;
  if (IsForeignName(path) || !WideFromUtf8(path, &wide) || wide.empty()) return std::wstring();
  if (wide.find_first_of(L"\\/:") == std::wstring::npos) return EntryPath(wide);
  return LongPath(wide);
}

}  // namespace

Directory::~Directory() { CloseHandle(AsHandle(handle_)); }

InputFile::~InputFile() {
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
}

// Windows lists no types: a file is checked once it is open.
bool InputFile::Open(const char* path, FileOrigin* origin, EntryType) {
  *origin = FileOrigin();
  const std::wstring full = PathToOpen(path);
  if (full.empty()) return false;
  // Shared with everyone, as a file is on POSIX systems: another program
  // is never refused because this run reads the file, and whatever it does
  // meanwhile shows in the file's identity when the rewrite commits.
  HANDLE file = CreateFileW(full.c_str(), GENERIC_READ | READ_CONTROL, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  handle_ = FromHandle(file);
  HandleInfo info;
  if (GetFileType(file) != FILE_TYPE_DISK || !InfoOf(file, &info) ||
      (info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return false;
  if (!MayFollow(full, file)) return false;
  // Where the file really is, after any link on the way.
  std::wstring final_path = FinalPath(file);
  if (final_path.empty()) final_path = full;
  std::wstring directory;
  if (!Split(LongPath(final_path), &directory, &origin->name)) return false;
  origin->directory = DirectoryAt(directory);
  if (origin->directory == nullptr) return false;
  origin->identity = info.identity;
  FileIdentity there;
  if (!CurrentIdentity(*origin, &there) || !there.SameFile(info.identity)) {
    *origin = FileOrigin();
    return false;
  }
  size_ = info.identity.size;
  return true;
}

int64_t InputFile::Read(uint8_t* buffer, size_t count) { return ReadSome(handle_, buffer, count); }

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
