#pragma once

#include <cstdint>

#include "file_system.h"

// The one check that a file about to be written is still the file that was
// read, made at every moment a rewrite commits: right before the rename,
// before each piece of an overwrite in place, and after its last piece.
// Written once over the facts below, which the platform gives (fresh from
// the file system where it may cache them) and the fake file system scripts.
class GuardFacts {
 public:
  virtual ~GuardFacts() = default;
  // What the name in origin's directory leads to now; false where nothing.
  virtual bool NameIdentity(const FileOrigin& origin, FileIdentity* identity) = 0;
  // What the open file `file` is now.
  virtual bool OpenIdentity(intptr_t file, FileIdentity* identity) = 0;
  // Whether another program holds a lock on the file, of any kind the
  // system has, for reading or writing. locked_by_run: the run holds its own
  // lock over the whole file through `file`, which keeps new ones out.
  virtual bool LockedElsewhere(intptr_t file, bool locked_by_run) = 0;
  // Whether another program opened the file for writing since the stage,
  // where the system tells (a broken lease).
  virtual bool OpenedForWriting(const StagedFile& staged) = 0;
  // Whether `file` still holds the content read, where its times could not
  // show a change (FileOrigin::confirm_content); true elsewhere.
  virtual bool ContentAsRead(intptr_t file, const FileOrigin& origin) = 0;
};

enum class GuardVerdict {
  kAsRead,
  // The file is the one read and nobody else is at work in it, but its name
  // leads elsewhere or nowhere: moved or removed during an overwrite.
  kNameLost,
  kChanged,
};

// `file` is the file open: the handle it was read through, or the one an
// overwrite in place writes through. Before the first byte is written
// (touched false) its name, its attributes and, where they could hide a
// change, its content must be as read. Once touched, the run's own writes
// have changed its attributes, and the overwrite compares each piece
// itself: nobody else may hold the file, and its name is looked at, to tell
// the overwrite's end whether it still leads there.
GuardVerdict Guard(GuardFacts& facts, const StagedFile& staged, intptr_t file, bool touched,
                   bool locked_by_run);

// The facts of the running system. What a platform cannot tell, it answers
// as "nothing seen", and this is the one list of it:
//   OpenedForWriting  Linux: only where a read lease was granted (not for
//                     another owner's file without CAP_LEASE, not on NFS or
//                     file systems that refuse leases); Windows: never, the
//                     read handle sharing no writing keeps such opens out.
//   LockedElsewhere   Linux: nothing where the file system answers neither
//                     flock nor F_OFD_GETLK. Windows: byte-range locks
//                     only, there being no other kind; while the run holds
//                     its own lock over the whole file, none other can be
//                     taken.
//   NameIdentity, OpenIdentity  Linux before statx (4.11): as the kernel
//                     keeps them, which FUSE and network file systems may
//                     answer from a cache.
//   ContentAsRead     only where times could hide a write.
GuardFacts& SystemGuardFacts();
