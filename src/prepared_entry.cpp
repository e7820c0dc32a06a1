#include "prepared_entry.h"

void PreparedEntry::Reset() noexcept {
  outcome = kLeft;
  buffer.Clear();
  staging = RewriteGroup::Staging();
}

void PreparedEntry::Prepare(const DirectoryEntry& listed, FileSystem& files) noexcept {
  Reset();
  try {
    if (listed.has_repaired_copy) return;
    if (!buffer.LoadUpTo(listed.name.c_str(), MaxSize, listed.type)) return;
    identity = buffer.origin.identity;
    if (!buffer.FixLines()) {
      outcome = kClean;
      buffer.Clear();
      return;
    }
    outcome = kFixed;
    staging.ok = files.Stage(buffer.origin, buffer.data, buffer.length, &staging.file);
    staging.tried = true;
  } catch (...) {
    // What could not be read is read again, and what could not be staged
    // is staged again, when the entry is taken up.
    if (outcome != kFixed) Reset();
    staging = RewriteGroup::Staging();
  }
}
