#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "equal_copies.h"
#include "open_directory.h"

namespace copy_platform {

// A copy its owner may not write is that of a file whose set-id bits or
// capability the overwrite cleared and was to put back: equal bytes do not
// show they are back, so it is never opened for the comparison.
intptr_t OpenCopy(const Directory& directory, const std::string& name) {
  const int fd = openat(static_cast<int>(directory.handle()), name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The name is removed only while it leads to the copy compared: one that
// another program put in its place meanwhile stays.
bool RemoveCopy(const Directory& directory, const std::string& name, intptr_t handle) {
  const int dir = static_cast<int>(directory.handle());
  struct stat named, opened;
  return fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstat(static_cast<int>(handle), &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino && unlinkat(dir, name.c_str(), 0) == 0;
}

void CloseCopy(intptr_t handle) {
  if (handle != -1) close(static_cast<int>(handle));
}

// Both kinds, since neither keeps out a holder of the other; an overwrite
// in place holds both, exclusively.
bool LockShared(intptr_t handle) {
  const int fd = static_cast<int>(handle);
  struct flock whole = {};
  whole.l_type = F_RDLCK;
  whole.l_whence = SEEK_SET;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) return false;
  if (fcntl(fd, F_OFD_SETLK, &whole) == 0) return true;
  flock(fd, LOCK_UN);
  return false;
}

void Unlock(intptr_t handle) {
  const int fd = static_cast<int>(handle);
  struct flock whole = {};
  whole.l_type = F_UNLCK;
  whole.l_whence = SEEK_SET;
  fcntl(fd, F_OFD_SETLK, &whole);
  flock(fd, LOCK_UN);
}

}  // namespace copy_platform
