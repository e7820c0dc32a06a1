#include "file_status_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The C library answers a kernel without statx with EINVAL, since it cannot
// give what AT_STATX_FORCE_SYNC asks for another way; so does a file system
// that refuses the call, whose cached attributes must never stand in for
// its answer. The kernel itself is asked once.
bool KernelLacksStatx() {
  static const bool lacks =
      syscall(SYS_statx, -1, "", AT_EMPTY_PATH, STATX_BASIC_STATS, nullptr) != 0 && errno == ENOSYS;
  return lacks;
}

}  // namespace

bool FreshStatus(int dir, const char* name, int flags, struct stat* st) {
  struct statx sx;
  if (statx(dir, name, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0) {
    const int error = errno;
    if (KernelLacksStatx()) return fstatat(dir, name, st, flags) == 0;
    errno = error;
    return false;
  }
  *st = {};
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = static_cast<ino_t>(sx.stx_ino);
  st->st_mode = static_cast<mode_t>(sx.stx_mode);
  st->st_nlink = static_cast<nlink_t>(sx.stx_nlink);
  st->st_uid = static_cast<uid_t>(sx.stx_uid);
  st->st_gid = static_cast<gid_t>(sx.stx_gid);
  st->st_size = static_cast<off_t>(sx.stx_size);
  st->st_mtim.tv_sec = sx.stx_mtime.tv_sec;
  st->st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
  st->st_ctim.tv_sec = sx.stx_ctime.tv_sec;
  st->st_ctim.tv_nsec = sx.stx_ctime.tv_nsec;
  return true;
}

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.volume = static_cast<uint64_t>(st.st_dev);
  id.index = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}
