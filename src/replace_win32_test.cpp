#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "input_file.h"
#include "replace.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

uint64_t IndexOf(const fs::path& path) {
  HANDLE file = CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info = {};
  GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  return uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
}

// Under Wine every rewrite goes in place, since a new file cannot be given
// the Unix permissions of the old one; the rename that Windows takes for a
// file with one name and copied metadata is asked for here directly.
TEST(RenameCommit, PutsTheNewFileInThePlaceOfTheOneRead) {
  const fs::path dir = MakeTempDirectory();
  fs::create_directory(dir / "in");
  fs::create_directory(dir / "out");
  Write(dir / "out" / "target.dat", "old\r\n");
  Write(dir / "in" / "plain.tic", "old\r\n");
  std::error_code error;
  fs::create_symlink(dir / "out" / "target.dat", dir / "in" / "link.tic", error);
  const struct {
    const char* name;
    fs::path written;
  } cases[] = {
      {"plain.tic", dir / "in" / "plain.tic"},
      {"link.tic", dir / "out" / "target.dat"},
  };
  for (const auto& c : cases) {
    if (!fs::exists(dir / "in" / c.name)) {
      std::cout << "skipped " << c.name << ": no symbolic link can be made here ("
                << error.message() << ")\n";
      continue;
    }
    const uint64_t before = IndexOf(c.written);
    FileOrigin origin;
    {
      InputFile file;
      ASSERT_TRUE(file.Open((dir / "in" / c.name).string().c_str(), &origin)) << c.name;
    }
    StagedFile staged;
    const std::string repaired = "repaired\r\n";
    ASSERT_TRUE(SystemFiles().Stage(origin, reinterpret_cast<const uint8_t*>(repaired.data()),
                                    repaired.size(), &staged))
        << c.name;
    staged.in_place = false;
    ASSERT_TRUE(SystemFiles().Flush(staged)) << c.name;
    ASSERT_TRUE(SystemFiles().Commit(staged)) << c.name;
    EXPECT_EQ(Read(c.written), repaired) << c.name;
    EXPECT_NE(IndexOf(c.written), before) << c.name << " was not renamed into place";
    EXPECT_EQ(fs::is_symlink(dir / "in" / c.name), std::string(c.name) == "link.tic") << c.name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "in"), {}),
            fs::exists(dir / "in" / "link.tic") ? 2 : 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), {}), 1);
  // The run keeps its last directory open, as it keeps the working one.
  fs::remove_all(dir, error);
}

// From the read on, no other program may open the file for writing; one
// that changes it once the handle it was read through is given up still
// keeps the file from being replaced by the rename.
TEST(RenameCommit, RefusesAFileChangedSinceItWasRead) {
  const fs::path dir = MakeTempDirectory();
  Write(dir / "x.tic", "old\r\n");
  FileOrigin origin;
  {
    InputFile file;
    ASSERT_TRUE(file.Open((dir / "x.tic").string().c_str(), &origin));
  }
  StagedFile staged;
  ASSERT_TRUE(SystemFiles().Stage(origin, reinterpret_cast<const uint8_t*>("new\r\n"), 5, &staged));
  staged.in_place = false;
  ASSERT_TRUE(SystemFiles().Flush(staged));
  EXPECT_FALSE(std::ofstream(dir / "x.tic", std::ios::binary | std::ios::app).is_open());
  EXPECT_EQ(Read(dir / "x.tic"), "old\r\n");
  staged.origin.file->Close();
  Write(dir / "x.tic", "other program\r\n");
  EXPECT_FALSE(SystemFiles().Commit(staged));
  EXPECT_EQ(Read(dir / "x.tic"), "other program\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);
  std::error_code error;
  fs::remove_all(dir, error);
}

}  // namespace
