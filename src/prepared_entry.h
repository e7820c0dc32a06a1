#pragma once

#include <cstdint>
#include <string>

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
 * larger one is left to be read when it is taken up.
 */
struct PreparedEntry {
  static constexpr uint64_t MaxSize = uint64_t{64} << 10;

  enum Outcome { kUnread, kClean, kFixed, kLarger };

  PreparedEntry() = default;
  PreparedEntry(const PreparedEntry&) = delete;
  PreparedEntry& operator=(const PreparedEntry&) = delete;

  // Prepares the entry name, replacing what was prepared before. Never
  // throws: what fails is in the outcome.
  void Prepare(const std::string& name, FileSystem& files) noexcept;
  // Drops what was prepared, a stage included.
  void Reset() noexcept;

  Outcome outcome = kUnread;
  FileBuffer buffer;  // the rebuilt content of a kFixed entry
  RewriteGroup::Staging staging;
};
