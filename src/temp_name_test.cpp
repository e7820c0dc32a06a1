#include "temp_name.h"

#include <gtest/gtest.h>

#include "directory.h"

namespace {

// The hashes are written out: a copy left on disk by one build must be found
// by the next, so the hash of a name never changes.
TEST(TemporaryName, NamesTheFileAndNeverEndsInTic) {
  const std::string long_ascii(250, 'n');
  // A 3-byte character that would straddle the cut after 187 bytes.
  const std::string straddling =
      std::string(186, 'x') + "\xe6\x97\xa5" + std::string(20, 'y') + ".tic";
  // Bytes that are no UTF-8: cut where they stand, not stepped back over.
  const std::string not_utf8(250, '\x80');
  const struct {
    std::string name;
    bool repaired_copy;
    std::string expected;
  } cases[] = {
      {"a.tic", false, "a.tic.42-0.tmp"},
      {"a.tic", true, "a.tic.42-0.repaired.tmp"},
      {std::string(200, 'n'), false, std::string(200, 'n') + ".42-0.tmp"},
      {std::string(201, 'n'), false, std::string(187, 'n') + "~bb093304263dfe91.42-0.tmp"},
      {long_ascii, false, std::string(187, 'n') + "~0cc2566b9cafe80d.42-0.tmp"},
      {long_ascii, true, std::string(187, 'n') + "~0cc2566b9cafe80d.42-0.repaired.tmp"},
      {straddling, false, std::string(186, 'x') + "~0906269aea43b207.42-0.tmp"},
      {not_utf8, false, std::string(187, '\x80') + "~8cf9c8006301224d.42-0.tmp"},
  };
  for (const auto& c : cases) {
    const std::string name = TemporaryName(c.name, 42, 0, c.repaired_copy);
    EXPECT_EQ(name, c.expected);
    EXPECT_FALSE(HasTicExtension(name)) << name;
    EXPECT_LE(TemporaryName(c.name, 4294967295u, 4294967295u, true).size(), 255u);
  }
  EXPECT_NE(TemporaryName("a.tic", 42, 0, false), TemporaryName("a.tic", 42, 1, false));
  EXPECT_NE(TemporaryName("a.tic", 42, 0, false), TemporaryName("a.tic", 43, 0, false));
}

// Names that share their first 200 bytes, or whose cut stem looks like
// another name, still have stems of their own.
TEST(TemporaryName, NoTwoNamesShareAStem) {
  const std::string shared(200, 'n');
  const std::string hashed_a = shared.substr(0, 187) + "~b9d4fbc86d273aaa";
  const struct {
    std::string first, second;
  } cases[] = {
      {shared + "a.tic", shared + "b.tic"},
      {shared, shared + "a.tic"},
      {shared + "a.tic", hashed_a},
      {std::string(250, 'n'), std::string(251, 'n')},
  };
  for (const auto& c : cases)
    EXPECT_NE(TemporaryStem(c.first), TemporaryStem(c.second)) << c.first << " " << c.second;
  EXPECT_EQ(TemporaryStem(shared + "a.tic"), hashed_a);
}

// A copy may be named by this version (the stem) or, for a long name, by
// an earlier one (the plain first 200 bytes).
TEST(TemporaryName, TheStemsACopyMayHave) {
  const std::string old_straddling = std::string(199, 'x') + "\xe6\x97\xa5" + ".tic";
  const struct {
    std::string name;
    std::vector<std::string> stems;
  } cases[] = {
      {"a.tic", {"a.tic"}},
      {std::string(200, 'n'), {std::string(200, 'n')}},
      {std::string(250, 'n'), {std::string(187, 'n') + "~0cc2566b9cafe80d", std::string(200, 'n')}},
      {old_straddling, {std::string(187, 'x') + "~5fd035579d8609f9", std::string(199, 'x')}},
  };
  for (const auto& c : cases) EXPECT_EQ(RepairedCopyStems(c.name), c.stems) << c.name;
}

// Only what TemporaryName makes of a repaired copy is taken for one; its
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
      {std::string(200, 'n') + ".7-0.repaired.tmp", true, std::string(200, 'n')},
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
