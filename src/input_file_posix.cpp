#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "file_io.h"
#include "file_status_posix.h"
#include "input_file.h"
#include "path_walk.h"

namespace {

// The working directory is opened once for all the plain names in it.
std::shared_ptr<const Directory> WorkingDirectory() {
  static std::shared_ptr<const Directory> working = OpenDirectory(".");
  return working;
}

// Where path leads (see Resolve). A plain name that is no link, the common
// case, is looked up in the working directory, opened once for all of them.
bool Locate(const char* path, FileOrigin* origin, std::vector<Owner>* link_owners,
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

void ReadHandle::Close() {
  if (handle_ != -1) close(static_cast<int>(handle_));
  handle_ = -1;
}

bool InputFile::Open(const char* path, FileOrigin* origin, EntryType listed) {
  *origin = FileOrigin();
  std::vector<Owner> link_owners;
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
  Hold(fd);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!link_owners.empty() && !LinksMayLead(link_owners, OwnerOf(st.st_uid), OwnerOf(geteuid())))
    return false;
  origin->linked = !link_owners.empty();
  origin->identity = IdentityOf(st);
  origin->file = file_;
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

int64_t InputFile::Read(uint8_t* buffer, size_t count) {
  return ReadSome(file_->get(), buffer, count);
}

bool HandleIdentity(intptr_t handle, FileIdentity* identity) {
  struct stat st;
  if (!FreshStatus(static_cast<int>(handle), "", AT_EMPTY_PATH, &st)) return false;
  *identity = IdentityOf(st);
  return true;
}

bool CurrentIdentity(const FileOrigin& origin, FileIdentity* identity) {
  struct stat st;
  if (!FreshStatus(DirectoryFd(origin), origin.name.c_str(), AT_SYMLINK_NOFOLLOW, &st) ||
      !S_ISREG(st.st_mode))
    return false;
  *identity = IdentityOf(st);
  return true;
}

bool TimesMayHideAChange(const FileIdentity& identity) {
  constexpr int64_t kSecond = 1000000000;
  if (identity.modified % kSecond == 0 || identity.changed % kSecond == 0) return true;
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
  const int64_t at = static_cast<int64_t>(now.tv_sec) * kSecond + now.tv_nsec;
  // Times finer than a second still move in ticks of the kernel's clock, a
  // few milliseconds; a file changed in the last tick or two before the
  // read could be changed again in that tick unseen.
  return at - identity.changed < kSecond / 50;
}
