#include "file_metadata_win32.h"

#include <gtest/gtest.h>

namespace {

// Wine reports the archive attribute on every file, so the rule is checked
// here rather than on disk.
TEST(RepairedAttributes, KeepWhatDescribesTheFileAndMarkTheChange) {
  const struct {
    DWORD original;
    DWORD repaired;
  } cases[] = {
      {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_ARCHIVE},
      {0, FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN,
       FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_TEMPORARY, FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_ARCHIVE},
      // Given another way, or describing where the old bytes were stored.
      {FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED, FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_REPARSE_POINT,
       FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN,
       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_ARCHIVE},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RepairedAttributes(c.original), c.repaired) << std::hex << c.original;
}

// Setting attributes is a chmod under Wine, so a file that has them already
// is given none; what the call cannot change does not count as a difference.
TEST(AttributesToSet, OnlyWhereTheyDiffer) {
  const struct {
    DWORD current;
    DWORD wanted;
    DWORD set;
  } cases[] = {
      {FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE, 0},
      {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE},
      {0, FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE,
       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, 0},
      {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE,
       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE,
       FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE,
       FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_SPARSE_FILE |
           FILE_ATTRIBUTE_ARCHIVE,
       FILE_ATTRIBUTE_ARCHIVE, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AttributesToSet(c.current, c.wanted), c.set) << std::hex << c.current;
}

}  // namespace
