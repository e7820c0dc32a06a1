#include "replace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "file_buffer.h"
#include "input_file.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;

class ReplaceTest : public TempDirTest {
 public:
  size_t Entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  // Makes the change to x.tic; whether it now holds `left` (or is gone).
  bool Changed(void (*change)(ReplaceTest&), const char* left) {
    try {
      change(*this);
    } catch (const fs::filesystem_error&) {
      return false;
    }
    return left != nullptr ? Read("x.tic") == left : !fs::exists(PathOf("x.tic"));
  }
};

// Whatever changed the file after it was read, the staged content is not
// put in its place, the change stays, and nothing is left beside it.
TEST_F(ReplaceTest, RefusesAFileChangedSinceItWasRead) {
  const struct {
    const char* what;
    void (*change)(ReplaceTest&);
    const char* left;
  } cases[] = {
      {"appended to",
       [](ReplaceTest& t) {
         std::ofstream(t.PathOf("x.tic"), std::ios::binary | std::ios::app) << "more\r\n";
       },
       "old\r\nmore\r\n"},
      {"rewritten, same size", [](ReplaceTest& t) { t.Write("x.tic", "new\r\n"); }, "new\r\n"},
      {"replaced by another file",
       [](ReplaceTest& t) {
         t.Write("other", "other\r\n");
         fs::rename(t.PathOf("other"), t.PathOf("x.tic"));
       },
       "other\r\n"},
      {"removed", [](ReplaceTest& t) { fs::remove(t.PathOf("x.tic")); }, nullptr},
  };
  for (const auto& c : cases) {
    Write("x.tic", "old\r\n");
    FileOrigin origin;
    {
      InputFile file;
      ASSERT_TRUE(file.Open(PathOf("x.tic").c_str(), &origin)) << c.what;
    }
    StagedFile staged;
    const std::string repaired = "repaired\r\n";
    ASSERT_TRUE(SystemFiles().Stage(origin, reinterpret_cast<const uint8_t*>(repaired.data()),
                                    repaired.size(), &staged))
        << c.what;
    ASSERT_TRUE(SystemFiles().Flush(staged)) << c.what;
    // A time stamp finer than the file system keeps would hide a rewrite
    // of the same size; the size and inode checks do not depend on it.
    // Windows refuses these changes while the handle the file was read
    // through is open: they are made once it is given up, as the commit
    // itself gives it up where it must.
    if (!Changed(c.change, c.left)) {
      staged.origin.file->Close();
      ASSERT_TRUE(Changed(c.change, c.left)) << c.what;
    }
    EXPECT_FALSE(SystemFiles().Commit(staged)) << c.what;
    if (c.left != nullptr) {
      EXPECT_EQ(Read("x.tic"), c.left) << c.what;
      EXPECT_EQ(Entries(), 1u) << c.what;
    } else {
      EXPECT_EQ(Entries(), 0u) << c.what;
    }
  }
}

TEST_F(ReplaceTest, ReplacesAnUnchangedFile) {
  Write("x.tic", "old\r\n");
  FileOrigin origin;
  {
    // Read, so that an overwrite in place (every one under Wine) has the
    // hashes to compare each piece with.
    FileBuffer read;
    ASSERT_TRUE(read.Load(PathOf("x.tic").c_str()));
    origin = read.origin;
  }
  StagedFile staged;
  const std::string repaired = "repaired\r\n";
  ASSERT_TRUE(SystemFiles().Stage(origin, reinterpret_cast<const uint8_t*>(repaired.data()),
                                  repaired.size(), &staged));
  ASSERT_TRUE(SystemFiles().Flush(staged));
  EXPECT_TRUE(SystemFiles().Commit(staged));
  EXPECT_TRUE(SystemFiles().SyncDirectory(*origin.directory));
  EXPECT_EQ(Read("x.tic"), repaired);
  EXPECT_EQ(Entries(), 1u);
}

// A staged rewrite that is dropped leaves nothing behind.
TEST_F(ReplaceTest, DiscardedRewriteLeavesNothing) {
  Write("x.tic", "old\r\n");
  {
    InputFile file;
    FileOrigin origin;
    ASSERT_TRUE(file.Open(PathOf("x.tic").c_str(), &origin));
    StagedFile staged;
    ASSERT_TRUE(SystemFiles().Stage(origin, reinterpret_cast<const uint8_t*>("new"), 3, &staged));
  }
  EXPECT_EQ(Read("x.tic"), "old\r\n");
  EXPECT_EQ(Entries(), 1u);
}

}  // namespace
