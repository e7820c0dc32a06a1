#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "input_file.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;

class InputFileTest : public TempDirTest {
 protected:
  void TearDown() override {
    SetFlags(dir_, 0);
    TempDirTest::TearDown();
  }
  // Sets the directory's append-only and immutable flags to those of flags.
  static bool SetFlags(const fs::path& path, int flags) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int now = 0;
    bool set = ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
    now = (now & ~(FS_APPEND_FL | FS_IMMUTABLE_FL)) | flags;
    set = set && ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
    close(fd);
    return set;
  }
};

// A rewrite in an append-only or immutable directory would leave its
// temporary file behind; the directory a file is read from says so at once.
TEST_F(InputFileTest, DirectoryTellsWhetherItTakesRenames) {
  const struct {
    const char* what;
    int flags;
    bool takes_renames;
  } cases[] = {
      {"plain", 0, true},
      {"append-only", FS_APPEND_FL, false},
      {"immutable", FS_IMMUTABLE_FL, false},
  };
  Write("a.tic", "abc\r\n");
  for (const auto& c : cases) {
    if (!SetFlags(dir_, c.flags)) {
      std::cout << "SKIP [" << c.what << "]: needs root and a file system with inode flags\n";
      continue;
    }
    InputFile file;
    FileOrigin origin;
    ASSERT_TRUE(file.Open(PathOf("a.tic").c_str(), &origin)) << c.what;
    EXPECT_EQ(origin.directory->takes_renames(), c.takes_renames) << c.what;
    EXPECT_TRUE(origin.directory->can_sync()) << c.what;
    SetFlags(dir_, 0);
  }
}

// The identity of an open file and the identity its name leads to are one
// form: equal for the file as read, unequal once it was appended to.
TEST_F(InputFileTest, HandleIdentityComparesWithTheNamesIdentity) {
  Write("a.tic", "abc\r\n");
  InputFile file;
  FileOrigin origin;
  ASSERT_TRUE(file.Open(PathOf("a.tic").c_str(), &origin));
  const int fd = open(PathOf("a.tic").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FileIdentity open_file, by_name;
  ASSERT_TRUE(HandleIdentity(fd, &open_file));
  ASSERT_TRUE(CurrentIdentity(origin, &by_name));
  EXPECT_EQ(open_file, origin.identity);
  EXPECT_EQ(by_name, origin.identity);
  Append("a.tic", "more\r\n");
  ASSERT_TRUE(HandleIdentity(fd, &open_file));
  EXPECT_NE(open_file, origin.identity);
  EXPECT_TRUE(open_file.SameFile(origin.identity));
  close(fd);
  EXPECT_FALSE(HandleIdentity(fd, &open_file));
}

}  // namespace
