#include "path_walk_win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <deque>
#include <new>

#include "file_handle_win32.h"

namespace {

constexpr size_t kMaxLinks = 63;
const wchar_t kLongPrefix[] = L"\\\\?\\";

// Splits at either slash and drops empty names, so "a\\b/" gives a and b, and an empty path gives
// nothing.
std::vector<std::wstring> Parts(const std::wstring& path) {
  std::vector<std::wstring> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find_first_of(L"\\/", at);
    if (end == std::wstring::npos) end = path.size();
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

bool IsFull(const std::wstring& path) { return path.compare(0, 4, kLongPrefix) == 0; }

// A full path as its root (\\?\C:\, \\?\UNC\server\share\, \\?\Volume{...}\)
// and the names after it.
bool SplitFull(const std::wstring& path, std::wstring* root, std::vector<std::wstring>* parts) {
  if (!IsFull(path)) return false;
  std::vector<std::wstring> names = Parts(path.substr(4));
  const size_t in_root = !names.empty() && names[0] == L"UNC" ? 3 : 1;
  if (names.size() < in_root) return false;
  *root = kLongPrefix;
  for (size_t i = 0; i < in_root; ++i) *root += names[i] + L"\\";
  parts->assign(names.begin() + static_cast<std::ptrdiff_t>(in_root), names.end());
  return true;
}

// The root already ends in a backslash, so the first part goes on without one. With no parts the
// result is the root, its last backslash kept.
std::wstring Joined(const std::wstring& root, const std::vector<std::wstring>& parts) {
  std::wstring path = root;
  for (size_t i = 0; i < parts.size(); ++i) path += (i == 0 ? L"" : L"\\") + parts[i];
  return path;
}

// Copied out because a byte buffer promises no alignment for wider types.
uint16_t Read16(const unsigned char* at) {
  uint16_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

uint32_t Read32(const unsigned char* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

Owner SidText(PSID sid) {
  char* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidA(sid, &text)) return Owner();
  Owner owner(text);
  LocalFree(text);
  return owner;
}

}  // namespace

// parts holds the directories reached below root, rest the names still to walk. Owners are
// appended to link_owners as links are met, so a walk that fails may leave some there.
bool WalkPath(const std::wstring& from, const std::wstring& path, const LookUp& look,
              WalkEnd* end) {
  try {
    std::wstring root;
    std::vector<std::wstring> parts;
    std::deque<std::wstring> rest;
    if (IsFull(path)) {
      std::vector<std::wstring> names;
      if (!SplitFull(path, &root, &names)) return false;
      rest.assign(names.begin(), names.end());
    } else {
      if (!SplitFull(from, &root, &parts)) return false;
      const std::vector<std::wstring> names = Parts(path);
      rest.assign(names.begin(), names.end());
    }
    size_t links = 0;
    while (!rest.empty()) {
      const std::wstring part = rest.front();
      rest.pop_front();
      if (part == L".") continue;
      if (part == L"..") {
        // This ".." comes from the given path, and parts already has links replaced, so after a
        // link it leaves the directory the link led to. At the root it stays there.
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      const std::wstring here = Joined(root, parts) + (parts.empty() ? L"" : L"\\") + part;
      // Made anew for each name, as a look may leave fields at their defaults.
      PathStep step;
      if (!look(here, &step)) return false;
      if (step.kind == PathStep::kLink) {
        // Counted before the test, so the 63rd link passes and the 64th ends the walk. This is
        // also what ends a loop of links.
        if (++links > kMaxLinks) return false;
        end->link_owners.push_back(step.owner);
        std::vector<std::wstring> target;
        if (IsFull(step.target)) {
          if (!SplitFull(step.target, &root, &target)) return false;
          parts.clear();
        } else {
          // "\x" is x at the root of the link's own volume.
          if (!step.target.empty() && (step.target[0] == L'\\' || step.target[0] == L'/'))
            parts.clear();
          target = Parts(step.target);
        }
        // The system takes ".." in a target by the names, before it looks
        // at any of them.
        std::vector<std::wstring> kept;
        // From w\d\sub, "..\..\x.tic" takes sub and d off parts and keeps x.tic. In "j\..\x.tic"
        // the ".." takes back j, which is then never looked at, whatever it is.
        for (const std::wstring& name : target) {
          if (name == L".") continue;
          if (name != L"..") {
            kept.push_back(name);
          } else if (!kept.empty()) {
            kept.pop_back();
          } else if (!parts.empty()) {
            parts.pop_back();
          }
        }
        rest.insert(rest.begin(), kept.begin(), kept.end());
        continue;
      }
      bool last = true;
      // Only "." may follow the last name: "d\." ends at d, while in "d\.." the d still has to be
      // a directory.
      for (const std::wstring& name : rest) last = last && name == L".";
      if (last) {
        end->directory = Joined(root, parts);
        end->name = part;
        return true;
      }
      if (!step.directory) return false;
      parts.push_back(part);
    }
    // The names ran out with no entry to end on, as for an empty path or a target of just "..".
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool ReparseTarget(const unsigned char* data, size_t size, std::wstring* target) {
  if (size < 8) return false;
  const uint32_t tag = Read32(data);
  // The length at byte 4 leaves out the 8 bytes of header. A relative link to "..\x.tic" has names
  // from 20, 16 bytes of name and a length of 28, so end is 36.
  const size_t end = 8 + size_t{Read16(data + 4)};
  size_t names = 0;
  bool relative = false;
  if (tag == IO_REPARSE_TAG_SYMLINK) {
    names = 20;
    // Must come before the reads below: it shows that the fixed fields are there and that the
    // stated length is within the data received.
    if (end < names || end > size) return false;
    relative = (Read32(data + 16) & 1) != 0;  // SYMLINK_FLAG_RELATIVE
  } else if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
    names = 16;
    if (end < names || end > size) return false;
  } else {
    return false;
  }
  // The offset counts bytes from the start of the names. Both values have 16 bits, so the sum
  // below cannot wrap.
  const size_t offset = Read16(data + 8), length = Read16(data + 10);
  if (length == 0 || length % 2 != 0 || names + offset + length > end) return false;
  std::wstring name(length / 2, L'\0');
  std::memcpy(&name[0], data + names + offset, length);
  if (relative) {
    *target = name;
    return true;
  }
  // The substitute name is an NT path: \??\C:\x is \\?\C:\x to Win32.
  if (name.compare(0, 4, L"\\??\\") != 0) return false;
  *target = kLongPrefix + name.substr(4);
  return true;
}

// The handle needs READ_CONTROL, without which the result is a default Owner. The SID points into
// the descriptor, so its text is made while that is in scope.
Owner OwnerOfHandle(HANDLE handle) {
  PSID owner = nullptr;
  LocalMemory descriptor;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, descriptor.out()) != ERROR_SUCCESS)
    return Owner();
  return SidText(owner);
}

Owner RunningUser() {
  // Worked out at the first call and kept for the process, a failure as well.
  static const Owner user = [] {
    HANDLE opened = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return Owner();
    const Handle token(opened);
    std::vector<unsigned char> buffer(256);
    DWORD needed = 0;
    Owner sid;
    // Only a buffer that is too small leads to a second try, which asks for data() again because
    // resizing may move it.
    if (GetTokenInformation(token.get(), TokenUser, buffer.data(),
                            static_cast<DWORD>(buffer.size()), &needed) ||
        (GetLastError() == ERROR_INSUFFICIENT_BUFFER &&
         (buffer.resize(needed),
          GetTokenInformation(token.get(), TokenUser, buffer.data(), needed, &needed)))) {
      sid = SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    }
    return sid;
  }();
  return user;
}

bool LookAt(const std::wstring& path, PathStep* step) {
  // The first flag opens a link instead of what it leads to; the second is needed to open
  // directories at all.
  const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
  // The owner is read only of a link; an entry the user may not read the
  // owner of is still walked through, and a link of such an owner is not.
  HANDLE opened = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, nullptr,
                              OPEN_EXISTING, flags, nullptr);
  if (opened == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
    opened = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         flags, nullptr);
  Handle entry(opened);
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!entry.valid() ||
      !GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return false;
  step->directory = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A reparse point that stands for the entry itself (a file in the cloud,
  // a deduplicated one) is read as the entry; one that leads elsewhere is a
  // link.
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
      !IsReparseTagNameSurrogate(tag.ReparseTag)) {
    step->kind = PathStep::kEntry;
    return true;
  }
  step->kind = PathStep::kLink;
  step->owner = OwnerOfHandle(entry.get());
  std::vector<unsigned char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  // got, not the buffer's size, bounds the parsing, so the zeros after the data are not taken for
  // part of it.
  return DeviceIoControl(entry.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                         static_cast<DWORD>(data.size()), &got, nullptr) &&
         ReparseTarget(data.data(), got, &step->target);
}
