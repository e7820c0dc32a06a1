#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "file_system.h"
#include "refused_files.h"
#include "report.h"
#include "thread_counts.h"
#include "worker_pool.h"

// What holds descriptors, memory or disk space besides a group (entries
// prepared ahead of their turn), asked to give them back when a file lacks
// them.
class RoomHolder {
 public:
  virtual void GiveBack() noexcept = 0;

 protected:
  ~RoomHolder() = default;
};

/*
 * Rewrites committed together. Waiting for the disk once per file is what a
 * durable rewrite of many small files costs; a group is written in full,
 * flushed together, and renamed into place file by file in listing order,
 * each as soon as its own flush is done, with one sync per directory. The
 * report lines from the first rewrite of a group on are held until the
 * group has committed, so that a failure at the commit still stands right
 * after its entry's "fixed". A single file is a group of one: there is one
 * set of rules for all.
 */
class RewriteGroup {
 public:
  static constexpr size_t MaxFiles = 256;
  static constexpr uint64_t MaxBytes = uint64_t{64} << 20;
  // Each member holds two descriptors (its new and its old file) until the
  // group after it commits, and some have a directory of their own; so does
  // each entry of a window staged ahead while the group before it commits.
  // The listing, the working directory and the standard streams need a few.
  static constexpr size_t DescriptorsPerMember = 8;
  static constexpr size_t ReservedDescriptors = 16;

  // A group holds at most most_files members (fewer where the process may
  // not open enough files); a group of one commits each file before the
  // next is read.
  // A file whose overwrite in place is cut short is noted in refused_files.
  explicit RewriteGroup(Report& report, FileSystem& files = SystemFiles(),
                        WorkerPool::Starter start = WorkerPool::Start, size_t most_files = MaxFiles,
                        RefusedFiles* refused_files = nullptr);
  RewriteGroup(const RewriteGroup&) = delete;
  RewriteGroup& operator=(const RewriteGroup&) = delete;
  // A group that is not committed is discarded: its files stay as they were.
  ~RewriteGroup() = default;

  // Commits the group before a new entry once it holds the report lines of
  // max_files() entries, so that no line waits for long.
  void BeforeEntry();
  // A stage already made, on another thread, before the file came to the
  // group; `tried` is false when none could be made.
  struct Staging {
    StagedFile file;
    bool tried = false;
    bool ok = false;
  };

  // Reports the entry `entry` "fixed", and stages `length` bytes of `data`
  // as the new content of the file that origin describes, or takes the
  // stage made before; commits the group once it is full. A stage made
  // before for a file the group must not write is discarded. Where the
  // stage lacks descriptors, memory or disk space, others give back what
  // they hold (room), the group is committed, and the file is staged once
  // more. Never throws.
  //
  // A file the group holds already under another name (a hard link, or a
  // link and its target) is committed before its next name is read, as a
  // run of one entry after another reads it: see HasFile.
  void Add(const FileOrigin& origin, const uint8_t* data, size_t length, size_t entry,
           Staging* staged = nullptr, RoomHolder* room = nullptr);
  // Puts the group's files in place. The current entry of the report stays
  // open where its outcome is still to come (entry_done false).
  void Commit(bool entry_done = true);
  // Gives the group up: nothing of it is written, and its entries say so.
  void Abandon();

  // How many entries this group has reported "! failed to write file".
  size_t failures() const { return failures_; }
  // MaxFiles, or fewer where the process may not open enough files.
  size_t max_files() const { return max_files_; }
  // How many times files were put in place, so far.
  size_t commits() const { return commits_; }
  // Whether the group holds the file that identity names, to be committed.
  bool HasFile(const FileIdentity& identity) const;
  // Whether the last commit was to rewrite the file that identity names.
  bool LastCommitHad(const FileIdentity& identity) const;

 private:
  struct Member {
    StagedFile staged;
    size_t entry;
    bool flushed = false;
    bool committed = false;
  };
  void Fail(size_t entry);
  bool StageMember(const FileOrigin& origin, const uint8_t* data, size_t length, size_t entry,
                   Staging* made, RoomHolder* room);
  // Notes that the file is not to be written under any name.
  void Refuse(const FileIdentity& identity);
  void FlushAndPutInPlace();
  void PutInPlace(Member& m);
  void SyncDirectories();
  void NoteFiles();
  void Retire();

  Report& report_;
  FileSystem& files_;
  RefusedFiles* refused_files_;
  std::vector<Member> members_;
  // The directories the members live in, each once.
  std::vector<const Directory*> directories_;
  // Files that could not be staged under one name are not written under
  // another either, so that all their names report the same.
  std::set<std::pair<uint64_t, uint64_t>> refused_;
  // The files of the last commit.
  std::vector<std::pair<uint64_t, uint64_t>> last_commit_;
  size_t max_files_;
  uint64_t bytes_ = 0;
  size_t failures_ = 0;
  size_t commits_ = 0;
  WorkerPool flush_pool_;
  // Last, so that it is destroyed first: replaced files still being closed
  // are closed before the group goes.
  WorkerPool retire_pool_;
};
