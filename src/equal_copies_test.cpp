/*
 * Checks TakeEqualCopies on real files in a temporary directory. A file and its copies are
 * written, the file is opened through InputFile so that origin describes it, and TakeEqualCopies
 * is called with that origin while the file is open. One test runs a table of names and copies and
 * compares the directory's listing before and after; the other changes the file between its open
 * and the call. Both read bytes back, so a copy that was kept but altered fails too.
 */
#include "equal_copies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_name.h"
#include "test_dir.h"

namespace {

class EqualCopiesTest : public TempDirTest {
 protected:
  // Sorted, since a directory iterator gives its entries in no set order and the listings are
  // compared whole.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Copies go only where each one beside the name is that name's alone and
// holds exactly the file's bytes; otherwise every one of them stays.
TEST_F(EqualCopiesTest, RemovesCopiesOnlyWhereEachEqualsItsFile) {
  const std::string file = std::string(254, 'a') + "\r\n";
  const std::string long_name = std::string(210, 'n') + ".tic";
  // long_name has 214 bytes and starts with 210 times 'n', so these 200 are both a cut-off form of
  // it and a possible file name of their own.
  const std::string old_stem = long_name.substr(0, 200);
  const struct {
    const char* what;
    std::string name;
    std::vector<std::pair<std::string, std::string>> copies;  // name, bytes
    bool taken;
  } cases[] = {
      {"no copy", "x.tic", {}, false},
      {"one equal copy", "x.tic", {{"x.tic.4711-0.repaired.tmp", file}}, true},
      {"two equal copies",
       "x.tic",
       {{"x.tic.4711-0.repaired.tmp", file}, {"x.tic.12-3.repaired.tmp", file}},
       true},
      {"a copy that differs in its last byte",
       "x.tic",
       {{"x.tic.4711-0.repaired.tmp", file.substr(0, file.size() - 1) + "x"}},
       false},
      {"a copy that is the file's start alone",
       "x.tic",
       {{"x.tic.4711-0.repaired.tmp", file.substr(0, 100)}},
       false},
      {"an equal copy and one that differs",
       "x.tic",
       {{"x.tic.4711-0.repaired.tmp", file}, {"x.tic.12-3.repaired.tmp", "half"}},
       false},
      {"an equal copy of a long name",
       long_name,
       {{TemporaryName(long_name, 4711, 0, true), file}},
       true},
      {"an equal copy named by the first 200 bytes, which may be another's",
       long_name,
       {{old_stem + ".4711-0.repaired.tmp", file}},
       false},
      {"an equal copy beside a name that another's first 200 bytes are",
       old_stem,
       {{old_stem + ".4711-0.repaired.tmp", file}},
       false},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so that copies an earlier case left do not count as this
    // one's.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    Write(c.name, file);
    // The long name is there beside the short one that starts it.
    if (c.name == old_stem) Write(long_name, file);
    for (const auto& copy : c.copies) Write(copy.first, copy.second);
    const std::vector<std::string> before = Names();
    FileOrigin origin;
    {
      InputFile opened;
      ASSERT_TRUE(opened.Open(PathOf(c.name).c_str(), &origin)) << c.what;
      EXPECT_EQ(TakeEqualCopies(origin), c.taken) << c.what;
      // Drops what origin refers to before the directory is listed and, in the next case, removed.
      origin = FileOrigin();
    }
    std::vector<std::string> after = before;
    if (c.taken) {
      after = {c.name};
      if (c.name == old_stem) after.insert(after.begin(), long_name);
    }
    std::sort(after.begin(), after.end());
    EXPECT_EQ(Names(), after) << c.what;
    EXPECT_EQ(Read(c.name), file) << c.what;
    for (const auto& copy : c.copies) {
      if (!c.taken) {
        EXPECT_EQ(Read(copy.first), copy.second) << c.what;
      }
    }
  }
}

// A file changed since it was opened is another file than the one read:
// its copies stay.
TEST_F(EqualCopiesTest, KeepsTheCopiesOfAFileChangedSinceItsOpen) {
  const std::string file = "ok\r\n";
  Write("x.tic", "before\r\n");
  Write("x.tic.4711-0.repaired.tmp", file);
  FileOrigin origin;
  InputFile opened;
  ASSERT_TRUE(opened.Open(PathOf("x.tic").c_str(), &origin));
  // The file now equals its copy byte for byte, so comparing contents would not refuse it; the
  // identity does, whose size alone went from 8 bytes to 4.
  Write("x.tic", file);
  EXPECT_FALSE(TakeEqualCopies(origin));
  EXPECT_EQ(Read("x.tic.4711-0.repaired.tmp"), file);
}

}  // namespace
