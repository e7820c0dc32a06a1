#include "refused_files.h"

#include <algorithm>
#include <memory>
#include <vector>

/*
 * Only links are opened ahead, besides the names a copy lies beside: a
 * plain entry costs nothing here. An entry whose type the listing could
 * not tell (under Wine, every one) is opened too. A copy beside a link's
 * own name, in this directory, is not one beside the file it leads to: it
 * is never taken for equal.
 */
namespace {

bool TakenThrough(const std::vector<FileIdentity>& taken, const FileIdentity& identity) {
  return std::any_of(taken.begin(), taken.end(), [&identity](const FileIdentity& file) {
    return file.volume == identity.volume && file.index == identity.index;
  });
}

}  // namespace

void RefusedFiles::NoteListed(std::vector<DirectoryEntry>* entries,
                              const std::vector<std::string>& others, FileSystem& files) {
  FileOrigin origin;
  // A look that fails for want of memory is made once more; where that
  // fails too, the run ends here, before any file is touched, rather than
  // take a name of a file it could not look at.
  const auto twice = [&origin](const auto& look) {
    try {
      look();
    } catch (...) {
      origin = FileOrigin();
      look();
    }
  };
  // The files whose copies were taken through a link.
  std::vector<FileIdentity> taken;
  for (DirectoryEntry& listed : *entries) {
    const bool may_link = listed.type == EntryType::kLink || listed.type == EntryType::kUnknown;
    if (!listed.has_repaired_copy && !may_link) continue;
    twice([&] {
      if (files.Open(listed.name, listed.type, &origin) == nullptr) return;
      if (listed.has_repaired_copy) {
        // A link listed earlier may have taken the copies beside this file.
        if (!origin.linked &&
            (TakenThrough(taken, origin.identity) || files.TakeEqualCopies(origin))) {
          listed.has_repaired_copy = false;
        } else {
          Note(origin.identity);
        }
      } else if (origin.linked && files.RepairedCopyBeside(origin)) {
        if (files.TakeEqualCopies(origin)) {
          taken.push_back(origin.identity);
        } else {
          Note(origin.identity);
        }
      }
    });
  }
  for (const std::string& name : others)
    twice([&] {
      if (files.Open(name, EntryType::kUnknown, &origin) != nullptr &&
          (origin.linked || !files.TakeEqualCopies(origin)))
        Note(origin.identity);
    });
  origin = FileOrigin();
}

// Where there is no memory to note it, the group that cut the overwrite
// short refuses the file under its later names all the same.
void RefusedFiles::Note(const FileIdentity& identity) {
  const std::pair<uint64_t, uint64_t> key(identity.volume, identity.index);
  const std::lock_guard<std::mutex> lock(mutex_);
  try {
    files_.insert(std::upper_bound(files_.begin(), files_.end(), key), key);
    any_ = true;
  } catch (...) {
  }
}

bool RefusedFiles::Has(const FileIdentity& identity) const {
  if (!any_) return false;
  const std::lock_guard<std::mutex> lock(mutex_);
  return std::binary_search(files_.begin(), files_.end(),
                            std::make_pair(identity.volume, identity.index));
}
