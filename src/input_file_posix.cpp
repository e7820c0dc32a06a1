#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "input_file.h"

namespace {

std::atomic<unsigned> reads{0};
std::atomic<unsigned> waits{0};

void NoteRead(bool waited) {
  reads.fetch_add(1, std::memory_order_relaxed);
  if (waited) waits.fetch_add(1, std::memory_order_relaxed);
}

// Linux moves at most 0x7ffff000 bytes in one call; requests of 1 GiB stay
// below that.
constexpr size_t kMaxTransfer = size_t{1} << 30;

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.volume = static_cast<uint64_t>(st.st_dev);
  id.index = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

// A directory that cannot be read can still be worked in by name; its
// changes just cannot be synced, so nothing is ever written there.
std::shared_ptr<const Directory> OpenDirectory(const std::string& path) {
  bool can_sync = true;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    can_sync = false;
    fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return nullptr;
  return std::make_shared<const Directory>(fd, path, can_sync);
}

// The working directory is opened once for all the plain names in it.
std::shared_ptr<const Directory> WorkingDirectory() {
  static std::shared_ptr<const Directory> working = OpenDirectory(".");
  return working;
}

void Split(const std::string& path, std::string* directory, std::string* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    directory->clear();
    *name = path;
  } else {
    *directory = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

// Where path leads, as a directory and a name in it, and what that name is
// there (not followed). Symbolic links are followed one by one, and the
// owner of each is kept: a link is followed only when it belongs to the
// running user or to the owner of the file it leads to (checked once that
// file is open), so that no link planted by someone else, anywhere along
// the way, can make this run rewrite a file of a third party.
bool Locate(const char* path, FileOrigin* origin, std::vector<uid_t>* link_owners,
            struct stat* st) {
  link_owners->clear();
  std::string directory;
  Split(path, &directory, &origin->name);
  for (;;) {
    if (origin->name.empty()) return false;
    origin->directory = directory.empty() ? WorkingDirectory() : OpenDirectory(directory);
    if (origin->directory == nullptr) return false;
    const int dir = static_cast<int>(origin->directory->handle());
    if (fstatat(dir, origin->name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(st->st_mode)) return true;
    // The system's own bound on a chain of links.
    if (link_owners->size() == 40) return false;
    link_owners->push_back(st->st_uid);
    char target[4096];
    const ssize_t n = readlinkat(dir, origin->name.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) == sizeof target) return false;
    std::string next(target, static_cast<size_t>(n));
    if (next[0] != '/') next.insert(0, origin->directory->path() + '/');
    Split(next, &directory, &origin->name);
  }
}

int DirectoryFd(const FileOrigin& origin) { return static_cast<int>(origin.directory->handle()); }

}  // namespace

Directory::~Directory() { close(static_cast<int>(handle_)); }

InputFile::~InputFile() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool InputFile::Open(const char* path, FileOrigin* origin) {
  *origin = FileOrigin();
  std::vector<uid_t> link_owners;
  struct stat st;
  // Only a regular file is opened at all: opening a FIFO would release a
  // writer waiting on it, and opening a device can have effects of its own.
  if (!Locate(path, origin, &link_owners, &st) || !S_ISREG(st.st_mode)) return false;
  const int fd = openat(DirectoryFd(*origin), origin->name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  handle_ = fd;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  for (const uid_t owner : link_owners)
    if (owner != geteuid() && owner != st.st_uid) return false;
  origin->identity = IdentityOf(st);
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

int64_t InputFile::Read(uint8_t* buffer, size_t count) {
  // The first read of each file asks only for what is cached: when that is
  // not all of it, the cache is cold, and the files after this one are
  // worth asking for ahead of time.
  if (first_read_) {
    first_read_ = false;
    struct iovec piece = {buffer, std::min(count, kMaxTransfer)};
    const ssize_t n = preadv2(static_cast<int>(handle_), &piece, 1, -1, RWF_NOWAIT);
    const bool whole =
        n >= 0 && (static_cast<uint64_t>(n) == size_ || static_cast<size_t>(n) == count);
    NoteRead(!whole);
    if (n > 0) return n;
  }
  for (;;) {
    const ssize_t n = read(static_cast<int>(handle_), buffer, std::min(count, kMaxTransfer));
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool CurrentIdentity(const FileOrigin& origin, FileIdentity* identity) {
  struct stat st;
  if (fstatat(DirectoryFd(origin), origin.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return false;
  *identity = IdentityOf(st);
  return true;
}

void PrefetchFile(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
  close(fd);
}

// A read that finds a file not wholly cached now and then says little (the
// system may just want to read ahead); one file in four says that the files
// come from the disk.
bool CacheIsCold() {
  const unsigned w = waits.load(std::memory_order_relaxed);
  return w >= 2 && w * 4 >= reads.load(std::memory_order_relaxed);
}
