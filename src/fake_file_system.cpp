#include "fake_file_system.h"

#include <algorithm>
#include <cerrno>

namespace {

const char* const kStepNames[] = {"open", "read", "stage", "flush", "commit", "sync", "copies"};

}  // namespace

FakeFileSystem::FakeFileSystem()
    : directory_(std::make_shared<const Directory>(-1, "fake", true, true)) {}

void FakeFileSystem::Clear() {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  names_.clear();
  links_.clear();
  copies_beside_.clear();
  opened_.clear();
  locked_.clear();
  open_for_writing_.clear();
  copy_bytes_.clear();
  temps_.clear();
  most_temps_ = 0;
  copies_ = 0;
  scripts_.clear();
  log_.clear();
  fail_sync_ = false;
  space_ = SIZE_MAX;
}

void FakeFileSystem::Put(const std::string& name, const std::string& bytes) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  const int64_t now = clock_++;
  names_[name] = std::make_shared<File>(File{next_index_++, bytes, now, now});
}

void FakeFileSystem::Write(const std::string& name, const std::string& bytes) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  File& file = *names_.at(name);
  file.bytes = bytes;
  file.modified = file.changed = clock_++;
}

void FakeFileSystem::Remove(const std::string& name) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  names_.erase(name);
}

bool FakeFileSystem::Exists(const std::string& name) const {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  return names_.count(name) != 0;
}

void FakeFileSystem::Link(const std::string& name, const std::string& existing) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  names_[name] = names_.at(existing);
}

void FakeFileSystem::ChangeMetadata(const std::string& name) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  names_.at(name)->changed = clock_++;
}

void FakeFileSystem::LockElsewhere(const std::string& name) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  locked_.insert(names_.at(name)->index);
}

void FakeFileSystem::OpenForWriting(const std::string& name) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  open_for_writing_.insert(names_.at(name)->index);
}

bool FakeFileSystem::Facts::OpenIdentity(intptr_t file, FileIdentity* identity) {
  const auto index = static_cast<uint64_t>(file);
  const auto found = files_.opened_.find(index);
  if (found != files_.opened_.end()) {
    *identity = files_.IdentityOf(*found->second);
    return true;
  }
  // Taken from Origin() rather than opened: a name that leads to it.
  for (const auto& named : files_.names_) {
    if (named.second->index != index) continue;
    *identity = files_.IdentityOf(*named.second);
    return true;
  }
  return false;
}

std::string FakeFileSystem::Content(const std::string& name) const {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  return names_.at(name)->bytes;
}

std::vector<std::string> FakeFileSystem::Names() const {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& n : names_) names.push_back(n.first);
  return names;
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

void FakeFileSystem::CutShort(const std::string& name) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  scripts_[{kCommit, names_.at(name)->index}].cut_short = true;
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

// Reads the file as it is at each read, as a program reads a file that
// another one writes meanwhile.
class FakeFileSystem::Source : public ByteSource {
 public:
  Source(FakeFileSystem& files, std::shared_ptr<File> file, FileOrigin origin)
      : files_(files), file_(std::move(file)), origin_(std::move(origin)) {}
  uint64_t size() const override { return origin_.identity.size; }
  int64_t Read(uint8_t* buffer, size_t count) override {
    const std::lock_guard<std::recursive_mutex> lock(files_.mutex_);
    Failure failure;
    if (!files_.Scripted(kRead, origin_, &failure)) return -1;
    const std::string& bytes = file_->bytes;
    if (offset_ >= bytes.size()) return 0;
    const size_t n = std::min(count, bytes.size() - offset_);
    std::copy_n(bytes.data() + offset_, n, reinterpret_cast<char*>(buffer));
    offset_ += n;
    return static_cast<int64_t>(n);
  }

 private:
  FakeFileSystem& files_;
  std::shared_ptr<File> file_;
  FileOrigin origin_;
  size_t offset_ = 0;
};

void FakeFileSystem::LinkTo(const std::string& name, const std::string& existing, bool copy) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  links_[name] = existing;
  if (copy) copies_beside_.insert(existing);
}

bool FakeFileSystem::RepairedCopyBeside(const FileOrigin& origin) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  return copies_beside_.count(origin.name) != 0 || copy_bytes_.count(origin.name) != 0;
}

void FakeFileSystem::PutCopy(const std::string& beside, const std::string& bytes) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  copy_bytes_[beside] = bytes;
}

bool FakeFileSystem::HasCopy(const std::string& beside) const {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  return copies_beside_.count(beside) != 0 || copy_bytes_.count(beside) != 0;
}

// A copy whose bytes were never given (LinkTo) is never equal; a failure
// scripted for kCopies is that of the removal.
bool FakeFileSystem::TakeEqualCopies(const FileOrigin& origin) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto copy = copy_bytes_.find(origin.name);
  const auto file = names_.find(origin.name);
  if (copies_beside_.count(origin.name) != 0 || copy == copy_bytes_.end() || file == names_.end() ||
      copy->second != file->second->bytes)
    return false;
  Failure failure;
  if (!Scripted(kCopies, origin, &failure)) return false;
  copy_bytes_.erase(copy);
  return true;
}

std::unique_ptr<ByteSource> FakeFileSystem::Open(const std::string& listed, EntryType,
                                                 FileOrigin* origin) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  *origin = FileOrigin();
  const auto link = links_.find(listed);
  const std::string name = link == links_.end() ? listed : link->second;
  auto found = names_.find(name);
  if (found == names_.end()) {
    log_.push_back("open " + name);
    return nullptr;
  }
  FileOrigin opened = Origin(name);
  Failure failure;
  const bool ok = Scripted(kOpen, opened, &failure);
  // What was scripted may have changed what the name leads to.
  found = names_.find(name);
  if (!ok || found == names_.end()) return nullptr;
  opened = Origin(name);
  opened.linked = link != links_.end();
  opened_[found->second->index] = found->second;
  *origin = opened;
  return std::make_unique<Source>(*this, found->second, std::move(opened));
}

bool FakeFileSystem::Stage(const FileOrigin& origin, const uint8_t* data, size_t length,
                           StagedFile* staged) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  *staged = StagedFile();
  staged->owner = this;
  if (!Scripted(kStage, origin, &staged->failure)) return false;
  const auto found = names_.find(origin.name);
  if (found == names_.end() || found->second->index != origin.identity.index) return false;
  size_t held = length;
  for (const auto& t : temps_) held += t.second.size();
  if (held > space_) {
    staged->failure = Failure{"stage", ENOSPC, true};
    return false;
  }
  staged->origin = origin;
  staged->handle = next_handle_++;
  staged->length = length;
  staged->in_place = found->second.use_count() > 1;
  temps_[staged->handle] = std::string(reinterpret_cast<const char*>(data), length);
  most_temps_ = std::max(most_temps_, temps_.size());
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
  const bool ok = Scripted(kCommit, staged.origin, &staged.failure) &&
                  Guard(facts_, staged, static_cast<intptr_t>(staged.origin.identity.index), false,
                        false) == GuardVerdict::kAsRead;
  const auto script = scripts_.find({kCommit, staged.origin.identity.index});
  if (ok && staged.in_place && script != scripts_.end() && script->second.cut_short) {
    const std::string& content = temps_.at(staged.handle);
    File& file = *names_.at(staged.origin.name);
    file.bytes = content.substr(0, content.size() / 2) + file.bytes.substr(content.size() / 2);
    file.modified = file.changed = clock_++;
    staged.repaired_copy_kept = true;
    ++copies_;
    Discard(staged);
    return false;
  }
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
