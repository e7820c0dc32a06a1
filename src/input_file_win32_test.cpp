#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "input_file.h"
#include "test_dir.h"
#include "wide_name_win32.h"

namespace {

namespace fs = std::filesystem;

std::wstring ShortName(const std::wstring& name) {
  wchar_t short_name[MAX_PATH];
  const DWORD n = GetShortPathNameW(name.c_str(), short_name, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? std::wstring() : std::wstring(short_name, n);
}

std::string Utf8(const std::wstring& wide) {
  std::string utf8;
  Utf8FromWide(wide, &utf8);
  return utf8;
}

/*
 * A name is opened as the entry of that name, or as the long name of a
 * .tic file whose short alias it is; the name a rewrite commits under is
 * that long name. An alias that leads to a file of another ending (a file
 * of its own of that name was listed and has gone since) is no entry of
 * the run and is not opened. (A file of its own under the alias, removed
 * as it is opened, is a row of the Wine suite: Wine gives a Windows program
 * no way to create a file under a name that is another file's alias.)
 */
TEST(InputFileOpen, ConfirmsTheNameOpened) {
  const fs::path dir = MakeTempDirectory();
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  for (const char* name : {"long file name.tic", "notes.ticket"})
    std::ofstream(name, std::ios::binary) << "abc\r\n";
  const std::wstring tic_alias = ShortName(L"long file name.tic");
  const std::wstring other_alias = ShortName(L"notes.ticket");
  if (tic_alias.empty() || tic_alias == L"long file name.tic" || other_alias.empty() ||
      other_alias == L"notes.ticket") {
    fs::current_path(before);
    fs::remove_all(dir);
    GTEST_SKIP() << "SKIP [short names]: needs a file system that gives short names";
  }
  const struct {
    const char* what;
    std::wstring name;
    bool opened;
    const char* committed;
  } cases[] = {
      {"the long name", L"long file name.tic", true, "long file name.tic"},
      {"the short name of a .tic file", tic_alias, true, "long file name.tic"},
      {"the short name of another file", other_alias, false, ""},
  };
  for (const auto& c : cases) {
    const std::string name = Utf8(c.name);
    InputFile file;
    FileOrigin origin;
    EXPECT_EQ(file.Open(name.c_str(), &origin), c.opened) << c.what;
    if (c.opened) {
      EXPECT_EQ(origin.name, c.committed) << c.what;
    }
  }
  fs::current_path(before);
  fs::remove_all(dir);
}

}  // namespace
