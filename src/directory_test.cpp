#include "directory.h"

#include <gtest/gtest.h>

#include "temp_name.h"

namespace {

TEST(HasTicExtension, MatchesTheEndingInAnyLetterCase) {
  const struct {
    const char* name;
    bool matches;
  } cases[] = {
      {"a.tic", true},   {"A.TIC", true},   {"x.Tic", true},      {".tic", true},
      {"a.b.tic", true}, {"tic", false},    {"a.tic.tmp", false}, {"a.ticket", false},
      {"a_tic", false},  {"a.tic ", false}, {"", false},          {"a.ti", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasTicExtension(c.name), c.matches) << c.name;
}

// A copy refuses exactly the file it belongs to; a copy named by an earlier
// version, by the first 200 bytes alone, refuses every file it may belong to.
TEST(MarkRepairedCopies, MarksTheFilesACopyMayBelongTo) {
  const std::string shared(200, 'n');
  const std::string a = shared + "a.tic", b = shared + "b.tic";
  std::string copy_of_a;
  ASSERT_TRUE(RepairedCopyStem(TemporaryName(a, 7, 0, true), &copy_of_a));
  const struct {
    const char* what;
    std::vector<std::string> stems;
    std::vector<std::string> marked;
  } cases[] = {
      {"none", {}, {}},
      {"a short name's", {"x.tic"}, {"x.tic"}},
      {"another short name's", {"y.tic"}, {}},
      {"a long name's", {copy_of_a}, {a}},
      {"an old one of a long name", {shared}, {shared, a, b}},
      {"an old one cut elsewhere", {shared.substr(0, 199)}, {}},
      {"a long name's, as another one's stem", {TemporaryStem(shared + "c.tic")}, {}},
  };
  for (const auto& c : cases) {
    std::vector<DirectoryEntry> entries;
    for (const std::string& name : {std::string("x.tic"), shared, a, b})
      entries.push_back({name, EntryType::kRegular, false});
    MarkRepairedCopies(c.stems, &entries);
    std::vector<std::string> marked;
    for (const DirectoryEntry& entry : entries)
      if (entry.has_repaired_copy) marked.push_back(entry.name);
    EXPECT_EQ(marked, c.marked) << c.what;
  }
}

}  // namespace
