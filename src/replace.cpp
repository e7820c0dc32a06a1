#include "replace.h"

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

namespace {

class SystemFileSystem : public FileSystem {
 public:
  bool Stage(const FileOrigin& origin, const uint8_t* data, size_t length,
             StagedFile* staged) override {
    const bool ok = platform::Stage(origin, data, length, staged);
    staged->owner = this;
    return ok;
  }
  bool Flush(StagedFile& staged) override { return platform::Flush(staged); }
  bool Commit(StagedFile& staged) override { return platform::Commit(staged); }
  bool Discard(StagedFile& staged) override { return platform::Discard(staged); }
  bool SyncDirectory(const Directory& directory) override {
    return platform::SyncDirectory(directory);
  }
  bool CurrentIdentity(const FileOrigin& origin, FileIdentity* identity) override {
    return ::CurrentIdentity(origin, identity);
  }
};

}  // namespace

FileSystem& SystemFiles() {
  static SystemFileSystem files;
  return files;
}
