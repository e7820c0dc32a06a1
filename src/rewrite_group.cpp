#include "rewrite_group.h"

void RewriteGroup::Add(const FileBuffer& buffer, size_t entry) {
  StagedFile staged;
  if (!Stage(buffer.origin, buffer.data, buffer.length, &staged)) {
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
  for (Member& m : members_) Flush(m.staged);
  std::vector<const Directory*> renamed_in;
  for (Member& m : members_) {
    const Directory* directory = m.staged.origin.directory.get();
    if (!::Commit(m.staged)) {
      report_.AddTo(m.entry, Report::FailedToWrite);
      continue;
    }
    bool seen = false;
    for (const Directory* d : renamed_in) seen = seen || d == directory;
    if (!seen) renamed_in.push_back(directory);
  }
  // The files are in place whatever this says; a failure here only means
  // that a power cut could still undo their renames.
  for (const Directory* d : renamed_in) SyncDirectory(*d);
  members_.clear();
  bytes_ = 0;
  report_.Release();
}
