#include "wide_name_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <initializer_list>
#include <string>

namespace {

TEST(WideName, ConvertsBothWaysWithoutLoss) {
  const struct {
    const char* utf8;
    std::wstring wide;
  } cases[] = {
      {"", L""},
      {"data.tic", L"data.tic"},
      {"caf\xc3\xa9.tic", L"caf\u00e9.tic"},
      {"\xef\xbd\x84"
       "ata.tic",
       L"\uff44ata.tic"},
      {"\xe6\x97\xa5\xe6\x9c\xac.tic", L"\u65e5\u672c.tic"},
      {"\xf0\x9f\x98\x80.tic", L"\U0001F600.tic"},
  };
  for (const auto& c : cases) {
    std::wstring wide;
    ASSERT_TRUE(WideFromUtf8(c.utf8, &wide)) << c.utf8;
    EXPECT_EQ(wide, c.wide) << c.utf8;
    std::string utf8;
    ASSERT_TRUE(Utf8FromWide(c.wide, &utf8)) << c.utf8;
    EXPECT_EQ(utf8, c.utf8);
  }
}

// A name that does not convert faithfully is said to, so that it is never
// taken for the name of another file.
TEST(WideName, ReportsWhatHasNoCounterpart) {
  std::wstring wide;
  EXPECT_FALSE(WideFromUtf8("bad\xff.tic", &wide));
  EXPECT_FALSE(WideFromUtf8("cut\xe6\x97.tic", &wide));
  std::string utf8;
  EXPECT_FALSE(Utf8FromWide(std::wstring(L"lone") + wchar_t(0xD800) + L".tic", &utf8));
  EXPECT_EQ(utf8, "lone\xef\xbf\xbd.tic");
}

// The ANSI form is what the narrow listing gave: the same bytes for ASCII,
// the code page's byte where it has the letter, '?' where it has none.
TEST(WideName, GivesTheAnsiFormOfTheReport) {
  EXPECT_EQ(AnsiFromUtf8("data.tic\nfixed\n! failed to read file\n"),
            "data.tic\nfixed\n! failed to read file\n");
  if (GetACP() != 1252) GTEST_SKIP() << "code page " << GetACP() << ", not 1252";
  const struct {
    const char* utf8;
    const char* ansi;
  } cases[] = {
      {"caf\xc3\xa9.tic", "caf\xe9.tic"},
      {"\xc3\x84rger \xc3\x9f.tic", "\xc4rger \xdf.tic"},
      {"\xe6\x97\xa5\xe6\x9c\xac.tic", "??.tic"},
      {"\xef\xbd\x84"
       "ata.tic",
       "data.tic"},
  };
  for (const auto& c : cases) EXPECT_EQ(AnsiFromUtf8(c.utf8), c.ansi) << c.utf8;
}

TEST(LongPath, GivesTheFullPathWithoutLengthLimit) {
  const std::wstring full = LongPath(L"x.tic");
  EXPECT_EQ(full.compare(0, 4, L"\\\\?\\"), 0);
  EXPECT_EQ(full.substr(full.size() - 6), L"\\x.tic");
  EXPECT_EQ(LongPath(full), full);
  EXPECT_EQ(LongPath(L"\\\\server\\share\\x.tic"), L"\\\\?\\UNC\\server\\share\\x.tic");
}

// A name that DOS reserves for a device is, as an entry of the directory, a
// file there like any other; parsed as a path it would be the device.
TEST(EntryPath, JoinsTheNameToTheWorkingDirectoryAsItIs) {
  const std::wstring here = LongPath(L"x.tic");
  ASSERT_FALSE(here.empty());
  const std::wstring directory = here.substr(0, here.size() - 5);
  for (const wchar_t* name : {L"x.tic", L"con.tic", L"nul.tic", L"aux.tic", L"prn.tic", L"com1.tic",
                              L"lpt1.tic", L"CON.TIC", L"con .tic"})
    EXPECT_EQ(EntryPath(name), directory + name) << name;
}

}  // namespace
