#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "descriptor_posix.h"
#include "file_guard.h"
#include "file_io.h"
#include "file_metadata_posix.h"
#include "file_status_posix.h"
#include "path_walk.h"
#include "read_lease_posix.h"
#include "replace.h"
#include "temp_name.h"

namespace {

int Fd(intptr_t handle) { return static_cast<int>(handle); }
int DirectoryFd(const FileOrigin& origin) { return Fd(origin.directory->handle()); }

unsigned long ProcessId() {
  static const auto id = static_cast<unsigned long>(getpid());
  return id;
}

// A file without any write permission bit is read-only, for root as well;
// an append-only or immutable file can neither be replaced nor shortened.
// Sets *flags to the file's inode flags where it gets to them.
bool MayRewrite(int dir, const std::string& name, int file, const struct stat& st,
                InodeFlags* flags) {
  if ((st.st_mode & 0222) == 0 || faccessat(dir, name.c_str(), W_OK, AT_EACCESS) != 0) return false;
  *flags = ReadInodeFlags(file);
  return !flags->read || (flags->flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0;
}

// /proc gives an unnamed file a name without any privilege.
bool CanNameUnnamedFiles() {
  static const bool can = access("/proc/self/fd", X_OK) == 0;
  return can;
}

// A directory made append-only or immutable since it was opened would keep
// every name given in it for good: both ways of giving a name below look at
// it first, and what is left is the moment between the two.
bool StillTakesRenames(int dir) {
  if (TakesRenames(dir)) return true;
  errno = EPERM;
  return false;
}

// A new file beside `name` under a temporary name of its own, or -1.
// *temp_name is set only to a name this call created, so that nothing ever
// removes a name that another program holds.
int CreateNamed(int dir, const std::string& name, bool repaired_copy, std::string* temp_name) {
  if (!StillTakesRenames(dir)) return -1;
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = TemporaryName(name, ProcessId(), attempt, repaired_copy);
    const int fd = openat(dir, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *temp_name = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) break;
  }
  return -1;
}

// An unnamed file in the directory: it gets its temporary name only when it
// is committed, so that a run killed earlier leaves nothing behind. Where the
// file system has no unnamed files, a named one is created at once, private
// until it is complete. Nobody else can open an unnamed file, which is
// created with `mode` at once (what the umask leaves of it), so that its
// bits are set afterwards only where that differs.
int CreateTemporary(int dir, const std::string& name, mode_t mode, std::string* temp_name) {
  temp_name->clear();
  if (CanNameUnnamedFiles()) {
    const int fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  }
  return CreateNamed(dir, name, false, temp_name);
}

// Moves `from` to a repaired copy's name that nothing holds yet. Where the
// file system cannot refuse to replace a name in the rename itself, the
// name is looked at first: only this process makes names with its id.
bool RenameToComplete(int dir, const std::string& from, const std::string& name,
                      std::string* copy_name) {
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = TemporaryName(name, ProcessId(), attempt, true);
    int renamed = renameat2(dir, from.c_str(), dir, candidate.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
      struct stat st;
      if (fstatat(dir, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      renamed = renameat(dir, from.c_str(), dir, candidate.c_str());
    }
    if (renamed == 0) {
      *copy_name = std::move(candidate);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Where the file system cannot link the temporary file to the name of a
// repaired copy (a FUSE file system without links, say), the copy is made
// anew: filled and flushed under a temporary name, and only then given the
// name that says it is complete, so that a run killed meanwhile never
// leaves a partial copy under that name.
bool MakeRepairedCopy(StagedFile& staged) {
  const int dir = DirectoryFd(staged.origin);
  std::string filling;
  Descriptor fd(CreateNamed(dir, staged.origin.name, false, &filling));
  if (!fd.valid()) return false;
  bool touched = false;
  std::string name;
  if (!CopyContent(staged.handle, fd.get(), staged.length, &touched) || fsync(fd.get()) != 0 ||
      !RenameToComplete(dir, filling, staged.origin.name, &name)) {
    const int error = errno;
    unlinkat(dir, filling.c_str(), 0);
    errno = error;
    return false;
  }
  if (!staged.temp_name.empty()) unlinkat(dir, staged.temp_name.c_str(), 0);
  close(Fd(staged.handle));
  staged.handle = fd.Release();
  staged.temp_name = std::move(name);
  return true;
}

// Gives the temporary file its name in the directory, or, for a repaired
// copy, the name that says so; false in a directory that no longer takes
// renames, where the rename to come would fail as well.
bool GiveName(StagedFile& staged, bool repaired_copy) {
  const int dir = DirectoryFd(staged.origin);
  if (!StillTakesRenames(dir)) return false;
  if (!staged.temp_name.empty() && !repaired_copy) return true;
  char proc_path[48];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", Fd(staged.handle));
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    std::string name = TemporaryName(staged.origin.name, ProcessId(), attempt, repaired_copy);
    if (name == staged.temp_name) return true;
    const int linked = staged.temp_name.empty()
                           ? linkat(AT_FDCWD, proc_path, dir, name.c_str(), AT_SYMLINK_FOLLOW)
                           : linkat(dir, staged.temp_name.c_str(), dir, name.c_str(), 0);
    if (linked == 0) {
      if (!staged.temp_name.empty()) unlinkat(dir, staged.temp_name.c_str(), 0);
      // Moved, not copied: a name on disk is never lost to a failed copy.
      staged.temp_name = std::move(name);
      return true;
    }
    if (errno != EEXIST) return repaired_copy && MakeRepairedCopy(staged);
  }
  return false;
}

// An open for writing breaks every lease on the file, another run's as
// well: that run gives its lease up at once and leaves the file, and the
// open is tried again for a moment. A holder that does not let go within
// it (a file server, say) keeps the file.
int OpenForWriting(int dir, const std::string& name) {
  for (int attempt = 0;; ++attempt) {
    const int fd =
        openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno != EWOULDBLOCK || attempt == 100) return fd;
    const struct timespec millisecond = {0, 1000000};
    nanosleep(&millisecond, nullptr);
  }
}

void GiveUpGuard(StagedFile& staged) {
  if (staged.guarded) GiveUpLease(Fd(staged.original));
  staged.guarded = false;
}

// The status of the open file, a regular file and the very file that was
// read, not one put in its place.
bool StatusOfFileRead(int fd, const FileOrigin& origin, struct stat* st) {
  return FreshStatus(fd, "", AT_EMPTY_PATH, st) && S_ISREG(st->st_mode) &&
         IdentityOf(*st).SameFile(origin.identity);
}

// Whether the file's times, as read, could hide another program's change
// (see TimesMayHideAChange); decided with the read where it was read.
bool TimesMayHide(const FileOrigin& origin) {
  return origin.confirm_content || TimesMayHideAChange(origin.identity);
}

// Where the original's times could not show it, another program's change
// of its mode or owner since they were given to the new file, a link made
// to it, or its write bits taken away: the rename would undo the first and
// split the file from its new name, and go against the last.
bool MetadataAsCopied(const StagedFile& staged) {
  if (!TimesMayHide(staged.origin)) return true;
  struct stat now, copy;
  if (!StatusOfFileRead(Fd(staged.original), staged.origin, &now) ||
      fstat(Fd(staged.handle), &copy) != 0)
    return false;
  if (now.st_nlink == 1 && (now.st_mode & 0222) != 0 &&
      (now.st_mode & 07777) == (copy.st_mode & 07777) && now.st_uid == copy.st_uid &&
      now.st_gid == copy.st_gid)
    return true;
  errno = EBUSY;
  return false;
}

}  // namespace

namespace platform {

struct Overwrite::Kept {
  ClearedByWrite cleared;
};

/*
 * The run's own open for writing would break its lease: the lease is
 * checked and given up first. A writer that opens the file from then on is
 * not seen by the lease, but its write is seen by the comparisons. Both
 * kinds of lock are taken, since neither one keeps out a holder of the
 * other; a file that another program holds locked is at work there and is
 * left to it, as is one that a second run of this program is overwriting.
 * The locks belong to the open file, and closing it lets go of them.
 */
Overwrite::Overwrite(StagedFile& staged) : staged_(staged), kept_(new Kept) {
  if (!StillGuarded(staged)) return;
  GiveUpGuard(staged);
  const int fd = OpenForWriting(DirectoryFd(staged.origin), staged.origin.name);
  if (fd < 0) return;
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fcntl(fd, F_OFD_SETLK, &whole) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return;
  }
  file_ = fd;
}

Overwrite::~Overwrite() {
  const int error = errno;
  if (file_ != -1) close(Fd(file_));
  errno = error;
}

bool Overwrite::NameCopy() {
  return GiveName(staged_, true) && fsync(DirectoryFd(staged_.origin)) == 0;
}

// A file whose set-id bits or capability the write would clear for good
// is left untouched. Where the write clears them at all, its copy is made
// read-only before the first byte: a run stopped after the last piece but
// before they are put back leaves the file equal to its copy without them,
// and the next run must not take such a file as done (see OpenCopy).
bool Overwrite::Prepare() {
  struct stat st;
  if (!StatusOfFileRead(Fd(file_), staged_.origin, &st) || !kept_->cleared.Take(Fd(file_), st) ||
      !kept_->cleared.CanPutBack(Fd(file_)))
    return false;
  const int copy = Fd(staged_.handle);
  return !kept_->cleared.Clears() || (fchmod(copy, S_IRUSR) == 0 && fsync(copy) == 0);
}

// Once the flush has succeeded, a failing close changes nothing on disk.
bool Overwrite::Finish() { return kept_->cleared.PutBack(Fd(file_)) && fsync(Fd(file_)) == 0; }

/*
 * Read through a descriptor of its own, opened now: a FUSE or network file
 * system keeps what this process read through `handle`, blind to a write
 * made on the other side since (and fusefat, for one, gives zeros for the
 * pages let go of an open file), while a new open asks the file system.
 */
bool ContentAsRead(intptr_t handle, const FileOrigin& origin) {
  if (!origin.confirm_content) return true;
  const Descriptor fresh(openat(DirectoryFd(origin), origin.name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  FileIdentity open, now;
  return fresh.valid() && HandleIdentity(handle, &open) && HandleIdentity(fresh.get(), &now) &&
         now.SameFile(open) && HoldsContent(fresh.get(), origin.content);
}

/*
 * A lock of any kind conflicts with a write lock over the whole file: the
 * system names the first such lock of another owner, POSIX or open-file
 * description. flock locks are apart from those, and can only be tried:
 * taken and at once given up again, where the run holds none of its own.
 * A file system that can answer neither (a call that fails otherwise than
 * for a lock held) has shown no lock.
 */
bool LockedElsewhere(intptr_t file, bool locked_by_run) {
  const int error = errno;
  const int fd = Fd(file);
  bool locked = false;
  if (!locked_by_run) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) flock(fd, LOCK_UN);
    else locked = errno == EWOULDBLOCK;
  }
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  locked = locked || (fcntl(fd, F_OFD_GETLK, &whole) == 0 && whole.l_type != F_UNLCK);
  errno = error;
  return locked;
}

void NoteNoMemory() { errno = ENOMEM; }
void NoteNameGone() { errno = ENOENT; }

bool Stage(const FileOrigin& origin, const uint8_t* data, size_t length, StagedFile* staged) {
  *staged = StagedFile();
  if (origin.directory == nullptr || !origin.directory->can_sync()) return false;
  const int dir = DirectoryFd(origin);
  if (!origin.directory->takes_renames()) return false;

  if (origin.file == nullptr) return false;
  // Copied before anything is created, which then belongs to *staged from
  // its first moment on. The original is closed with its last holder
  // (FileOrigin::file).
  staged->origin = origin;
  staged->length = length;
  staged->original = origin.file->get();
  DiscardUnlessKept guard(*staged);
  const int original = Fd(staged->original);
  struct stat st;
  InodeFlags flags;
  bool ok =
      StatusOfFileRead(original, origin, &st) && MayRewrite(dir, origin.name, original, st, &flags);
  // The file is refused where another program has it open for writing, and
  // held against one that opens it so until the commit; where the system
  // gives no leases, the comparisons at the commit are all there is.
  if (ok) {
    const Lease lease = TakeReadLease(original);
    ok = lease != Lease::kRefused;
    staged->guarded = lease == Lease::kHeld;
  }
  // A rename would give the other names of a hard-linked file the old
  // content, and would lose what could not be given to the new file: such a
  // file is overwritten in place, and its copy stays private.
  const bool linked = st.st_nlink > 1;
  if (ok) {
    const mode_t mode = linked ? 0600 : st.st_mode & 0777;
    staged->handle = CreateTemporary(dir, origin.name, mode, &staged->temp_name);
  }
  const int fd = Fd(staged->handle);
  if (fd < 0) return false;
  MetadataCopy copied = linked ? MetadataCopy::kNotKept : CopyFlags(flags, fd);
  if (!linked && copied == MetadataCopy::kNotKept && !MakePrivate(fd))
    copied = MetadataCopy::kFailed;
  ok = ok && copied != MetadataCopy::kFailed && WriteAll(fd, data, length);
  // Writeback starts now, so that the flush at commit finds most of it done.
  if (ok && length > 0) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  // The rest comes after the content, which would clear part of it.
  // Where the file's times could not show a change of mode or owner since
  // the stage began, the original is looked at once more (and at the
  // commit, see MetadataAsCopied).
  if (ok && copied == MetadataCopy::kCopied && TimesMayHide(origin) &&
      !StatusOfFileRead(original, origin, &st))
    copied = MetadataCopy::kFailed;
  if (ok && copied == MetadataCopy::kCopied) copied = CopyMetadata(original, st, fd);
  staged->in_place = copied == MetadataCopy::kNotKept;
  ok = ok && copied != MetadataCopy::kFailed;
  if (ok) guard.Keep();
  return ok;
}

bool Flush(StagedFile& staged) {
  if (staged.handle < 0) return false;
  if (fsync(Fd(staged.handle)) == 0) return true;
  Discard(staged);
  return false;
}

bool Commit(StagedFile& staged) {
  if (staged.handle < 0) return false;
  const int dir = DirectoryFd(staged.origin);
  // The guard comes as late as it can: right before the rename.
  const bool ok =
      GiveName(staged, false) && MetadataAsCopied(staged) &&
      Guard(SystemGuardFacts(), staged, staged.original, false, false) == GuardVerdict::kAsRead &&
      renameat(dir, staged.temp_name.c_str(), dir, staged.origin.name.c_str()) == 0;
  // On success the handles stay open until the staged file is destroyed:
  // see StagedFile::original. The lease stays as well, until the old file
  // is closed: no name leads to it any more, so no writer waits for it.
  if (ok) {
    staged.temp_name.clear();
    staged.guarded = false;
  } else {
    Discard(staged);
  }
  return ok;
}

bool StillGuarded(const StagedFile& staged) {
  return !staged.guarded || LeaseHeld(Fd(staged.original));
}

bool Discard(StagedFile& staged) {
  // The error of the step that failed is what the caller asks for next.
  const int error = errno;
  bool removed = true;
  if (!staged.temp_name.empty() && staged.origin.directory != nullptr) {
    removed =
        unlinkat(DirectoryFd(staged.origin), staged.temp_name.c_str(), 0) == 0 || errno == ENOENT;
    staged.temp_name.clear();
  }
  if (staged.handle >= 0) close(Fd(staged.handle));
  // The original is closed with its last holder (FileOrigin::file); a
  // writer is not kept waiting for that.
  if (staged.original >= 0) GiveUpGuard(staged);
  staged.handle = -1;
  staged.original = -1;
  errno = error;
  return removed;
}

bool SyncDirectory(const Directory& directory) {
  return fsync(static_cast<int>(directory.handle())) == 0;
}

long LastError() { return errno; }

bool Lacking(long error) {
  return error == EMFILE || error == ENFILE || error == ENOSPC || error == EDQUOT ||
         error == ENOMEM;
}

size_t DescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace platform
