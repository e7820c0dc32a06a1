#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "directory.h"
#include "file_system.h"
#include "worker_pool.h"

struct RunSettings {
  // Windows of small files are prepared side by side, and each file is
  // committed with others in a group. Without, one entry is handled after
  // another, and each rewritten file is in place before the next entry is
  // read: what a run with windows and groups must not be told apart from.
  bool side_by_side = true;
  // Asked between entries; a stop leaves every file as it was or
  // completely rewritten. Null: never.
  std::function<bool()> stop_requested;
  // What reading ahead on a cold cache measures and asks (the system's,
  // page_cache.h, when null).
  std::function<uint64_t()> disk_reads;
  std::function<void(const DirectoryEntry&)> fetch;
  // How helper threads are started; one that cannot be started leaves its
  // work to the thread that asked for it.
  WorkerPool::Starter start = WorkerPool::Start;
  // The file the report goes to, where it is one (`ticfix >> log.tic`):
  // its content grows with the report, so it is neither read nor written,
  // under any name. None where the index is 0.
  FileIdentity report_file;
};

// Visits the entries that list gives, in order: reports each on out, reads
// its file through files, and rewrites the files in which a line was cut.
// The listing is taken once all that the run needs before its first entry
// is in place, so that no lack of memory then leaves entries unvisited.
// Never throws.
// A listing, as ListTicEntries gives it, with the system's error where it
// ended early.
using Lister =
    std::function<std::vector<DirectoryEntry>(std::vector<std::string>* others, int* error)>;
void RepairAll(const Lister& list, FileSystem& files, std::FILE* out, const RunSettings& settings);
