#include "prepared_entry.h"

#include <memory>

// The file read stays open as long as its origin is held: a window of
// entries holds only those of its stages.
void PreparedEntry::Reset() noexcept {
  outcome = kNotPrepared;
  ahead = false;
  refused = false;
  repaired_copy_at_target = false;
  identity = FileIdentity();
  buffer.Clear();
  buffer.origin = FileOrigin();
  staging = RewriteGroup::Staging();
}

void PreparedEntry::Prepare(const DirectoryEntry& listed, FileSystem& files,
                            const RefusedFiles& refused_files, bool ahead_of_turn) noexcept {
  Reset();
  ahead = ahead_of_turn;
  outcome = kUnreadable;
  if (listed.has_repaired_copy) {
    refused = true;
    return;
  }
  try {
    FileOrigin origin;
    std::unique_ptr<ByteSource> file = files.Open(listed.name, listed.type, &origin);
    if (file == nullptr) return;
    identity = origin.identity;
    repaired_copy_at_target =
        !refused_files.Has(identity) && origin.linked && files.RepairedCopyBeside(origin);
    if (refused_files.Has(identity) || repaired_copy_at_target) {
      refused = true;
      return;
    }
    if (ahead && file->size() > MaxSizeAhead) {
      outcome = kNotPrepared;
      return;
    }
    if (!buffer.LoadOpened(*file, origin)) return;
    file.reset();
    if (!buffer.FixLines()) {
      outcome = kClean;
      buffer.Clear();
      buffer.origin = FileOrigin();
      return;
    }
    outcome = kFixed;
    if (!ahead) return;
    staging.ok = files.Stage(buffer.origin, buffer.data, buffer.length, &staging.file);
    staging.tried = true;
  } catch (...) {
    // A stage that could not be made is made when the entry is taken up.
    if (outcome == kFixed) {
      staging = RewriteGroup::Staging();
    } else {
      buffer.Clear();
      outcome = kUnreadable;
    }
  }
}
