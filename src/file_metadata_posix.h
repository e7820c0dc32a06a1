#pragma once

#include <sys/stat.h>

#include <vector>

#include "file_metadata.h"

// The metadata of a file on Linux comes in two steps around its content:
// the inode flags before it (no-copy-on-write takes effect only on an empty
// file, compression only on what is written after it), everything else
// after it (CopyMetadata), since a write clears the set-id bits and the
// capability attribute.

// The inode flags of a file, read once for every look at them.
struct InodeFlags {
  bool read = false;
  int flags = 0;
  // Why they could not be read.
  int error = 0;
};
InodeFlags ReadInodeFlags(int fd);

// Gives the empty file `copy` the inode flags that an owner may set of the
// original, which has `original`.
MetadataCopy CopyFlags(const InodeFlags& original, int copy);

// Leaves `copy`, which goes the in-place way, open to its owner alone where
// the file system keeps permission bits at all: it may stay beside the file
// as its repaired copy.
bool MakePrivate(int copy);

// Gives `copy`, which holds its content already, the rest of the metadata
// of `original`, whose status the caller has read as `status`: at the
// stage, where a change since shows in the original's change time at the
// commit, or else right before.
MetadataCopy CopyMetadata(int original, const struct stat& status, int copy);

// What a write to a file clears: the set-user-id and set-group-id bits
// (unless the writer may keep them) and the capability attribute
// (`security.capability`, whoever writes). Taken from a file before it is
// overwritten in place, and put back on it afterwards.
class ClearedByWrite {
 public:
  // Notes what `file` (with the status `st`) carries; false when its
  // attributes cannot be read.
  bool Take(int file, const struct stat& st);
  // Whether what was taken could be put back: the same values are set
  // again, which succeeds only for a user who may set them. Changes nothing
  // that the write would leave as it is. A set-group-id bit that the system
  // would drop without a word (the owner is not in the file's group and
  // lacks the privilege) is found before anything is set.
  bool CanPutBack(int file) const;
  // Sets again what the write cleared, and only that; false where the file
  // does not carry it afterwards.
  bool PutBack(int file) const;
  // Whether the write clears anything that PutBack must set again.
  bool Clears() const;

 private:
  bool SetId() const;
  gid_t group_ = 0;
  mode_t mode_ = 0;
  bool has_capability_ = false;
  std::vector<char> capability_;
};
