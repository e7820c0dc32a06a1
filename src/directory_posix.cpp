#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "directory.h"
#include "open_directory.h"
#include "temp_name.h"

namespace {

EntryType TypeOf(unsigned char type) {
  switch (type) {
    case DT_REG:
      return EntryType::kRegular;
    case DT_LNK:
      return EntryType::kLink;
    case DT_DIR:
    case DT_FIFO:
    case DT_CHR:
    case DT_BLK:
    case DT_SOCK:
      return EntryType::kOther;
    default:
      return EntryType::kUnknown;
  }
}

// Where the file system does not tell (DT_UNKNOWN), the entry is looked at
// here rather than when it is opened: the links among the entries are
// known before the first entry is taken, at no cost to the others.
EntryType TypeOf(DIR* dir, const dirent& entry) {
  const EntryType listed = TypeOf(entry.d_type);
  struct stat st;
  if (listed != EntryType::kUnknown ||
      fstatat(dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return listed;
  if (S_ISREG(st.st_mode)) return EntryType::kRegular;
  if (S_ISLNK(st.st_mode)) return EntryType::kLink;
  return EntryType::kOther;
}

}  // namespace

std::vector<DirectoryEntry> ListTicEntries(std::vector<std::string>* others, int* error) {
  std::vector<DirectoryEntry> entries;
  std::vector<std::string> copies;
  DIR* dir = opendir(".");
  if (dir == nullptr) {
    if (error != nullptr) *error = errno;
    return entries;
  }
  try {
    // readdir says an error only through errno, which it leaves alone at
    // the end of the listing.
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      std::string stem;
      if (HasTicExtension(name)) {
        entries.push_back({std::move(name), TypeOf(dir, *entry)});
      } else if (RepairedCopyStem(name, &stem)) {
        copies.push_back(std::move(stem));
      }
      errno = 0;
    }
    if (errno != 0 && error != nullptr) *error = errno;
    MarkRepairedCopies(copies, &entries);
    // Only where a copy belongs to no .tic entry is the directory read once
    // more, for the name it belongs to.
    const std::vector<std::string> unclaimed =
        others != nullptr ? UnclaimedStems(std::move(copies), entries) : std::vector<std::string>();
    if (!unclaimed.empty()) {
      rewinddir(dir);
      while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        std::string stem;
        if (name == "." || name == ".." || HasTicExtension(name) || RepairedCopyStem(name, &stem))
          continue;
        if (ClaimsStem(unclaimed, name)) others->push_back(std::move(name));
      }
    }
  } catch (const std::bad_alloc&) {
    // A listing too long to hold is taken as far as it could be read; with
    // no memory to tell which entries have a repaired copy, none is taken.
    entries.clear();
    if (error != nullptr) *error = ENOMEM;
  }
  closedir(dir);
  return entries;
}

// Where the directory cannot be read to the end, the file is taken to have
// a copy: it is refused rather than perhaps rebuilt half written.
bool RepairedCopyBeside(const Directory& directory, const std::string& name) {
  std::vector<std::string> copies;
  try {
    const bool whole = VisitNames(directory, [&copies](const std::string& entry) {
      std::string stem;
      if (RepairedCopyStem(entry, &stem)) copies.push_back(std::move(stem));
    });
    return !whole || HasCopyAmong(std::move(copies), name);
  } catch (const std::bad_alloc&) {
    return true;
  }
}

bool VisitNames(const Directory& directory, const std::function<void(const std::string&)>& each) {
  const int fd =
      openat(static_cast<int>(directory.handle()), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  try {
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") each(name);
      errno = 0;
    }
  } catch (...) {
    closedir(dir);
    throw;
  }
  const bool whole = errno == 0;
  closedir(dir);
  return whole;
}
