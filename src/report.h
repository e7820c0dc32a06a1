#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "console.h"

// The report on standard output: one line with the name of every entry,
// then the lines that say what happened to it.
//
// Lines are written as they come, whole lines at a time, and written out at
// least every FlushInterval entries, and always before a file is written, so
// that the report of a run killed half way names every file written before
// the kill. While rewrites wait to be committed together, the lines from the
// first of them on are held, so that a failure found at the commit still
// follows its own entry.
//
// The report may end early, but never lies: when a write fails (a full
// disk, a reader gone) or is stopped (a stop requested while nobody reads),
// it ends at its last whole entry (in a file, an entry cut short is taken
// back), nothing more is written, and the failure is said once on standard
// error. So is every other reason why the report cannot name every entry
// of the listing: a directory that could not be read, no memory.
class Report {
 public:
  static constexpr const char* Fixed = "fixed";
  static constexpr const char* FailedToRead = "! failed to read file";
  static constexpr const char* FailedToWrite = "! failed to write file";
  static constexpr size_t FlushInterval = 64;
  // The most written at once: a pipe takes up to PIPE_BUF bytes in one piece,
  // never interleaved with another writer's and never in part.
  static constexpr size_t WriteSize = 4096;

  // A report on no stream keeps its lines to itself.
  explicit Report(std::FILE* out);
  explicit Report(ReportOutput& out);
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  // Writes out what is not held.
  ~Report();

  // Begins an entry; returns its number for AddTo. Room for the lines that
  // may follow is taken now, so that adding them never fails.
  size_t Entry(const std::string& name);
  void Add(const char* line);
  // Adds a line to an entry that is still held.
  void AddTo(size_t entry, const char* line);
  // Holds the current entry and all that follow until Release.
  void Hold();
  // Writes out everything, held lines included; never throws.
  // The current entry is left open when its outcome is still to come.
  void Release(bool current_too = true);
  // Writes out what is not held, before a file is written.
  void Flush();
  // How many entries are held, the current one included.
  size_t held_entries() const { return holding_ ? entries_ - held_first_ : 0; }

  // Says on standard error, once, that the listing ended early for the
  // system's error `error` (ReportOutput::kNoMemory for want of memory).
  void Unlisted(int error);
  // Says on standard error, once, that an entry of the listing is left out
  // of the report for want of memory.
  void Unreported();

  // The name as it is shown: a control byte (below 32, or 127) would let a
  // name pose as report lines of its own, so each shows as '?'.
  static std::string Shown(const std::string& name);

 private:
  void Finish();
  // Adds whole lines to what is written next.
  void Append(const std::string& lines);
  void WriteOut();
  void Write(const char* lines, size_t size);
  void End(const char* bytes, size_t size, size_t done);
  void Tell(const char* what, const char* reason);

  // The output under the stream is made in here, and the lines wait in
  // pending_: a report needs no memory to begin, nor to write.
  alignas(std::max_align_t) unsigned char room_[kOutputRoom];
  ReportOutput* own_ = nullptr;
  ReportOutput* out_;
  bool ended_ = false;
  bool told_unlisted_ = false;
  bool told_unreported_ = false;
  // Whole lines not yet written.
  char pending_[WriteSize];
  size_t pending_size_ = 0;
  std::string current_;
  bool has_current_ = false;
  size_t entries_ = 0;
  // Finished entries from the first held one on, numbered from held_first_.
  std::vector<std::string> held_;
  size_t held_first_ = 0;
  bool holding_ = false;
};
