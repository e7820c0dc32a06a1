#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "descriptor_posix.h"
#include "path_walk.h"

// Files can perhaps be created in an append-only or immutable directory,
// but never renamed or removed. Where the flags cannot be read (a file
// system without them, a directory open only by path) none are set.
bool TakesRenames(int dir_fd) {
  int flags = 0;
  return ioctl(dir_fd, FS_IOC_GETFLAGS, &flags) != 0 ||
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0;
}

namespace {

// The directory the descriptor is, which it then owns; where the memory for
// it is lacking, the descriptor is closed.
std::shared_ptr<const Directory> Owning(Descriptor fd, std::string path, bool can_sync) {
  auto directory = std::make_shared<const Directory>(fd.get(), std::move(path), can_sync,
                                                     TakesRenames(fd.get()));
  fd.Release();
  return directory;
}

// The directory that dir_fd (opened O_PATH) is, opened so that its changes
// can be synced; where it cannot be read, it is kept as it is.
std::shared_ptr<const Directory> Reopened(Descriptor dir_fd, std::string path) {
  Descriptor fd(openat(dir_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) return Owning(std::move(fd), std::move(path), true);
  return Owning(std::move(dir_fd), std::move(path), false);
}

}  // namespace

// A directory that cannot be read can still be worked in by name; its
// changes just cannot be synced, so nothing is ever written there.
std::shared_ptr<const Directory> OpenDirectory(const std::string& path) {
  bool can_sync = true;
  Descriptor fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    can_sync = false;
    fd.Reset(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!fd.valid()) return nullptr;
  return Owning(std::move(fd), path, can_sync);
}

bool Resolve(const std::string& path, FileOrigin* origin, std::vector<Owner>* link_owners,
             struct stat* st) {
  if (path.empty()) return false;
  // What is still to walk. Once a part is taken from it, the remainder is
  // empty or starts with '/', so a link's target goes in front of it as it is.
  std::string rest = path;
  std::string walked = rest[0] == '/' ? "" : ".";
  // Closed whatever leaves the walk, a lack of memory for its strings too.
  Descriptor dir(open(rest[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return false;
  for (;;) {
    const size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) break;
    const size_t end = rest.find('/', start);
    const std::string part = rest.substr(start, end == std::string::npos ? end : end - start);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
    const bool last = rest.find_first_not_of('/') == std::string::npos;
    if (fstatat(dir.get(), part.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (S_ISLNK(st->st_mode)) {
      // The system's own bound on the links of one path.
      if (link_owners->size() == 40) break;
      link_owners->push_back(OwnerOf(st->st_uid));
      char target[4096];
      const ssize_t n = readlinkat(dir.get(), part.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<size_t>(n) == sizeof target) break;
      rest.insert(0, target, static_cast<size_t>(n));
      if (target[0] == '/') {
        dir.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid()) return false;
        walked.clear();
      }
      continue;
    }
    if (last) {
      // A name with a slash after it names a directory, as it does for the
      // system: "name/" never leads to a file.
      if (!rest.empty() && !S_ISDIR(st->st_mode)) break;
      origin->name = part;
      origin->directory = Reopened(std::move(dir), walked.empty() ? "/" : walked);
      return true;
    }
    Descriptor next(openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) break;
    dir = std::move(next);
    walked += "/" + part;
  }
  return false;
}

Owner OwnerOf(uid_t uid) { return std::to_string(uid); }
