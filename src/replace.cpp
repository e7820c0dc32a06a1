#include "replace.h"

#include <algorithm>
#include <memory>

#include "file_io.h"

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    if (owner != nullptr) owner->Discard(*this);
    owner = other.owner;
    origin = std::move(other.origin);
    handle = other.handle;
    original = other.original;
    temp_name = std::move(other.temp_name);
    length = other.length;
    in_place = other.in_place;
    copy_kept = other.copy_kept;
    guarded = other.guarded;
    failure = other.failure;
    other.handle = -1;
    other.original = -1;
    other.temp_name.clear();
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (owner != nullptr) owner->Discard(*this);
}

bool platform::StillAsRead(const FileOrigin& origin) {
  FileIdentity now;
  return CurrentIdentity(origin, &now) && now == origin.identity;
}

bool platform::ContentAsRead(intptr_t handle, const FileOrigin& origin) {
  return !origin.confirm_content || HoldsContent(handle, origin.content);
}

bool platform::OnlyThisRunWrote(intptr_t file, const StagedFile& staged) {
  FileIdentity now;
  return HandleIdentity(file, &now) &&
         now.size == std::max(staged.length, staged.origin.identity.size) &&
         SameContent(file, staged.handle, staged.length);
}

namespace {

// Keeps the reason of a failed step with the file it failed for.
bool Noted(bool ok, const char* step, StagedFile& staged) {
  if (!ok) {
    staged.failure.call = step;
    staged.failure.error = platform::LastError();
    staged.failure.lacking = platform::Lacking(staged.failure.error);
  }
  return ok;
}

class SystemFileSystem : public FileSystem {
 public:
  std::unique_ptr<ByteSource> Open(const std::string& name, EntryType listed,
                                   FileOrigin* origin) override {
    auto file = std::make_unique<InputFile>();
    if (!file->Open(name.c_str(), origin, listed)) {
      *origin = FileOrigin();
      return nullptr;
    }
    origin->confirm_content = TimesMayHideAChange(origin->identity);
    return file;
  }
  bool Stage(const FileOrigin& origin, const uint8_t* data, size_t length,
             StagedFile* staged) override {
    const bool ok = platform::Stage(origin, data, length, staged);
    staged->owner = this;
    return Noted(ok, "stage", *staged);
  }
  bool Flush(StagedFile& staged) override {
    return Noted(platform::Flush(staged), "flush", staged);
  }
  bool Commit(StagedFile& staged) override {
    return Noted(platform::Commit(staged), "commit", staged);
  }
  bool Discard(StagedFile& staged) override { return platform::Discard(staged); }
  bool SyncDirectory(const Directory& directory) override {
    return platform::SyncDirectory(directory);
  }
  bool CopyBeside(const FileOrigin& origin) override {
    return origin.directory != nullptr && RepairedCopyBeside(*origin.directory, origin.name);
  }
  bool CurrentIdentity(const FileOrigin& origin, FileIdentity* identity) override {
    return ::CurrentIdentity(origin, identity);
  }
  size_t DescriptorLimit() override { return platform::DescriptorLimit(); }
};

}  // namespace

FileSystem& SystemFiles() {
  static SystemFileSystem files;
  return files;
}
