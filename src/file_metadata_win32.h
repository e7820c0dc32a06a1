#pragma once

#include <windows.h>

#include <cstdint>

#include "file_metadata.h"

// The attributes that describe a file rather than its content or where it
// is stored: the repaired copy keeps them. Read-only files are never
// rewritten; compression and encryption are given another way.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY;

// The attributes for the repaired copy of a file that has `original`. The
// archive attribute is always set: the content changed, and a backup that
// goes by it must see so.
inline DWORD RepairedAttributes(DWORD original) {
  return (original & kKeptAttributes) | FILE_ATTRIBUTE_ARCHIVE;
}

// The attributes that setting a file's basic information never changes:
// they are given another way, or describe how its bytes are stored.
constexpr DWORD kNotSetWithBasicInfo = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE |
                                       FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED |
                                       FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_REPARSE_POINT;

// What FileAttributes to set on a file that has `current` so that it has
// `wanted` (never 0, as RepairedAttributes is): 0, which leaves them alone,
// where it has them already. Wine turns every setting of attributes into a
// chmod that adds the write bits the umask allows, so they are set only
// where they differ.
inline DWORD AttributesToSet(DWORD current, DWORD wanted) {
  return (current & ~(kNotSetWithBasicInfo | FILE_ATTRIBUTE_NORMAL)) == wanted ? 0 : wanted;
}

// Gives the new file `copy` the metadata of `original`; both are open.
MetadataCopy CopyMetadata(intptr_t original, intptr_t copy);
