#include <dirent.h>

#include <new>

#include "directory.h"

std::vector<std::string> ListTicEntries() {
  std::vector<std::string> names;
  DIR* dir = opendir(".");
  if (dir == nullptr) return names;
  try {
    while (const dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (HasTicExtension(name)) names.push_back(std::move(name));
    }
  } catch (const std::bad_alloc&) {
    // A listing too long to hold is taken as far as it could be read.
  }
  closedir(dir);
  return names;
}
