#include <cstdio>

#include "directory.h"
#include "file_buffer.h"
#include "prefetcher.h"
#include "process_control.h"
#include "report.h"
#include "rewrite_group.h"
#include "stop_requests.h"

namespace {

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
void Visit(const std::string& name, FileBuffer& buffer, Report& report, RewriteGroup& group) {
  // The last file's content is staged already; a commit before this entry
  // may need the memory.
  buffer.Clear();
  const size_t entry = Begin(name, report, group);
  bool fixed = false;
  try {
    if (!buffer.Load(name.c_str())) {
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

}  // namespace

int main() {
  PrepareProcess();
  CatchStopRequests();
  try {
    Report report(stdout);
    FileBuffer buffer;
    RewriteGroup group(report);
    const std::vector<std::string> names = ListTicEntries();
    Prefetcher prefetcher(names);
    for (size_t i = 0; i < names.size() && !StopRequested(); ++i) {
      prefetcher.Reached(i);
      try {
        Visit(names[i], buffer, report, group);
      } catch (...) {
        // No memory even to show the name: the file is not touched.
      }
    }
    buffer.Clear();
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
