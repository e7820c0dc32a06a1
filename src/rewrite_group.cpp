#include "rewrite_group.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "process_control.h"

RewriteGroup::~RewriteGroup() {
  if (closer_.joinable()) closer_.join();
}

void RewriteGroup::BeforeEntry() {
  if (report_.held_entries() >= MaxFiles) Commit();
}

void RewriteGroup::Add(const FileBuffer& buffer, size_t entry) {
  const FileIdentity& identity = buffer.origin.identity;
  if (refused_.count({identity.volume, identity.index}) != 0) {
    report_.AddTo(entry, Report::FailedToWrite);
    return;
  }
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].staged.origin.identity.SameFile(identity)) {
      report_.Hold();
      aliases_.push_back(Alias{i, entry, buffer.origin});
      return;
    }
  }
  StagedFile staged;
  if (!Stage(buffer.origin, buffer.data, buffer.length, &staged)) {
    refused_.insert({identity.volume, identity.index});
    report_.AddTo(entry, Report::FailedToWrite);
    return;
  }
  report_.Hold();
  bytes_ += buffer.length;
  members_.push_back(Member{std::move(staged), entry});
  if (members_.size() >= MaxFiles || bytes_ >= MaxBytes) Commit();
}

void RewriteGroup::Commit() {
  if (members_.empty()) return;
  report_.Flush();
  FlushAll();
  std::vector<const Directory*> renamed_in;
  std::vector<bool> committed(members_.size(), false);
  for (size_t i = 0; i < members_.size(); ++i) {
    Member& m = members_[i];
    const Directory* directory = m.staged.origin.directory.get();
    if (!::Commit(m.staged)) {
      report_.AddTo(m.entry, Report::FailedToWrite);
      continue;
    }
    committed[i] = true;
    if (std::find(renamed_in.begin(), renamed_in.end(), directory) == renamed_in.end())
      renamed_in.push_back(directory);
  }
  // The files are in place whatever this says; a failure here only means
  // that a power cut could still undo their renames.
  for (const Directory* d : renamed_in) SyncDirectory(*d);
  for (const Alias& a : aliases_) {
    FileIdentity mine, theirs;
    const bool same = committed[a.member] && CurrentIdentity(a.origin, &mine) &&
                      CurrentIdentity(members_[a.member].staged.origin, &theirs) && mine == theirs;
    if (!same) report_.AddTo(a.entry, Report::FailedToWrite);
  }
  aliases_.clear();
  report_.Release();
  Retire();
  bytes_ = 0;
}

// Each flush waits for the disk on its own; side by side, the system sends
// the data of many files to the disk together and flushes its cache once
// for many of them.
void RewriteGroup::FlushAll() {
  flushers_.Run(members_.size(), [this](size_t i) { Flush(members_[i].staged); });
}

// Closing a replaced file is where the system frees its old content, which
// costs more than the rename itself: the last group's files are closed on a
// thread of their own while the next group is read and written.
void RewriteGroup::Retire() {
  if (closer_.joinable()) closer_.join();
  try {
    auto retired = std::make_shared<std::vector<Member>>(std::move(members_));
    closer_ = StartHelperThread([retired] { retired->clear(); });
  } catch (const std::system_error&) {
  }
  members_.clear();
}
