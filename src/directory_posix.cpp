#include <dirent.h>

#include <new>

#include "directory.h"

namespace {

EntryType TypeOf(unsigned char type) {
  switch (type) {
    case DT_REG:
      return EntryType::kRegular;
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

}  // namespace

std::vector<DirectoryEntry> ListTicEntries() {
  std::vector<DirectoryEntry> entries;
  DIR* dir = opendir(".");
  if (dir == nullptr) return entries;
  try {
    while (const dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (HasTicExtension(name)) entries.push_back({std::move(name), TypeOf(entry->d_type)});
    }
  } catch (const std::bad_alloc&) {
    // A listing too long to hold is taken as far as it could be read.
  }
  closedir(dir);
  return entries;
}
