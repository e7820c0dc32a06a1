#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "input_file.h"

class FileSystem;

// Why a step failed: the call and the system's code for its error. The
// report says only that a file failed; this is for tests and the debugger.
struct Failure {
  const char* call = nullptr;
  long error = 0;
  // For want of descriptors, memory or disk space: committing what a group
  // holds frees those, and the file may then be staged once more.
  bool lacking = false;
};

// New content for one file, complete beside it and not yet in its place.
// Destroying it removes what was staged through the file system that made it.
struct StagedFile {
  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept { *this = std::move(other); }
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  FileSystem* owner = nullptr;
  FileOrigin origin;
  intptr_t handle = -1;  // the temporary file, open
  // The original, open through the handle it was read through (origin.file)
  // until the staged file is destroyed: the system then frees its old
  // content when the handle is closed, not within the rename.
  intptr_t original = -1;
  std::string temp_name;  // its name in the directory, empty while it has none
  uint64_t length = 0;
  bool in_place = false;
  // An overwrite in place was cut short once the original was touched: the
  // repaired copy stays beside the half-written file.
  bool repaired_copy_kept = false;
  // Whether the original is held against writers from the stage to the
  // commit, where the system can (a read lease on Linux).
  bool guarded = false;
  Failure failure;  // of the step that failed last
};

/*
 * What a run asks of the files it works on: reading a listed entry, and the
 * steps of replacing a file's content that the rewrite of a group takes, so
 * that at every moment each file is exactly as it was or completely
 * rewritten:
 *   Open     the entry for reading, and where it came from;
 *   Stage    the new content complete in a temporary file beside the file,
 *            with the file's metadata, its writeback started;
 *   Flush    the temporary file on disk;
 *   Commit   the file compared with what was read, and the new content put
 *            in its place: by a rename, or, for a file that a rename would
 *            change (several hard links, metadata that could not be copied),
 *            by an overwrite in place from the durable temporary file;
 *   SyncDirectory  the renames in a directory made durable.
 * A step that fails leaves the original as it was, or as another program
 * left it, and removes the temporary file; but for an overwrite cut short
 * once the original was touched, which keeps the temporary file, the
 * repaired copy to put back.
 */
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens the entry `name` of the working directory for reading: the
  // regular file it names, or that a link there leads to when the rule for
  // links allows (see InputFile::Open); listed is what the listing said it
  // is. Null when it cannot be read; origin then says nothing. Sets
  // origin->confirm_content where the file's times could not show a
  // change right after the read.
  virtual std::unique_ptr<ByteSource> Open(const std::string& name, EntryType listed,
                                           FileOrigin* origin) = 0;
  // Refused before anything is created when the file may not be written, or
  // when a temporary file could not be renamed or removed in its directory.
  virtual bool Stage(const FileOrigin& origin, const uint8_t* data, size_t length,
                     StagedFile* staged) = 0;
  virtual bool Flush(StagedFile& staged) = 0;
  // False when the file changed since it was read, or the replacement failed.
  virtual bool Commit(StagedFile& staged) = 0;
  // Removes the temporary file; false when it could not be removed.
  virtual bool Discard(StagedFile& staged) = 0;
  virtual bool SyncDirectory(const Directory& directory) = 0;
  // Whether a repaired copy of the file lies beside it in its
  // directory (see RepairedCopyBeside).
  virtual bool RepairedCopyBeside(const FileOrigin& origin) = 0;
  // Removes the repaired copies beside the file that origin read where each
  // holds exactly its bytes; true when none is left (see TakeEqualCopies).
  virtual bool TakeEqualCopies(const FileOrigin& origin) = 0;
  // How many files the process may hold open at once.
  virtual size_t DescriptorLimit() = 0;
};

// The files of the running system.
FileSystem& SystemFiles();
