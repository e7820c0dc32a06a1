#include "fake_file_system.h"

#include <cerrno>

namespace {

const char* const kStepNames[] = {"stage", "flush", "commit", "sync"};

}  // namespace

FakeFileSystem::FakeFileSystem()
    : directory_(std::make_shared<const Directory>(-1, "fake", true, true)) {}

void FakeFileSystem::Clear() {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  names_.clear();
  temps_.clear();
  scripts_.clear();
  log_.clear();
  fail_sync_ = false;
}

void FakeFileSystem::Put(const std::string& name, const std::string& bytes) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  const int64_t now = clock_++;
  names_[name] = std::make_shared<File>(File{next_index_++, bytes, now, now});
}

void FakeFileSystem::Link(const std::string& name, const std::string& existing) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  names_[name] = names_.at(existing);
}

void FakeFileSystem::ChangeMetadata(const std::string& name) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  names_.at(name)->changed = clock_++;
}

std::string FakeFileSystem::Content(const std::string& name) const {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  return names_.at(name)->bytes;
}

FileIdentity FakeFileSystem::IdentityOf(const File& file) const {
  FileIdentity id;
  id.volume = 1;
  id.index = file.index;
  id.size = file.bytes.size();
  id.modified = file.modified;
  id.changed = file.changed;
  return id;
}

FileOrigin FakeFileSystem::Origin(const std::string& name) const {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  FileOrigin origin;
  origin.directory = directory_;
  origin.name = name;
  origin.identity = IdentityOf(*names_.at(name));
  return origin;
}

void FakeFileSystem::Fail(Step step, const std::string& name, int times, bool lacking) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  Script& s = scripts_[{step, names_.at(name)->index}];
  s.failures = times;
  s.lacking = lacking;
}

void FakeFileSystem::Before(Step step, const std::string& name, std::function<void()> action) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  scripts_[{step, names_.at(name)->index}].before = std::move(action);
}

bool FakeFileSystem::Scripted(Step step, const FileOrigin& origin, Failure* failure) {
  log_.push_back(std::string(kStepNames[step]) + " " + origin.name);
  const auto found = scripts_.find({step, origin.identity.index});
  if (found == scripts_.end()) return true;
  Script& s = found->second;
  if (s.before) {
    const std::function<void()> action = std::move(s.before);
    s.before = nullptr;
    action();
  }
  if (s.failures == 0) return true;
  --s.failures;
  failure->call = kStepNames[step];
  failure->error = s.lacking ? ENOSPC : EIO;
  failure->lacking = s.lacking;
  return false;
}

bool FakeFileSystem::Stage(const FileOrigin& origin, const uint8_t* data, size_t length,
                           StagedFile* staged) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  *staged = StagedFile();
  staged->owner = this;
  if (!Scripted(kStage, origin, &staged->failure)) return false;
  const auto found = names_.find(origin.name);
  if (found == names_.end() || found->second->index != origin.identity.index) return false;
  staged->origin = origin;
  staged->handle = next_handle_++;
  staged->length = length;
  staged->in_place = found->second.use_count() > 1;
  temps_[staged->handle] = std::string(reinterpret_cast<const char*>(data), length);
  return true;
}

bool FakeFileSystem::Flush(StagedFile& staged) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (staged.handle < 0) return false;
  if (Scripted(kFlush, staged.origin, &staged.failure)) return true;
  Discard(staged);
  return false;
}

bool FakeFileSystem::Commit(StagedFile& staged) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (staged.handle < 0) return false;
  FileIdentity now;
  const bool ok = Scripted(kCommit, staged.origin, &staged.failure) &&
                  CurrentIdentity(staged.origin, &now) && now == staged.origin.identity;
  if (ok) {
    const std::string& content = temps_.at(staged.handle);
    std::shared_ptr<File>& file = names_.at(staged.origin.name);
    if (staged.in_place) {
      file->bytes = content;
      file->modified = file->changed = clock_++;
    } else {
      const int64_t time = clock_++;
      file = std::make_shared<File>(File{next_index_++, content, time, time});
    }
  }
  Discard(staged);
  return ok;
}

bool FakeFileSystem::Discard(StagedFile& staged) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  temps_.erase(staged.handle);
  staged.handle = -1;
  return true;
}

bool FakeFileSystem::SyncDirectory(const Directory&) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  log_.emplace_back("sync");
  return !fail_sync_;
}

bool FakeFileSystem::CurrentIdentity(const FileOrigin& origin, FileIdentity* identity) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto found = names_.find(origin.name);
  if (found == names_.end()) return false;
  *identity = IdentityOf(*found->second);
  return true;
}
