#include "rewrite_group.h"

#include <algorithm>
#include <memory>

RewriteGroup::RewriteGroup(Report& report, FileSystem& files, WorkerPool::Starter start,
                           size_t most_files, RefusedFiles* refused_files)
    : report_(report),
      files_(files),
      refused_files_(refused_files),
      flush_pool_(RunThreads().flushing, start),
      retire_pool_(RunThreads().closing, start) {
  const size_t limit = files_.DescriptorLimit();
  const size_t room = limit > ReservedDescriptors ? limit - ReservedDescriptors : 0;
  max_files_ = std::max<size_t>(1, std::min(most_files, room / DescriptorsPerMember));
  try {
    last_commit_.reserve(max_files_);
  } catch (...) {
    // Short of memory before the listing: groups of one, which need room
    // for one file alone.
    max_files_ = 1;
    last_commit_.reserve(max_files_);
  }
}

bool RewriteGroup::LastCommitHad(const FileIdentity& identity) const {
  return std::find(last_commit_.begin(), last_commit_.end(),
                   std::make_pair(identity.volume, identity.index)) != last_commit_.end();
}

bool RewriteGroup::HasFile(const FileIdentity& identity) const {
  for (const Member& m : members_)
    if (m.staged.origin.identity.SameFile(identity)) return true;
  return false;
}

void RewriteGroup::BeforeEntry() {
  if (report_.held_entries() >= max_files_) Commit();
}

void RewriteGroup::Fail(size_t entry) {
  report_.AddTo(entry, Report::FailedToWrite);
  ++failures_;
}

void RewriteGroup::Add(const FileOrigin& origin, const uint8_t* data, size_t length, size_t entry,
                       Staging* staged, RoomHolder* room) {
  const FileIdentity& identity = origin.identity;
  if (refused_.count({identity.volume, identity.index}) != 0) {
    report_.AddTo(entry, Report::Fixed);
    Fail(entry);
    return;
  }
  report_.AddTo(entry, Report::Fixed);
  bool ok = false;
  try {
    // Room first, so that a staged member is never lost to a failed push and
    // no entry reported as failed is written all the same.
    members_.reserve(max_files_);
    directories_.reserve(max_files_);
    ok = StageMember(origin, data, length, entry, staged, room);
  } catch (...) {
    // Short of memory for it: refused like any file that could not be staged.
  }
  if (!ok) {
    Fail(entry);
    Refuse(identity);
    return;
  }
  // Only a member's directory is kept: the member keeps it open.
  const Directory* directory = origin.directory.get();
  if (std::find(directories_.begin(), directories_.end(), directory) == directories_.end())
    directories_.push_back(directory);
  report_.Hold();
  bytes_ += length;
  if (members_.size() >= max_files_ || bytes_ >= MaxBytes) Commit();
}

// Where there is no memory to note it, the file may still be written under
// a later name, and is then reported so there: every line stays true.
void RewriteGroup::Refuse(const FileIdentity& identity) {
  try {
    refused_.insert({identity.volume, identity.index});
  } catch (...) {
  }
}

// A file that lacks descriptors, memory or disk space while the group, or
// entries prepared after it, hold others gets them once those are given
// back, committed and their old files closed: a run never does less than a
// rewrite of one file at a time would.
bool RewriteGroup::StageMember(const FileOrigin& origin, const uint8_t* data, size_t length,
                               size_t entry, Staging* made, RoomHolder* room) {
  StagedFile staged;
  bool ok = false;
  if (made != nullptr && made->tried) {
    staged = std::move(made->file);
    ok = made->ok;
  } else {
    ok = files_.Stage(origin, data, length, &staged);
  }
  if (!ok) {
    if (!staged.failure.lacking) return false;
    staged = StagedFile();
    if (room != nullptr) room->GiveBack();
    Commit(false);
    retire_pool_.Wait();
    if (!files_.Stage(origin, data, length, &staged)) return false;
  }
  members_.push_back(Member{std::move(staged), entry});
  return true;
}

// Nothing here throws (what may allocate falls back or is caught where it
// is called): once the first file is in its new place, every member
// of the group gets its outcome.
void RewriteGroup::Commit(bool entry_done) {
  if (members_.empty()) return;
  ++commits_;
  report_.Flush();
  FlushAndPutInPlace();
  SyncDirectories();
  report_.Release(entry_done);
  NoteFiles();
  Retire();
}

void RewriteGroup::Abandon() {
  for (Member& m : members_) {
    m.staged = StagedFile();
    Fail(m.entry);
  }
  members_.clear();
  directories_.clear();
  bytes_ = 0;
}

// Each flush waits for the disk on its own; side by side, the system sends
// the data of many files to the disk together and empties its cache once
// for many of them. Each file is put in place, in listing order, as soon as
// its own flush is done, while those after it are still being flushed.
void RewriteGroup::FlushAndPutInPlace() {
  flush_pool_.RunInOrder(
      members_.size(), [this](size_t i) { members_[i].flushed = files_.Flush(members_[i].staged); },
      [this](size_t i) { PutInPlace(members_[i]); });
}

void RewriteGroup::PutInPlace(Member& m) {
  try {
    m.committed = m.flushed && files_.Commit(m.staged);
  } catch (...) {
    m.committed = false;
  }
  if (m.committed) return;
  Fail(m.entry);
  // Half written, with its repaired copy beside it: no later name of the
  // file may take that for a file to repair.
  if (!m.staged.repaired_copy_kept) return;
  Refuse(m.staged.origin.identity);
  if (refused_files_ != nullptr) refused_files_->Note(m.staged.origin.identity);
}

// The files are in place whatever this says; a failure here only means
// that a power cut could still undo their renames.
void RewriteGroup::SyncDirectories() {
  for (const Directory* d : directories_) files_.SyncDirectory(*d);
  directories_.clear();
}

// Within the room taken when the group was made: a group never holds more
// than max_files_ members.
void RewriteGroup::NoteFiles() {
  last_commit_.clear();
  for (const Member& m : members_)
    last_commit_.emplace_back(m.staged.origin.identity.volume, m.staged.origin.identity.index);
}

// Closing a replaced file is where the system frees its old content, which
// costs more than the rename itself: the group's files are closed on
// threads of their own while the next group is read and written. The last
// group's are closed by now, so that no more than two groups ever hold
// descriptors.
void RewriteGroup::Retire() {
  retire_pool_.Wait();
  bytes_ = 0;
  try {
    auto retired = std::make_shared<std::vector<Member>>(std::move(members_));
    members_.clear();
    // Only the files are closed there: a thread that frees memory takes an
    // arena of the allocator, tens of MiB of address space, for good. The
    // memory goes with the last job.
    retire_pool_.Post(retired->size(), [retired](size_t i) {
      StagedFile& staged = (*retired)[i].staged;
      if (staged.owner != nullptr) staged.owner->Discard(staged);
      if (staged.origin.file != nullptr) staged.origin.file->Close();
    });
  } catch (...) {
    members_.clear();
  }
}
