#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "file_guard.h"
#include "file_handle_win32.h"
#include "file_io.h"
#include "file_metadata.h"
#include "file_metadata_win32.h"
#include "replace.h"
#include "temp_name.h"

namespace {

// Windows 10's extended rename; the headers name it only for builds that
// require Windows 10, and older systems refuse it as an invalid request.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

std::wstring PathOf(const FileOrigin& origin) { return PathIn(*origin.directory, origin.name); }

// The user may write the file: the system's own access check, made by
// opening it for writing, which changes nothing. The handle the file was
// read through shares no writing, so the open fails with a sharing
// violation, which the system gives only once the access check has passed.
// The read-only attribute holds for every user.
bool MayWrite(const std::wstring& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return false;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(file);
  return true;
}

// Nobody else may write, rename or remove the temporary file while it is
// held: it is renamed and removed through this handle only. Sets *temp_name
// only to the name of the file it created.
HANDLE CreateTemporary(const FileOrigin& origin, bool encrypted, std::string* temp_name) {
  const DWORD attributes = encrypted ? FILE_ATTRIBUTE_ENCRYPTED : FILE_ATTRIBUTE_NORMAL;
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    std::string name = TemporaryName(origin.name, GetCurrentProcessId(), attempt, false);
    const std::wstring path = PathIn(*origin.directory, name);
    if (path.empty()) break;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                              FILE_SHARE_READ, nullptr, CREATE_NEW, attributes, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      *temp_name = std::move(name);
      return file;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  return INVALID_HANDLE_VALUE;
}

// The lock over a whole file, let go whatever leaves its scope: a lock left
// on an open handle keeps other programs out until the system gets round to
// it.
class WholeFileLock {
 public:
  // A file that another program holds locked is at work there: it is left
  // to that program rather than waited for.
  explicit WholeFileLock(HANDLE file) : file_(file) {
    OVERLAPPED whole = {};
    locked_ = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                         MAXDWORD, &whole) != FALSE;
  }
  WholeFileLock(const WholeFileLock&) = delete;
  WholeFileLock& operator=(const WholeFileLock&) = delete;
  ~WholeFileLock() {
    OVERLAPPED again = {};
    if (locked_) UnlockFileEx(file_, 0, MAXDWORD, MAXDWORD, &again);
  }
  bool locked() const { return locked_; }

 private:
  HANDLE file_;
  bool locked_;
};

bool SetRenameInfo(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, DWORD flags,
                   const std::wstring& target) {
  const size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // ReplaceIfExists for the plain rename, a DWORD of flags for the extended
  // one: the same leading field.
  std::memcpy(buffer.data(), &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::copy(target.begin(), target.end(), info->FileName);
  return SetFileInformationByHandle(file, kind, info, static_cast<DWORD>(buffer.size())) != FALSE;
}

bool Unsupported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_NOT_SUPPORTED || error == ERROR_CALL_NOT_IMPLEMENTED;
}

/*
 * Renames the file open as `file` to `name` in the directory, through the
 * handle, so that it is this very file that moves, whatever happened to
 * the temporary name meanwhile. Where the system has the POSIX form of the
 * rename, a file that another program holds open (sharing deletion, as
 * readers commonly do) is replaced as well; that program goes on seeing the
 * old content.
 */
bool RenameTo(HANDLE file, const Directory& directory, const std::string& name, bool replace) {
  std::wstring target = PathIn(directory, name);
  if (target.compare(0, 4, L"\\\\?\\") != 0) return false;
  // The system's own form of the same path.
  target[1] = L'?';
  target[2] = L'?';
  if (replace &&
      SetRenameInfo(file, kFileRenameInfoEx,
                    FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS, target))
    return true;
  if (replace && !Unsupported(GetLastError())) return false;
  return SetRenameInfo(file, FileRenameInfo, replace ? TRUE : FALSE, target);
}

bool GiveCompleteName(StagedFile& staged) {
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    std::string name = TemporaryName(staged.origin.name, GetCurrentProcessId(), attempt, true);
    if (RenameTo(AsHandle(staged.handle), *staged.origin.directory, name, false)) {
      staged.temp_name = std::move(name);
      return true;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

}  // namespace

namespace platform {

struct Overwrite::Kept {
  HandleInfo info = {};
  std::unique_ptr<WholeFileLock> lock;
};

/*
 * The handle the file was read through would refuse this one; this one
 * takes its place and shares no writing either, so that its open fails
 * where another program opened the file for writing in between, and the
 * guard sees one that wrote and closed it again. The lock over the whole
 * file keeps other programs out of its bytes until the overwrite is done,
 * and two runs from overwriting it at once; the one that comes second
 * finds the file changed and leaves it. A file that another program holds
 * locked is at work there: it is left to that program rather than waited
 * for.
 */
Overwrite::Overwrite(StagedFile& staged) : staged_(staged), kept_(new Kept) {
  staged.origin.file->Close();
  HANDLE file = CreateFileW(PathOf(staged.origin).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  kept_->lock = std::make_unique<WholeFileLock>(file);
  if (!kept_->lock->locked()) {
    const DWORD error = GetLastError();
    kept_->lock.reset();
    CloseHandle(file);
    SetLastError(error);
    return;
  }
  file_ = FromHandle(file);
}

Overwrite::~Overwrite() {
  const DWORD error = GetLastError();
  kept_->lock.reset();
  if (file_ != -1) CloseHandle(AsHandle(file_));
  SetLastError(error);
}

// A file system that refuses to flush a directory still records the name
// in its own time; refusing the overwrite there would refuse it always.
bool Overwrite::NameCopy() {
  if (!GiveCompleteName(staged_)) return false;
  SyncDirectory(*staged_.origin.directory);
  return true;
}

bool Overwrite::Prepare() {
  return InfoOf(AsHandle(file_), &kept_->info) &&
         (kept_->info.attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

bool Overwrite::Finish() {
  if (!FlushFileBuffers(AsHandle(file_))) return false;
  FILE_BASIC_INFO basic = {};
  const DWORD attributes = kept_->info.attributes;
  basic.FileAttributes = AttributesToSet(attributes, RepairedAttributes(attributes));
  if (basic.FileAttributes != 0)
    SetFileInformationByHandle(AsHandle(file_), FileBasicInfo, &basic, sizeof basic);
  return true;
}

// The run's own lock over the whole file keeps every other one out; where
// it holds none, a lock of its own is tried over the whole file, and given
// up at once.
bool LockedElsewhere(intptr_t file, bool locked_by_run) {
  if (locked_by_run) return false;
  const DWORD error = GetLastError();
  const WholeFileLock lock(AsHandle(file));
  SetLastError(error);
  return !lock.locked();
}

bool ContentAsRead(intptr_t handle, const FileOrigin& origin) {
  return !origin.confirm_content || HoldsContent(handle, origin.content);
}

void NoteNoMemory() { SetLastError(ERROR_NOT_ENOUGH_MEMORY); }
void NoteNameGone() { SetLastError(ERROR_FILE_NOT_FOUND); }

bool Stage(const FileOrigin& origin, const uint8_t* data, size_t length, StagedFile* staged) {
  *staged = StagedFile();
  if (origin.directory == nullptr || !origin.directory->can_sync() || origin.file == nullptr ||
      origin.held_elsewhere) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  }
  const std::wstring path = PathOf(origin);
  if (path.empty()) return false;
  Handle original(CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  HandleInfo info;
  if (!original.valid() || !InfoOf(original.get(), &info) ||
      (info.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      !info.identity.SameFile(origin.identity) || !MayWrite(path, info.attributes))
    return false;
  // Copied before anything is created, which then belongs to *staged from
  // its first moment on.
  staged->origin = origin;
  staged->length = length;
  DiscardUnlessKept guard(*staged);
  // Encryption can only be given when the file is created.
  HANDLE temp = CreateTemporary(origin, (info.attributes & FILE_ATTRIBUTE_ENCRYPTED) != 0,
                                &staged->temp_name);
  if (temp == INVALID_HANDLE_VALUE) return false;
  staged->handle = FromHandle(temp);
  // A rename would give the other names of a hard-linked file the old
  // content, and would lose what could not be copied to the new file.
  const MetadataCopy copied = CopyMetadata(FromHandle(original.get()), staged->handle);
  staged->in_place = info.links > 1 || copied == MetadataCopy::kNotKept;
  const bool ok = copied != MetadataCopy::kFailed && WriteAll(FromHandle(temp), data, length);
  if (ok) guard.Keep();
  return ok;
}

bool Flush(StagedFile& staged) {
  if (staged.handle == -1) return false;
  if (FlushFileBuffers(AsHandle(staged.handle))) return true;
  Discard(staged);
  return false;
}

bool Commit(StagedFile& staged) {
  if (staged.handle == -1) return false;
  // The guard comes as late as it can: right before the rename, on the
  // handle the file was read through. Where the system has no rename that
  // replaces a file open (sharing deletion), that handle is given up, and
  // the guard made once more through one that shares everything.
  const auto guarded = [&staged](intptr_t file) {
    return Guard(SystemGuardFacts(), staged, file, false, false) == GuardVerdict::kAsRead;
  };
  const auto rename = [&staged] {
    return RenameTo(AsHandle(staged.handle), *staged.origin.directory, staged.origin.name, true);
  };
  bool ok = guarded(staged.origin.file->get()) && rename();
  if (!ok && GetLastError() == ERROR_ACCESS_DENIED) {
    staged.origin.file->Close();
    {
      Handle file(CreateFileW(PathOf(staged.origin).c_str(), GENERIC_READ, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      ok = file.valid() && guarded(FromHandle(file.get()));
    }
    ok = ok && rename();
  }
  if (ok) staged.temp_name.clear();
  Discard(staged);
  return ok;
}

bool Discard(StagedFile& staged) {
  // The error of the step that failed is what the caller asks for next.
  const DWORD error = GetLastError();
  bool removed = true;
  if (staged.handle != -1) {
    if (!staged.temp_name.empty()) {
      FILE_DISPOSITION_INFO disposition = {};
      disposition.DeleteFile = TRUE;
      removed = SetFileInformationByHandle(AsHandle(staged.handle), FileDispositionInfo,
                                           &disposition, sizeof disposition) != FALSE;
    }
    CloseHandle(AsHandle(staged.handle));
  }
  staged.handle = -1;
  staged.temp_name.clear();
  SetLastError(error);
  return removed;
}

/*
 * The rename is made durable by flushing the directory it happened in,
 * through a handle that may add files (which the user who created the
 * temporary file there holds; no privilege is needed). NTFS takes a flush of
 * a directory as a commit of its log, which records the rename. Win32's
 * documentation names files and volumes for FlushFileBuffers, not
 * directories: on a file system that refuses the flush the rename stands,
 * and is as durable as that file system's own lazy writing makes it.
 * MOVEFILE_WRITE_THROUGH would not help: it only waits for moves that are
 * done as a copy and a delete, never for a rename within a volume.
 */
bool SyncDirectory(const Directory& directory) {
  return FlushFileBuffers(AsHandle(directory.handle())) != FALSE;
}

// The handle the file was read through shares no writing (InputFile::Open).
bool StillGuarded(const StagedFile&) { return true; }

long LastError() { return static_cast<long>(GetLastError()); }

bool Lacking(long error) {
  return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_DISK_FULL ||
         error == ERROR_HANDLE_DISK_FULL || error == ERROR_NOT_ENOUGH_MEMORY ||
         error == ERROR_OUTOFMEMORY || error == ERROR_NO_SYSTEM_RESOURCES;
}

// Handles are bounded by memory alone.
size_t DescriptorLimit() { return SIZE_MAX; }

}  // namespace platform
