#include <cstdio>

#include "directory.h"
#include "file_buffer.h"
#include "prefetcher.h"
#include "process_control.h"
#include "report.h"
#include "rewrite_group.h"

int main() {
  PrepareProcess();
  try {
    Report report(stdout);
    FileBuffer buffer;
    RewriteGroup group(report);
    const std::vector<DirectoryEntry> entries = ListTicEntries();
    Prefetcher prefetcher(entries);
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string& name = entries[i].name;
      prefetcher.Reached(i);
      group.BeforeEntry();
      const size_t entry = report.Entry(name);
      if (!buffer.Load(name.c_str(), entries[i].type)) {
        report.Add(Report::FailedToRead);
        continue;
      }
      if (!buffer.FixLines()) continue;
      report.Add(Report::Fixed);
      group.Add(buffer, entry);
    }
    group.Commit();
    report.Release();
  } catch (...) {
    // Nothing may end the run otherwise than with status 0: what could not
    // be done was not done, and every file is as it was or repaired.
  }
  return 0;
}
