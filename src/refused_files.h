#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "directory.h"
#include "file_system.h"

// The files that a repaired copy lies beside, under one of their
// names: an overwrite in place of each was cut short, by an earlier run or
// by this one, and it may be half written. None of their names is read
// until the copy has been put back. The file the report goes to is noted
// here too: it is refused the same way. Noted and asked on several threads.
class RefusedFiles {
 public:
  // Before the first entry is taken, notes, as files opens them, the file
  // of every listed entry marked as having a copy, of every other name
  // with a copy beside it, and of every listed link whose target has one
  // beside it in its own directory: so that each name of the file is
  // refused, whether it comes before or after the one that shows the copy.
  // Where each copy beside a name holds exactly the file's bytes, the copies
  // are removed instead (see TakeEqualCopies) and the entry is taken as any
  // other.
  void NoteListed(std::vector<DirectoryEntry>* entries, const std::vector<std::string>& others,
                  FileSystem& files);
  void Note(const FileIdentity& identity);
  bool Has(const FileIdentity& identity) const;

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> any_{false};
  std::vector<std::pair<uint64_t, uint64_t>> files_;  // sorted
};
