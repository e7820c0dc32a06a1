#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "input_file.h"

// Replacing a file's content so that at every moment the file is either
// exactly as it was or completely rewritten, in steps, so that many rewrites
// can be made durable together:
//   Stage    the new content complete in a temporary file beside the file,
//            with the file's metadata, its writeback started;
//   Flush    the temporary file on disk;
//   Commit   the file compared with what was read, and the new content put
//            in its place: by a rename, or, for a file that a rename would
//            change (several hard links, metadata that could not be copied),
//            by an overwrite in place from the durable temporary file;
//   SyncDirectory  the renames in a directory made durable.
// Every step that fails removes the temporary file and leaves the original
// as it was, or as another program left it.

struct StagedFile {
  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept { *this = std::move(other); }
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  FileOrigin origin;
  intptr_t handle = -1;  // the temporary file, open
  // The original, held open from the stage on: the system then frees its
  // old content when the handle is closed, not within the rename.
  intptr_t original = -1;
  std::string temp_name;  // its name in the directory, empty while it has none
  uint64_t length = 0;
  bool in_place = false;
};

// Refused before anything is created when the file may not be written, or
// when a temporary file could not be renamed or removed in its directory.
bool Stage(const FileOrigin& origin, const uint8_t* data, size_t length, StagedFile* staged);
bool Flush(StagedFile& staged);
// False when the file changed since it was read, or the replacement failed.
bool Commit(StagedFile& staged);
// Removes the temporary file; false when it could not be removed.
bool Discard(StagedFile& staged);
bool SyncDirectory(const Directory& directory);
