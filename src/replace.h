#pragma once

#include <cstddef>
#include <cstdint>

#include "file_system.h"

// The platform's own steps of SystemFiles() (see FileSystem).
namespace platform {
bool Stage(const FileOrigin& origin, const uint8_t* data, size_t length, StagedFile* staged);
bool Flush(StagedFile& staged);
bool Commit(StagedFile& staged);
bool Discard(StagedFile& staged);
bool SyncDirectory(const Directory& directory);
// Whether the name in origin's directory leads to the very file that was
// read, unchanged.
bool StillAsRead(const FileOrigin& origin);
// Whether the original is still held against writers as it was at the
// stage (see StagedFile::guarded); true where it was not held.
bool StillGuarded(const StagedFile& staged);
// Whether the open file `handle` still holds what was read, where its times
// could not tell (FileOrigin::confirm_content); true elsewhere.
bool ContentAsRead(intptr_t handle, const FileOrigin& origin);
// Overwrites `file`, the original open for writing, with the staged
// content from its start, and shortens it to that content's length,
// keeping every byte another program writes meanwhile: false, and the file
// left unshortened, where one did. Sets *touched once a byte may have been
// written. A lock keeps out only writers that ask for one (and under Wine
// binds this process alone); this is what the system lets a run see of the
// others.
bool OverwriteComparing(intptr_t file, const StagedFile& staged, bool* touched);
// The error code the last failing call of this thread left.
long LastError();
// Whether error means a lack of descriptors, memory or disk space.
bool Lacking(long error);
size_t DescriptorLimit();
}  // namespace platform

// What a stage creates belongs to the staged file from the moment it is
// created, and is discarded whatever leaves the stage (a failed step, or an
// exception for want of memory) unless the stage has succeeded.
class DiscardUnlessKept {
 public:
  explicit DiscardUnlessKept(StagedFile& staged) : staged_(staged) {}
  DiscardUnlessKept(const DiscardUnlessKept&) = delete;
  DiscardUnlessKept& operator=(const DiscardUnlessKept&) = delete;
  ~DiscardUnlessKept() {
    if (!kept_) platform::Discard(staged_);
  }
  void Keep() { kept_ = true; }

 private:
  StagedFile& staged_;
  bool kept_ = false;
};
