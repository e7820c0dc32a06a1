#include "file_metadata_win32.h"

#include <aclapi.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

#include "file_handle_win32.h"
#include "file_metadata.h"

namespace {

// Named streams would stay with the old file; the content is then written
// into the original itself. A file system that has no request for listing
// streams (FAT, exFAT, Wine's view of a Unix file system) keeps none.
bool HasOnlyTheDataStream(HANDLE file) {
  std::vector<unsigned char> buffer(4096);
  for (;;) {
    if (GetFileInformationByHandleEx(file, FileStreamInfo, buffer.data(),
                                     static_cast<DWORD>(buffer.size())))
      break;
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF || error == ERROR_INVALID_FUNCTION ||
        error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED)
      return true;
    if (error != ERROR_MORE_DATA || buffer.size() >= (size_t{1} << 20)) return false;
    buffer.resize(buffer.size() * 2);
  }
  static const wchar_t kData[] = L"::$DATA";
  size_t offset = 0;
  for (;;) {
    const auto* stream = reinterpret_cast<const FILE_STREAM_INFO*>(buffer.data() + offset);
    const std::wstring name(stream->StreamName, stream->StreamNameLength / sizeof(wchar_t));
    if (name != kData) return false;
    if (stream->NextEntryOffset == 0) return true;
    offset += stream->NextEntryOffset;
  }
}

bool SameSid(PSID a, PSID b) {
  if (a == nullptr || b == nullptr) return a == b;
  return EqualSid(a, b) != FALSE;
}

/*
 * Under Wine a file's real security is its Unix owner, mode bits and ACLs,
 * which the security descriptor only approximates: 0664 reads as 0644, and
 * any access list set on a file turns its mode into 0775. A new file there
 * can never be given the original's security, so the original is always
 * overwritten in place.
 */
bool SecurityIsApproximated() {
  static const bool approximated = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return approximated;
}

bool EqualAcls(const ACL* a, const ACL* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->AclSize == b->AclSize && std::memcmp(a, b, a->AclSize) == 0;
}

/*
 * Gives copy the owner, group and access list of original, and reads them
 * back: what the file system did not take as given is not kept. Another owner
 * can only be given with the privilege to restore files; without it the
 * original keeps its security by being overwritten in place. An access list
 * that inherits from the directory goes on inheriting.
 */
bool CopySecurity(HANDLE original, HANDLE copy) {
  if (SecurityIsApproximated()) return false;
  const SECURITY_INFORMATION wanted =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSID owner = nullptr, group = nullptr;
  PACL dacl = nullptr;
  LocalMemory descriptor;
  if (GetSecurityInfo(original, SE_FILE_OBJECT, wanted, &owner, &group, &dacl, nullptr,
                      descriptor.out()) != ERROR_SUCCESS)
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor.get(), &control, &revision)) return false;

  PSID copy_owner = nullptr, copy_group = nullptr;
  LocalMemory copy_descriptor;
  if (GetSecurityInfo(copy, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                      &copy_owner, &copy_group, nullptr, nullptr,
                      copy_descriptor.out()) != ERROR_SUCCESS)
    return false;
  if (!SameSid(owner, copy_owner) || !SameSid(group, copy_group)) {
    HANDLE owning = ReOpenFile(copy, WRITE_OWNER, kShareAll, 0);
    if (owning == INVALID_HANDLE_VALUE) return false;
    const DWORD set = SetSecurityInfo(owning, SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                                      owner, group, nullptr, nullptr);
    CloseHandle(owning);
    if (set != ERROR_SUCCESS) return false;
  }
  const SECURITY_INFORMATION inheritance = (control & SE_DACL_PROTECTED) != 0
                                               ? PROTECTED_DACL_SECURITY_INFORMATION
                                               : UNPROTECTED_DACL_SECURITY_INFORMATION;
  if (SetSecurityInfo(copy, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | inheritance, nullptr,
                      nullptr, dacl, nullptr) != ERROR_SUCCESS)
    return false;
  PSID given_owner = nullptr, given_group = nullptr;
  PACL given_dacl = nullptr;
  LocalMemory given;
  return GetSecurityInfo(copy, SE_FILE_OBJECT, wanted, &given_owner, &given_group, &given_dacl,
                         nullptr, given.out()) == ERROR_SUCCESS &&
         SameSid(owner, given_owner) && SameSid(group, given_group) && EqualAcls(dacl, given_dacl);
}

bool Compress(HANDLE copy) {
  USHORT format = COMPRESSION_FORMAT_DEFAULT;
  DWORD returned = 0;
  return DeviceIoControl(copy, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned,
                         nullptr) != FALSE;
}

// The creation time goes with the file, as for a file that is edited; the
// last write time is the repair's. Only what the copy does not have yet is
// set (a field left 0 is left alone).
bool CopyAttributesAndCreation(HANDLE original, DWORD attributes, HANDLE copy) {
  FILE_BASIC_INFO basic, has;
  if (!GetFileInformationByHandleEx(original, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(copy, FileBasicInfo, &has, sizeof has))
    return false;
  FILE_BASIC_INFO wanted = {};
  if (has.CreationTime.QuadPart != basic.CreationTime.QuadPart)
    wanted.CreationTime = basic.CreationTime;
  wanted.FileAttributes = AttributesToSet(has.FileAttributes, RepairedAttributes(attributes));
  if (wanted.CreationTime.QuadPart == 0 && wanted.FileAttributes == 0) return true;
  return SetFileInformationByHandle(copy, FileBasicInfo, &wanted, sizeof wanted) != FALSE;
}

}  // namespace

MetadataCopy CopyMetadata(intptr_t original_handle, intptr_t copy_handle) {
  HANDLE original = AsHandle(original_handle);
  HANDLE copy = AsHandle(copy_handle);
  HandleInfo info, copy_info;
  if (!InfoOf(original, &info) || !InfoOf(copy, &copy_info)) return MetadataCopy::kFailed;
  bool kept = HasOnlyTheDataStream(original);
  // Stage creates the copy of an encrypted file encrypted; where the file
  // system did not, the original stays and is overwritten.
  if ((info.attributes & FILE_ATTRIBUTE_ENCRYPTED) != 0 &&
      (copy_info.attributes & FILE_ATTRIBUTE_ENCRYPTED) == 0)
    kept = false;
  if (kept && (info.attributes & FILE_ATTRIBUTE_COMPRESSED) != 0 &&
      (copy_info.attributes & FILE_ATTRIBUTE_COMPRESSED) == 0)
    kept = Compress(copy);
  kept = kept && CopySecurity(original, copy);
  kept = kept && CopyAttributesAndCreation(original, info.attributes, copy);
  return kept ? MetadataCopy::kCopied : MetadataCopy::kNotKept;
}
