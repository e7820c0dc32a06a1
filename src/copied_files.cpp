#include "copied_files.h"

#include <algorithm>
#include <memory>

void CopiedFiles::NoteListed(const std::vector<DirectoryEntry>& entries,
                             const std::vector<std::string>& others, FileSystem& files) {
  FileOrigin origin;
  for (const DirectoryEntry& listed : entries)
    if (listed.has_repaired_copy && files.Open(listed.name, listed.type, &origin) != nullptr)
      Note(origin.identity);
  for (const std::string& name : others)
    if (files.Open(name, EntryType::kUnknown, &origin) != nullptr) Note(origin.identity);
}

// Where there is no memory to note it, the group that cut the overwrite
// short refuses the file under its later names all the same.
void CopiedFiles::Note(const FileIdentity& identity) {
  const std::pair<uint64_t, uint64_t> key(identity.volume, identity.index);
  const std::lock_guard<std::mutex> lock(mutex_);
  try {
    files_.insert(std::upper_bound(files_.begin(), files_.end(), key), key);
    any_ = true;
  } catch (...) {
  }
}

bool CopiedFiles::Has(const FileIdentity& identity) const {
  if (!any_) return false;
  const std::lock_guard<std::mutex> lock(mutex_);
  return std::binary_search(files_.begin(), files_.end(),
                            std::make_pair(identity.volume, identity.index));
}
