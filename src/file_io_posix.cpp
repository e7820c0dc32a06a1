#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "file_io.h"

namespace {

// Linux transfers at most about 2 GiB in one call.
constexpr size_t kMaxTransfer = size_t{1} << 30;

bool WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, std::min(length, kMaxTransfer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool CloseChecked(int fd) { return close(fd) == 0 || errno == EINTR; }

bool SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  return CloseChecked(fd) && synced;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The regular file that path names: path itself, or where its symbolic links
// lead, so that a link stays a link and its target gets the new content.
bool ResolveTarget(const char* path, std::string* target, struct stat* st) {
  if (lstat(path, st) != 0) return false;
  if (S_ISLNK(st->st_mode)) {
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) return false;
    *target = resolved;
    free(resolved);
    if (stat(target->c_str(), st) != 0) return false;
  } else {
    *target = path;
  }
  return S_ISREG(st->st_mode);
}

// A new file beside target, created exclusively and readable by the owner
// only until it is complete. Its name ends in ".tmp" so that no run ever
// takes it for a data file, even when a killed run leaves it behind.
int CreateTemporary(const std::string& target, std::string* name) {
  // The directory part and at most 200 bytes of the name, which leaves room
  // for the suffix within the 255 bytes a name may have.
  const size_t name_start = target.rfind('/') + 1;  // 0 when there is no '/'
  const std::string stem = target.substr(0, name_start + 200);
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%ld-%u.tmp", static_cast<long>(getpid()), attempt);
    *name = stem + suffix;
    const int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// For a file whose identity a rename would change. The complete new content
// is already on disk in `temp`, so if this fails half way the temporary file
// is kept and the repaired content is not lost.
bool OverwriteInPlace(const std::string& target, const std::string& temp, const uint8_t* data,
                      size_t length) {
  const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    unlink(temp.c_str());
    return false;
  }
  bool ok = WriteAll(fd, data, length) && ftruncate(fd, static_cast<off_t>(length)) == 0 &&
            fsync(fd) == 0;
  ok = CloseChecked(fd) && ok;
  if (ok) unlink(temp.c_str());
  return ok;
}

}  // namespace

InputFile::~InputFile() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool InputFile::Open(const char* path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  handle_ = fd;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

int64_t InputFile::Read(uint8_t* buffer, size_t count) {
  for (;;) {
    const ssize_t n = read(static_cast<int>(handle_), buffer, std::min(count, kMaxTransfer));
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool ReplaceFileContent(const char* path, const uint8_t* data, size_t length) {
  std::string target;
  struct stat st;
  if (!ResolveTarget(path, &target, &st)) return false;
  // A file without any write permission bit is read-only, for root as well.
  if ((st.st_mode & 0222) == 0 || faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    return false;

  std::string temp;
  const int fd = CreateTemporary(target, &temp);
  if (fd < 0) return false;
  // A rename would give the other names of a hard-linked file the old
  // content, and a file that the new one cannot take the owner of would
  // change hands: those are overwritten in place instead.
  bool keep_identity = st.st_nlink > 1;
  bool ok = WriteAll(fd, data, length);
  if (ok && fchown(fd, st.st_uid, st.st_gid) != 0) keep_identity = true;
  ok = ok && fchmod(fd, st.st_mode & 07777) == 0 && fsync(fd) == 0;
  ok = CloseChecked(fd) && ok;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  if (keep_identity) return OverwriteInPlace(target, temp, data, length);
  if (rename(temp.c_str(), target.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return SyncDirectory(DirectoryOf(target));
}
