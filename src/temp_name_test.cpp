#include "temp_name.h"

#include <gtest/gtest.h>

#include "directory.h"

namespace {

TEST(TemporaryName, NamesTheFileAndNeverEndsInTic) {
  const std::string long_ascii(250, 'n');
  // 199 ASCII bytes and then a 3-byte character that would straddle byte 200.
  const std::string straddling = std::string(199, 'x') + "\xe6\x97\xa5" + ".tic";
  const struct {
    std::string name;
    bool complete;
    std::string expected;
  } cases[] = {
      {"a.tic", false, "a.tic.42-0.tmp"},
      {"a.tic", true, "a.tic.42-0.repaired.tmp"},
      {long_ascii, false, std::string(200, 'n') + ".42-0.tmp"},
      {straddling, false, std::string(199, 'x') + ".42-0.tmp"},
  };
  for (const auto& c : cases) {
    const std::string name = TemporaryName(c.name, 42, 0, c.complete);
    EXPECT_EQ(name, c.expected);
    EXPECT_FALSE(HasTicExtension(name)) << name;
    EXPECT_LE(name.size(), 255u);
  }
  EXPECT_NE(TemporaryName("a.tic", 42, 0, false), TemporaryName("a.tic", 42, 1, false));
  EXPECT_NE(TemporaryName("a.tic", 42, 0, false), TemporaryName("a.tic", 43, 0, false));
}

// Only what TemporaryName makes of a complete copy is taken for one; its
// stem is what the file's own name starts its temporary names with.
TEST(TemporaryName, TellsARepairedCopyByItsName) {
  const std::string long_name = std::string(250, 'n') + ".tic";
  const struct {
    std::string entry;
    bool is_copy;
    std::string stem;
  } cases[] = {
      {TemporaryName("a.tic", 4711, 3, true), true, "a.tic"},
      {TemporaryName(long_name, 1, 0, true), true, TemporaryStem(long_name)},
      {"a.tic.1-0.tmp", false, ""},
      {"a.tic.repaired.tmp", false, ""},
      {"a.tic.x-0.repaired.tmp", false, ""},
      {"a.tic.1-.repaired.tmp", false, ""},
      {".1-0.repaired.tmp", false, ""},
      {"a.tic.12-34.repaired.tmp.bak", false, ""},
  };
  for (const auto& c : cases) {
    std::string stem;
    EXPECT_EQ(RepairedCopyStem(c.entry, &stem), c.is_copy) << c.entry;
    EXPECT_EQ(stem, c.stem) << c.entry;
  }
}

}  // namespace
