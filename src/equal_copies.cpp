#include "equal_copies.h"

#include <vector>

#include "directory.h"
#include "file_io.h"
#include "replace.h"

namespace {

// The copies opened, closed whatever leaves the scope.
class OpenCopies {
 public:
  OpenCopies() = default;
  OpenCopies(const OpenCopies&) = delete;
  OpenCopies& operator=(const OpenCopies&) = delete;
  ~OpenCopies() {
    for (const intptr_t handle : handles_) copy_platform::CloseCopy(handle);
  }
  void Reserve(size_t n) { handles_.reserve(n); }
  // Takes over handle; never throws once Reserve made the room.
  void Hold(intptr_t handle) { handles_.push_back(handle); }
  intptr_t operator[](size_t i) const { return handles_[i]; }

 private:
  std::vector<intptr_t> handles_;
};

// The shared lock, let go whatever leaves the scope.
class SharedLock {
 public:
  explicit SharedLock(intptr_t file) : file_(file), held_(copy_platform::LockShared(file)) {}
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;
  ~SharedLock() {
    if (held_) copy_platform::Unlock(file_);
  }
  bool held() const { return held_; }

 private:
  intptr_t file_;
  bool held_;
};

bool Equal(intptr_t file, uint64_t size, intptr_t copy) {
  FileIdentity copied;
  return copy != -1 && HandleIdentity(copy, &copied) && copied.size == size &&
         SameContent(file, copy, size);
}

}  // namespace

bool TakeEqualCopies(const FileOrigin& origin) {
  if (origin.directory == nullptr || origin.file == nullptr || origin.file->get() == -1 ||
      origin.held_elsewhere)
    return false;
  const Directory& directory = *origin.directory;
  const intptr_t file = origin.file->get();
  try {
    std::vector<std::string> names;
    if (!OwnRepairedCopies(directory, origin.name, &names) || names.empty()) return false;
    // Held until the copies are gone, so that no overwrite in place of
    // another run begins meanwhile.
    const SharedLock lock(file);
    FileIdentity now;
    if (!lock.held() || !HandleIdentity(file, &now) || now != origin.identity) return false;
    OpenCopies copies;
    copies.Reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      copies.Hold(copy_platform::OpenCopy(directory, names[i]));
      if (!Equal(file, now.size, copies[i])) return false;
    }
    // A write into the file while it was compared leaves its copies.
    if (!HandleIdentity(file, &now) || now != origin.identity) return false;
    bool removed = true;
    for (size_t i = 0; i < names.size(); ++i)
      removed = copy_platform::RemoveCopy(directory, names[i], copies[i]) && removed;
    // Durable before the file may be rewritten: a copy the disk forgot to
    // remove would differ from the new content, and keep a whole file.
    platform::SyncDirectory(directory);
    return removed;
  } catch (...) {
    // Without the memory to look, the copies stay and protect the file.
    return false;
  }
}
