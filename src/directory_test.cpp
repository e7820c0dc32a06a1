#include "directory.h"

#include <gtest/gtest.h>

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

}  // namespace
