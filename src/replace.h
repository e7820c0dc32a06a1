#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "file_system.h"

// The platform's own steps of SystemFiles() (see FileSystem).
namespace platform {
bool Stage(const FileOrigin& origin, const uint8_t* data, size_t length, StagedFile* staged);
bool Flush(StagedFile& staged);
// The rename of a staged file that is not overwritten in place (see
// CommitInPlace for the others).
bool Commit(StagedFile& staged);
bool Discard(StagedFile& staged);
bool SyncDirectory(const Directory& directory);
// Whether the original is still held against writers as it was at the
// stage (see StagedFile::guarded); true where it was not held.
bool StillGuarded(const StagedFile& staged);
// Whether the open file `handle` still holds what was read, where its times
// could not tell (FileOrigin::confirm_content); true elsewhere.
bool ContentAsRead(intptr_t handle, const FileOrigin& origin);
// See GuardFacts::LockedElsewhere.
bool LockedElsewhere(intptr_t file, bool locked_by_run);
// Overwrites `file`, the original open for writing, with the staged
// content from its start, and shortens it to that content's length,
// keeping every byte another program writes meanwhile: false, and the file
// left unshortened, where one did. Before each piece and after the last,
// `guard` must hold (see Guard). Sets *touched right before a byte may be
// written. A lock keeps out only writers that ask for one (and under Wine
// binds this process alone); this is what the system lets a run see of the
// others.
bool OverwriteComparing(intptr_t file, const StagedFile& staged, bool* touched,
                        const std::function<bool()>& guard);

// The platform's steps of an overwrite in place (see CommitInPlace).
class Overwrite {
 public:
  // Opens the original for writing, through its name, and locks it whole,
  // so that no other run and no program that asks for a lock is at work in
  // it meanwhile: file() is -1 where another program holds it locked, has
  // opened it for writing since the stage, or it cannot be opened so. The
  // file is let go whatever leaves the scope.
  explicit Overwrite(StagedFile& staged);
  ~Overwrite();
  Overwrite(const Overwrite&) = delete;
  Overwrite& operator=(const Overwrite&) = delete;
  intptr_t file() const { return file_; }
  // Gives the staged file the name of a repaired copy, made
  // durable before the first byte of the original is touched.
  bool NameCopy();
  // Right before the first byte: the file open is a regular file, and what
  // the write clears (set-id bits, a capability; attributes) is noted; false
  // where it could not be put back, so that the file is left untouched.
  bool Prepare();
  // After the last piece: what the write cleared is put back and looked at
  // once more, and the file flushed.
  bool Finish();

 private:
  struct Kept;
  StagedFile& staged_;
  intptr_t file_ = -1;
  std::unique_ptr<Kept> kept_;
};

// Where the calling thread's last error says why a commit failed: memory
// ran out, or the name no longer leads to the file.
void NoteNoMemory();
void NoteNameGone();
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

/*
 * The commit of a file whose identity a rename would change: the original
 * overwritten in place from the durable staged file, under the guard at each
 * piece. An overwrite cut short once the original was touched keeps the
 * staged file, which holds the complete repaired content under a name that
 * says so, beside the half-written file (StagedFile::repaired_copy_kept).
 *
 * Once touched, the file is the one that was read and nobody else's, and
 * each of its pieces is compared before it is written: when its name is
 * moved or removed meanwhile, the overwrite is finished rather than
 * stopped, so that the file, wherever it is now, is whole and needs no
 * copy beside it; the commit then fails, since the name no longer leads to
 * a repaired file.
 */
bool CommitInPlace(StagedFile& staged);
