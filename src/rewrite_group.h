#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "file_buffer.h"
#include "replace.h"
#include "report.h"
#include "worker_pool.h"

/*
 * Rewrites committed together. Waiting for the disk once per file is what a
 * durable rewrite of many small files costs; a group is written in full,
 * flushed together, and then renamed into place file by file, with one sync
 * per directory. The report lines from the first rewrite of a group on are
 * held until the group has committed, so that a failure at the commit still
 * stands right after its entry's "fixed".
 */
class RewriteGroup {
 public:
  static constexpr size_t MaxFiles = 64;
  static constexpr uint64_t MaxBytes = uint64_t{64} << 20;
  // Flushes mostly wait for the disk, so many may wait at once.
  static constexpr size_t FlushThreads = 32;

  explicit RewriteGroup(Report& report) : report_(report) {}
  RewriteGroup(const RewriteGroup&) = delete;
  RewriteGroup& operator=(const RewriteGroup&) = delete;
  ~RewriteGroup();

  // Commits the group before a new entry once it holds the report lines of
  // MaxFiles entries, so that no line waits for long.
  void BeforeEntry();
  // Stages the buffer's content for the file it was loaded from, as the
  // current entry of the report; commits the group once it is full.
  void Add(const FileBuffer& buffer, size_t entry);
  void Commit();
  // A group that is not committed is discarded: its files stay as they were.

 private:
  void FlushAll();
  void Retire();
  struct Member {
    StagedFile staged;
    size_t entry;
  };
  // An entry whose file is already in the group under another name (a
  // hard link, or a symbolic link and its target): it shares that
  // member's outcome, once its own name is seen to lead to the file the
  // member's name now leads to.
  struct Alias {
    size_t member;
    size_t entry;
    FileOrigin origin;
  };

  Report& report_;
  std::vector<Member> members_;
  std::vector<Alias> aliases_;
  // Files that could not be staged under one name are not written under
  // another either, so that all their names report the same.
  std::set<std::pair<uint64_t, uint64_t>> refused_;
  uint64_t bytes_ = 0;
  WorkerPool flushers_{FlushThreads};
  std::thread closer_;
};
