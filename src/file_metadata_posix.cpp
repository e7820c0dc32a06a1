#include "file_metadata_posix.h"

#include <errno.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The inode flags an owner may set and that describe the file rather than
// where it is stored (append-only and immutable files are never rewritten).
constexpr int kUserFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NOCOMP_FL |
                           FS_NOCOW_FL | FS_PROJINHERIT_FL;

// The names of the extended attributes of fd, or false when they cannot be
// listed. A file system without them lists none.
bool ListAttributes(int fd, std::vector<std::string>* names) {
  names->clear();
  std::vector<char> list;
  for (;;) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    if (size == 0) return true;
    list.resize(static_cast<size_t>(size));
    const ssize_t got = flistxattr(fd, list.data(), list.size());
    if (got >= 0) {
      list.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return false;
  }
  for (size_t i = 0; i < list.size();) {
    names->emplace_back(&list[i]);
    i += names->back().size() + 1;
  }
  return true;
}

bool ReadAttribute(int fd, const std::string& name, std::vector<char>* value) {
  for (;;) {
    const ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return false;
    value->resize(static_cast<size_t>(size));
    const ssize_t got = fgetxattr(fd, name.c_str(), value->data(), value->size());
    if (got >= 0) {
      value->resize(static_cast<size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

// Whether a refusal to set a property says that it cannot be stored here
// (by this file system, or by this user), not that the disk failed.
bool Unstorable(int error) { return error == EPERM || error == ENOSYS || error == EOPNOTSUPP; }

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kCapability[] = "security.capability";
// No permission bits are ever this value.
constexpr mode_t kNoMode = ~mode_t{0};

// Gives copy exactly the extended attributes `wanted` of original: an
// attribute the new file got from its directory (a default ACL) and the
// original lacks is removed, one it got with the same value is left as it
// is.
bool CopyAttributes(int original, int copy, const std::vector<std::string>& wanted) {
  std::vector<std::string> present;
  if (!ListAttributes(copy, &present)) return false;
  for (const std::string& name : present)
    if (!Contains(wanted, name) && fremovexattr(copy, name.c_str()) != 0) return false;
  std::vector<char> value, given;
  for (const std::string& name : wanted) {
    if (!ReadAttribute(original, name, &value)) return false;
    // What the new file was given already (a security label the system sets
    // on every new file) needs no setting, which only a privileged user may.
    if (Contains(present, name) && ReadAttribute(copy, name, &given) && given == value) continue;
    if (fsetxattr(copy, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  return true;
}

// Gives copy, which shows the permission bits *shown, the bits `target`
// where they differ. A file system that stores no permission bits refuses
// any change; that is no fault where the copy already shows `as_original`,
// the original's bits.
MetadataCopy SetMode(int copy, mode_t* shown, mode_t target, mode_t as_original) {
  if (*shown == target) return MetadataCopy::kCopied;
  if (fchmod(copy, target) == 0) {
    *shown = target;
    return MetadataCopy::kCopied;
  }
  if (!Unstorable(errno)) return MetadataCopy::kFailed;
  return *shown == as_original ? MetadataCopy::kCopied : MetadataCopy::kNotKept;
}

}  // namespace

InodeFlags ReadInodeFlags(int fd) {
  InodeFlags flags;
  flags.read = ioctl(fd, FS_IOC_GETFLAGS, &flags.flags) == 0;
  if (!flags.read) flags.error = errno;
  return flags;
}

// The new file may have inherited flags from its directory that the
// original lacks, so the copy's flags are looked at even when the original
// has none.
MetadataCopy CopyFlags(const InodeFlags& original, int copy) {
  if (!original.read) {
    errno = original.error;
    return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL ? MetadataCopy::kCopied
                                                                  : MetadataCopy::kFailed;
  }
  const int flags = original.flags;
  int copy_flags = 0;
  if (ioctl(copy, FS_IOC_GETFLAGS, &copy_flags) != 0)
    return (flags & kUserFlags) == 0 ? MetadataCopy::kCopied : MetadataCopy::kNotKept;
  if ((copy_flags & kUserFlags) == (flags & kUserFlags)) return MetadataCopy::kCopied;
  copy_flags = (copy_flags & ~kUserFlags) | (flags & kUserFlags);
  return ioctl(copy, FS_IOC_SETFLAGS, &copy_flags) == 0 ? MetadataCopy::kCopied
                                                        : MetadataCopy::kNotKept;
}

bool MakePrivate(int copy) {
  struct stat st;
  if (fstat(copy, &st) != 0) return false;
  mode_t shown = st.st_mode & 07777;
  return SetMode(copy, &shown, 0600, shown) == MetadataCopy::kCopied;
}

/*
 * Each property is set only where the copy shows another value than the
 * original, so that a file system which stores some property not at all
 * (and shows every file with the same owner, say) is never asked to. The
 * owner comes first, since a change of owner clears the capability
 * attribute; with an access ACL, the copy keeps the owner's bits alone
 * until the ACL is in place, so that the group and others never get
 * through it what the original's ACL denies them; the full mode comes last,
 * after the ACL, whose mask it then leaves as it is. A copy that cannot be
 * given all of it goes the in-place way, and is made private: it may stay
 * beside the file as its repaired copy.
 */
MetadataCopy CopyMetadata(int original, const struct stat& st, int copy) {
  struct stat now;
  if (fstat(copy, &now) != 0) return MetadataCopy::kFailed;
  mode_t shown = now.st_mode & 07777;
  const mode_t first_shown = shown;
  const bool chowned = now.st_uid != st.st_uid || now.st_gid != st.st_gid;
  if (chowned && fchown(copy, st.st_uid, st.st_gid) != 0) {
    if (!Unstorable(errno)) return MetadataCopy::kFailed;
    return MakePrivate(copy) ? MetadataCopy::kNotKept : MetadataCopy::kFailed;
  }
  std::vector<std::string> wanted;
  const bool listed = ListAttributes(original, &wanted);
  // With an ACL, the copy must be private until it has it too, whatever the
  // file system showed before.
  const bool acl = !listed || Contains(wanted, kAccessAcl);
  const mode_t mode = st.st_mode & 07777;
  const mode_t as_original = acl ? kNoMode : mode;
  // The attributes need the owner's bits as well, which a umask may have
  // taken from the new file.
  MetadataCopy result = MetadataCopy::kCopied;
  if (acl || (shown & 0700) != (mode & 0700))
    result = SetMode(copy, &shown, mode & ~mode_t{077}, as_original);
  if (result == MetadataCopy::kCopied && !(listed && CopyAttributes(original, copy, wanted)))
    result = MetadataCopy::kNotKept;
  // Setting the access ACL sets the group and other bits too.
  if (result == MetadataCopy::kCopied && acl) {
    if (fstat(copy, &now) != 0) return MetadataCopy::kFailed;
    shown = now.st_mode & 07777;
  }
  if (result == MetadataCopy::kCopied) result = SetMode(copy, &shown, mode, kNoMode);
  // A change of owner or mode may be answered as done and not made: by a
  // file system told to ignore it (bindfs), or by the system itself for a
  // set-group-id bit where the owner is not in the file's group. Where one
  // was made, the copy is looked at once more, and one that does not show
  // it goes in place.
  if (result == MetadataCopy::kCopied && (chowned || shown != first_shown)) {
    if (fstat(copy, &now) != 0) return MetadataCopy::kFailed;
    if (now.st_uid != st.st_uid || now.st_gid != st.st_gid || (now.st_mode & 07777) != shown)
      result = MetadataCopy::kNotKept;
  }
  if (result != MetadataCopy::kNotKept) return result;
  return SetMode(copy, &shown, 0600, as_original) == MetadataCopy::kCopied ? MetadataCopy::kNotKept
                                                                           : MetadataCopy::kFailed;
}

namespace {

// The groups a file's group must be among for its owner to set its
// set-group-id bit, unless the owner may set it anyway (CAP_FSETID).
bool MaySetGroupId(gid_t group) {
  if (group == getegid()) return true;
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  if (count > 0 && getgroups(count, groups.data()) == count)
    for (const gid_t g : groups)
      if (g == group) return true;
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capget, &header, data) == 0 &&
         (data[CAP_TO_INDEX(CAP_FSETID)].effective & CAP_TO_MASK(CAP_FSETID)) != 0;
}

}  // namespace

bool ClearedByWrite::Take(int file, const struct stat& st) {
  group_ = st.st_gid;
  mode_ = st.st_mode & 07777;
  has_capability_ = ReadAttribute(file, kCapability, &capability_);
  return has_capability_ || errno == ENODATA || errno == ENOTSUP;
}

// A write clears the set-group-id bit only of a file its group may run.
bool ClearedByWrite::SetId() const {
  return (mode_ & S_ISUID) != 0 || (mode_ & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP);
}

bool ClearedByWrite::Clears() const { return SetId() || has_capability_; }

bool ClearedByWrite::CanPutBack(int file) const {
  const bool set_id = SetId();
  // Setting the mode to find out would drop the bit itself.
  if ((mode_ & S_ISGID) != 0 && !MaySetGroupId(group_)) {
    errno = EPERM;
    return false;
  }
  if (set_id && fchmod(file, mode_) != 0) return false;
  return !has_capability_ ||
         fsetxattr(file, kCapability, capability_.data(), capability_.size(), XATTR_REPLACE) == 0;
}

bool ClearedByWrite::PutBack(int file) const {
  struct stat st;
  if (fstat(file, &st) != 0) return false;
  if ((st.st_mode & 07777) != mode_ &&
      (fchmod(file, mode_) != 0 || fstat(file, &st) != 0 || (st.st_mode & 07777) != mode_))
    return false;
  if (!has_capability_) return true;
  std::vector<char> now;
  if (ReadAttribute(file, kCapability, &now) && now == capability_) return true;
  return fsetxattr(file, kCapability, capability_.data(), capability_.size(), 0) == 0;
}
