#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "file_io.h"
#include "input_file.h"

namespace {

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.volume = static_cast<uint64_t>(st.st_dev);
  id.index = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

// Files can perhaps be created in an append-only or immutable directory,
// but never renamed or removed. Where the flags cannot be read (a file
// system without them, a directory open only by path) none are set.
bool TakesRenames(int dir_fd) {
  int flags = 0;
  return ioctl(dir_fd, FS_IOC_GETFLAGS, &flags) != 0 ||
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0;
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
  return std::make_shared<const Directory>(fd, path, can_sync, TakesRenames(fd));
}

// The working directory is opened once for all the plain names in it.
std::shared_ptr<const Directory> WorkingDirectory() {
  static std::shared_ptr<const Directory> working = OpenDirectory(".");
  return working;
}

// The directory that dir_fd (opened O_PATH) is, opened so that its changes
// can be synced; where it cannot be read, it is kept as it is.
std::shared_ptr<const Directory> Reopened(int dir_fd, std::string path) {
  const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    close(dir_fd);
    return std::make_shared<const Directory>(fd, std::move(path), true, TakesRenames(fd));
  }
  return std::make_shared<const Directory>(dir_fd, std::move(path), false, TakesRenames(dir_fd));
}

/*
 * Follows path component by component, never letting the system follow a
 * symbolic link on its own, and keeps the owner of every link on the way,
 * in a directory part as well as at the end: a link is followed only when
 * it belongs to the running user or to the owner of the file it leads to
 * (checked once that file is open), so that no link planted by someone
 * else, anywhere along the way, can make this run rewrite a file of a
 * third party. Gives the directory that holds what path leads to, its name
 * there, and what that name is (not followed).
 */
bool Resolve(const std::string& path, FileOrigin* origin, std::vector<uid_t>* link_owners,
             struct stat* st) {
  std::string rest = path;
  std::string walked = rest[0] == '/' ? "" : ".";
  int dir = open(rest[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  for (;;) {
    const size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) break;
    const size_t end = rest.find('/', start);
    const std::string part = rest.substr(start, end == std::string::npos ? end : end - start);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
    const bool last = rest.find_first_not_of('/') == std::string::npos;
    if (fstatat(dir, part.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (S_ISLNK(st->st_mode)) {
      // The system's own bound on the links of one path.
      if (link_owners->size() == 40) break;
      link_owners->push_back(st->st_uid);
      char target[4096];
      const ssize_t n = readlinkat(dir, part.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<size_t>(n) == sizeof target) break;
      rest.insert(0, 1, '/');
      rest.insert(0, target, static_cast<size_t>(n));
      if (target[0] == '/') {
        close(dir);
        dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return false;
        walked.clear();
      }
      continue;
    }
    if (last) {
      origin->name = part;
      origin->directory = Reopened(dir, walked.empty() ? "/" : walked);
      return true;
    }
    const int next = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) break;
    close(dir);
    dir = next;
    walked += "/" + part;
  }
  close(dir);
  return false;
}

// Where path leads (see Resolve). A plain name that is no link, the common
// case, is looked up in the working directory, opened once for all of them.
bool Locate(const char* path, FileOrigin* origin, std::vector<uid_t>* link_owners,
            struct stat* st) {
  link_owners->clear();
  if (path[0] == '\0') return false;
  if (std::strchr(path, '/') == nullptr) {
    origin->directory = WorkingDirectory();
    if (origin->directory == nullptr ||
        fstatat(static_cast<int>(origin->directory->handle()), path, st, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    if (!S_ISLNK(st->st_mode)) {
      origin->name = path;
      return true;
    }
  }
  return Resolve(path, origin, link_owners, st);
}

int DirectoryFd(const FileOrigin& origin) { return static_cast<int>(origin.directory->handle()); }

}  // namespace

Directory::~Directory() { close(static_cast<int>(handle_)); }

InputFile::~InputFile() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool InputFile::Open(const char* path, FileOrigin* origin, EntryType listed) {
  *origin = FileOrigin();
  std::vector<uid_t> link_owners;
  struct stat st;
  // Only a regular file is opened at all: opening a FIFO would release a
  // writer waiting on it, and opening a device can have effects of its own.
  // The listing tells the type of most entries; the others are looked at.
  const bool listed_regular = listed == EntryType::kRegular && std::strchr(path, '/') == nullptr;
  if (listed == EntryType::kOther) return false;
  if (listed_regular) {
    origin->directory = WorkingDirectory();
    origin->name = path;
    if (origin->directory == nullptr) return false;
  } else if (!Locate(path, origin, &link_owners, &st) || !S_ISREG(st.st_mode)) {
    return false;
  }
  const int fd = openat(DirectoryFd(*origin), origin->name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // A link put in the place of a listed file since the listing is followed
  // as any link is.
  if (fd < 0 && errno == ELOOP && listed_regular) return Open(path, origin, EntryType::kUnknown);
  if (fd < 0) return false;
  handle_ = fd;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  for (const uid_t owner : link_owners)
    if (owner != geteuid() && owner != st.st_uid) return false;
  origin->identity = IdentityOf(st);
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

int64_t InputFile::Read(uint8_t* buffer, size_t count) { return ReadSome(handle_, buffer, count); }

bool HandleIdentity(intptr_t handle, FileIdentity* identity) {
  struct stat st;
  if (fstat(static_cast<int>(handle), &st) != 0) return false;
  *identity = IdentityOf(st);
  return true;
}

bool CurrentIdentity(const FileOrigin& origin, FileIdentity* identity) {
  struct stat st;
  if (fstatat(DirectoryFd(origin), origin.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return false;
  *identity = IdentityOf(st);
  return true;
}
