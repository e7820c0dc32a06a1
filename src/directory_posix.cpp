#include <dirent.h>

#include "directory.h"

std::vector<std::string> ListTicEntries() {
  std::vector<std::string> names;
  DIR* dir = opendir(".");
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (HasTicExtension(name)) names.push_back(std::move(name));
  }
  closedir(dir);
  return names;
}
