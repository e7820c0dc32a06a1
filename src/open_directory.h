#pragma once

#include <cstdint>
#include <string>
#include <utility>

// A directory kept open from the read to the write, so that no link or
// directory renamed in between can redirect the write elsewhere.
class Directory {
 public:
  Directory(intptr_t handle, std::string path, bool can_sync, bool takes_renames)
      : handle_(handle),
        path_(std::move(path)),
        can_sync_(can_sync),
        takes_renames_(takes_renames) {}
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  intptr_t handle() const { return handle_; }
  // The path it was opened by (the platform may need it to name files in it).
  const std::string& path() const { return path_; }
  // Whether changes to its entries can be made durable through the handle.
  bool can_sync() const { return can_sync_; }
  // Whether a file created in it can be renamed and removed again: not in an
  // append-only or immutable directory, where every temporary file would
  // stay behind.
  bool takes_renames() const { return takes_renames_; }

 private:
  intptr_t handle_;
  std::string path_;
  bool can_sync_;
  bool takes_renames_;
};
