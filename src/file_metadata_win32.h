#pragma once

#include <windows.h>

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
