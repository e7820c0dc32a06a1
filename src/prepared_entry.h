#pragma once

#include <cstdint>
#include <string>

#include "directory.h"
#include "file_buffer.h"
#include "file_system.h"
#include "rewrite_group.h"

/*
 * The work on one entry that needs nothing from any other entry: reading
 * the file, rebuilding its lines and staging the new content. Many entries
 * are prepared side by side, and then taken up one after another in the
 * order of the listing, which gives each its report lines and its place in
 * the group exactly as if it had been read then. Only small files are
 * prepared ahead, so that a window of them never holds much memory; a
 * larger one, and one that could not be read (perhaps for want of memory
 * while others were read beside it), is left to be read when it is taken
 * up.
 */
struct PreparedEntry {
  static constexpr uint64_t MaxSize = uint64_t{64} << 10;

  enum Outcome { kLeft, kClean, kFixed };

  PreparedEntry() = default;
  PreparedEntry(const PreparedEntry&) = delete;
  PreparedEntry& operator=(const PreparedEntry&) = delete;

  // Prepares the entry name, replacing what was prepared before. Never
  // throws: what fails is in the outcome.
  void Prepare(const DirectoryEntry& listed, FileSystem& files) noexcept;
  // Drops what was prepared, a stage included.
  void Reset() noexcept;

  Outcome outcome = kLeft;
  // What the file was when it was read, for kClean and kFixed.
  FileIdentity identity;
  FileBuffer buffer;  // the rebuilt content of a kFixed entry
  RewriteGroup::Staging staging;

  // Whether the stage failed for want of descriptors, memory or space, which
  // the other prepared entries may be holding.
  bool lacking() const {
    return outcome == kFixed && staging.tried && !staging.ok && staging.file.failure.lacking;
  }
};
