#pragma once

#include <cstdint>

#include "directory.h"
#include "file_buffer.h"
#include "file_system.h"
#include "refused_files.h"
#include "rewrite_group.h"

/*
 * What becomes of one entry, decided the same way whether it is prepared
 * ahead, side by side with others, or in its turn: its file could not be
 * read, needs no repair, or is to be rewritten with the rebuilt content.
 * Ahead of its turn an entry is also staged; but a file larger than
 * MaxSizeAhead is left for its turn, so that a window of entries never
 * holds much memory.
 */
struct PreparedEntry {
  static constexpr uint64_t MaxSizeAhead = uint64_t{64} << 10;

  enum Outcome { kNotPrepared, kUnreadable, kClean, kFixed };

  PreparedEntry() = default;
  PreparedEntry(const PreparedEntry&) = delete;
  PreparedEntry& operator=(const PreparedEntry&) = delete;

  // Replaces what was prepared before. Never throws: what fails is in the
  // outcome.
  void Prepare(const DirectoryEntry& listed, FileSystem& files, const RefusedFiles& refused_files,
               bool ahead_of_turn) noexcept;
  // Drops what was prepared, a stage included.
  void Reset() noexcept;
  // Whether it holds anything that another entry may need.
  bool holds_room() const { return outcome == kFixed; }
  // A read that failed, perhaps for want of memory or descriptors that
  // others held, and may succeed when tried once more.
  bool may_read_later() const { return outcome == kUnreadable && !refused; }

  Outcome outcome = kNotPrepared;
  bool ahead = false;
  // Not read because a repaired copy lies beside one of its names: one
  // listed, or the name a link leads to (repaired_copy_at_target).
  bool refused = false;
  bool repaired_copy_at_target = false;
  // What the file was when it was opened, for all but a file that could
  // not be.
  FileIdentity identity;
  FileBuffer buffer;  // the rebuilt content of a kFixed entry
  RewriteGroup::Staging staging;
};
