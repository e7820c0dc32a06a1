#include "prepared_entry.h"

void PreparedEntry::Reset() noexcept {
  outcome = kUnread;
  buffer.Clear();
  staging = RewriteGroup::Staging();
}

void PreparedEntry::Prepare(const std::string& name, FileSystem& files) noexcept {
  Reset();
  try {
    bool larger = false;
    if (!buffer.LoadUpTo(name.c_str(), MaxSize, &larger)) {
      outcome = larger ? kLarger : kUnread;
      return;
    }
    if (!buffer.FixLines()) {
      outcome = kClean;
      buffer.Clear();
      return;
    }
    outcome = kFixed;
    staging.ok = files.Stage(buffer.origin, buffer.data, buffer.length, &staging.file);
    staging.tried = true;
  } catch (...) {
    // What could not be read is a read failure; what could not be staged
    // here is staged again when the entry is taken up.
    if (outcome != kFixed) Reset();
    staging = RewriteGroup::Staging();
  }
}
