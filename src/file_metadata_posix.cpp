#include <errno.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "file_metadata.h"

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

// Gives copy exactly the extended attributes of original: an attribute the
// new file got from its directory (a default ACL) and the original lacks is
// removed, one it got with the same value is left as it is. The access ACL is set after the mode,
// since setting the mode rewrites the ACL's mask.
bool CopyAttributes(int original, int copy) {
  std::vector<std::string> wanted, present;
  if (!ListAttributes(original, &wanted) || !ListAttributes(copy, &present)) return false;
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

bool CopyFlags(int original, int copy) {
  int flags = 0;
  if (ioctl(original, FS_IOC_GETFLAGS, &flags) != 0)
    return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL;
  if ((flags & kUserFlags) == 0) return true;
  int copy_flags = 0;
  if (ioctl(copy, FS_IOC_GETFLAGS, &copy_flags) != 0) return false;
  copy_flags = (copy_flags & ~kUserFlags) | (flags & kUserFlags);
  return ioctl(copy, FS_IOC_SETFLAGS, &copy_flags) == 0;
}

}  // namespace

MetadataCopy CopyMetadata(intptr_t original_handle, intptr_t copy_handle) {
  const int original = static_cast<int>(original_handle);
  const int copy = static_cast<int>(copy_handle);
  struct stat st;
  if (fstat(original, &st) != 0) return MetadataCopy::kFailed;
  // Only "not permitted" means that the owner cannot be kept; any other
  // error is a failure to write.
  if (fchown(copy, st.st_uid, st.st_gid) != 0)
    return errno == EPERM ? MetadataCopy::kNotKept : MetadataCopy::kFailed;
  // The owner's bits alone until the access ACL is in place: the group and
  // others must never get through the new file what the original's ACL
  // denies them. The full mode comes after the owner, which may clear the
  // set-id bits, and after the ACL, whose mask it then leaves as it is.
  const mode_t mode = st.st_mode & 07777;
  if (fchmod(copy, mode & ~mode_t{077}) != 0) return MetadataCopy::kFailed;
  if (!CopyAttributes(original, copy) || !CopyFlags(original, copy)) {
    // The file goes the in-place way, and this copy of it stays private.
    return fchmod(copy, 0600) == 0 ? MetadataCopy::kNotKept : MetadataCopy::kFailed;
  }
  if (fchmod(copy, mode) != 0) return MetadataCopy::kFailed;
  return MetadataCopy::kCopied;
}
