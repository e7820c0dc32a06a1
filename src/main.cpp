#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "directory.h"
#include "file_buffer.h"
#include "prefetcher.h"
#include "prepared_entry.h"
#include "process_control.h"
#include "report.h"
#include "rewrite_group.h"
#include "stop_requests.h"
#include "worker_pool.h"
#include "working_directory.h"

namespace {

// Fewer entries than this are not worth preparing side by side.
constexpr size_t kSideBySideFrom = 16;

size_t PrepareThreads() {
  return std::min<size_t>(8, std::max(1u, std::thread::hardware_concurrency()));
}

// Begins the entry's report. Where there is no memory even for that, it is
// begun once more after the group has committed and given back what it held.
size_t Begin(const std::string& name, Report& report, RewriteGroup& group) {
  group.BeforeEntry();
  try {
    return report.Entry(name);
  } catch (...) {
    group.Commit();
    return report.Entry(name);
  }
}

// What fails while one entry is handled, a lack of memory included, costs
// that entry alone, and its report says which step failed.
void Handle(const DirectoryEntry& listed, size_t entry, FileBuffer& buffer, Report& report,
            RewriteGroup& group) {
  bool fixed = false;
  try {
    if (listed.has_repaired_copy || !buffer.Load(listed.name.c_str(), listed.type)) {
      report.Add(Report::FailedToRead);
      return;
    }
    if (!buffer.FixLines()) return;
    fixed = true;
    report.Add(Report::Fixed);
    group.Add(buffer.origin, buffer.data, buffer.length, entry);
  } catch (...) {
    buffer.Clear();
    report.AddTo(entry, fixed ? Report::FailedToWrite : Report::FailedToRead);
  }
}

void Visit(const DirectoryEntry& listed, FileBuffer& buffer, Report& report, RewriteGroup& group) {
  // The last file's content is staged already; a commit before this entry
  // may need the memory.
  buffer.Clear();
  Handle(listed, Begin(listed.name, report, group), buffer, report, group);
}

// An entry prepared ahead, taken up in its turn as Visit would take it. If
// the group had to commit before the entry could begin, it was prepared too
// early and is read once more.
void TakeUp(const DirectoryEntry& listed, PreparedEntry& prepared, FileBuffer& buffer,
            Report& report, RewriteGroup& group) {
  if (prepared.outcome == PreparedEntry::kLeft) {
    Visit(listed, buffer, report, group);
    return;
  }
  const size_t commits = group.commits();
  const size_t entry = Begin(listed.name, report, group);
  if (group.commits() != commits) {
    prepared.Reset();
    Handle(listed, entry, buffer, report, group);
    return;
  }
  if (prepared.outcome != PreparedEntry::kFixed) return;
  report.Add(Report::Fixed);
  try {
    const FileBuffer& b = prepared.buffer;
    group.Add(b.origin, b.data, b.length, entry, &prepared.staging);
  } catch (...) {
    report.AddTo(entry, Report::FailedToWrite);
  }
  prepared.Reset();
}

/*
 * The entries are taken a window at a time: the window's files are read,
 * rebuilt and staged side by side, then taken up in listing order. A commit
 * while the window is taken up ends it: the entry it came before is read
 * once more (TakeUp), those after it are prepared once more, so that each
 * sees what a run of one entry after another would have seen.
 */
void VisitAll(const std::vector<DirectoryEntry>& entries, Report& report, RewriteGroup& group) {
  FileBuffer buffer;
  Prefetcher prefetcher(entries);
  // Started with the first window: a run over a few entries makes no call
  // that it does not need.
  std::unique_ptr<WorkerPool> workers;
  std::vector<PreparedEntry> window;
  try {
    window = std::vector<PreparedEntry>(group.max_files());
  } catch (...) {
    // Without the memory for it, entries are visited one by one.
  }
  size_t i = 0;
  while (i < entries.size() && !StopRequested()) {
    const size_t n = std::min(entries.size() - i, window.size());
    if (n < kSideBySideFrom) {
      prefetcher.Reached(i);
      try {
        Visit(entries[i], buffer, report, group);
      } catch (...) {
        // No memory even to show the name: the file is not touched.
      }
      ++i;
      continue;
    }
    if (workers == nullptr) workers = std::make_unique<WorkerPool>(PrepareThreads());
    // The group before the window commits while the window is prepared; an
    // entry whose file that commit rewrote is read once more in its turn.
    const size_t before = group.commits();
    workers->Post(n, [&, i](size_t k) { window[k].Prepare(entries[i + k], SystemFiles()); });
    group.Commit();
    workers->Wait();
    const bool overlapped = group.commits() != before;
    const size_t commits = group.commits();
    size_t k = 0;
    while (k < n && !StopRequested()) {
      prefetcher.Reached(i + k);
      if (overlapped && window[k].outcome != PreparedEntry::kLeft &&
          group.LastCommitHad(window[k].identity))
        window[k].Reset();
      // What the entries after it hold is given back first, for its
      // second try.
      if (window[k].lacking())
        for (size_t rest = k + 1; rest < n; ++rest) window[rest].Reset();
      try {
        TakeUp(entries[i + k], window[k], buffer, report, group);
      } catch (...) {
        // No memory even to show the name: the file is not touched.
      }
      ++k;
      if (group.commits() != commits) break;
    }
    for (size_t rest = k; rest < n; ++rest) window[rest].Reset();
    i += k;
  }
}

}  // namespace

int main() {
  PrepareProcess();
  CatchStopRequests();
  try {
    if (!WorkingDirectoryIsWhereStarted()) return 0;
    Report report(stdout);
    RewriteGroup group(report);
    VisitAll(ListTicEntries(), report, group);
    if (StopRequested()) {
      group.Abandon();
    } else {
      group.Commit();
    }
    report.Release();
  } catch (...) {
    // Only what comes before the first entry can end up here (no memory
    // for the listing or the report), and no file has been touched then.
  }
  EndIfStopRequested();
  return 0;
}
