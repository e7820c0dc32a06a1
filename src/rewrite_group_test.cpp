#include "rewrite_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "fake_file_system.h"
#include "test_stream.h"

namespace {

const std::string kOld = std::string(300, 'a') + "\r\n";
const std::string kNew = std::string(254, 'a') + "\r\n";

// A run over a listing as the driver makes it, against files in memory:
// each name is read, and every file whose content is kOld is rewritten.
class RewriteGroupTest : public StreamTest {
 protected:
  // Visits the names in order and returns the report.
  std::string Run(const std::vector<std::string>& names) {
    {
      Report report(out_);
      RewriteGroup group(report, files_);
      for (const std::string& name : names) {
        group.BeforeEntry();
        const size_t entry = report.Entry(name);
        const FileOrigin origin = files_.Origin(name);
        if (files_.Content(name) != kOld) continue;
        group.Add(origin, reinterpret_cast<const uint8_t*>(kNew.data()), kNew.size(), entry);
      }
      group.Commit();
      report.Release();
    }
    EXPECT_EQ(files_.temporaries(), 0u);
    return Written();
  }

  static std::string Fixed(const std::string& name) { return name + "\nfixed\n"; }
  static std::string NotWritten(const std::string& name) {
    return name + "\nfixed\n! failed to write file\n";
  }

  size_t Steps(const std::string& step) const {
    return static_cast<size_t>(std::count(files_.log().begin(), files_.log().end(), step));
  }

  // A new directory and a new report, for the next case of a table.
  void Reset() {
    files_.Clear();
    std::fclose(out_);
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
  }

  FakeFileSystem files_;
};

// A step that fails for one member costs that member alone, whichever
// member of the group it is, and its report says so right after its own
// "fixed"; a clean entry between the rewrites keeps its place.
TEST_F(RewriteGroupTest, AFailedStepCostsItsFileAlone) {
  const FakeFileSystem::Step steps[] = {FakeFileSystem::kStage, FakeFileSystem::kFlush,
                                        FakeFileSystem::kCommit};
  const std::vector<std::string> names = {"a.tic", "b.tic", "clean.tic", "c.tic"};
  for (const FakeFileSystem::Step step : steps) {
    for (const std::string failing : {"a.tic", "b.tic", "c.tic"}) {
      Reset();
      for (const std::string& n : names) files_.Put(n, n == "clean.tic" ? "ok\r\n" : kOld);
      files_.Fail(step, failing);
      std::string expected;
      for (const std::string& n : names)
        expected += n == "clean.tic" ? "clean.tic\n" : n == failing ? NotWritten(n) : Fixed(n);
      EXPECT_EQ(Run(names), expected) << "step " << step << " of " << failing;
      for (const std::string n : {"a.tic", "b.tic", "c.tic"})
        EXPECT_EQ(files_.Content(n), n == failing ? kOld : kNew) << n;
      EXPECT_EQ(files_.Content("clean.tic"), "ok\r\n");
    }
  }
}

// Another program's change between the read and the commit, to the content
// or only to the metadata, is kept and the file is reported.
TEST_F(RewriteGroupTest, AFileChangedMeanwhileIsLeftToTheChange) {
  const struct {
    const char* what;
    void (*change)(FakeFileSystem&);
    std::string left;
  } cases[] = {
      {"rewritten", [](FakeFileSystem& f) { f.Put("b.tic", "theirs\r\n"); }, "theirs\r\n"},
      {"mode or owner changed", [](FakeFileSystem& f) { f.ChangeMetadata("b.tic"); }, kOld},
  };
  for (const auto& c : cases) {
    Reset();
    files_.Put("a.tic", kOld);
    files_.Put("b.tic", kOld);
    files_.Before(FakeFileSystem::kCommit, "a.tic", [this, &c] { c.change(files_); });
    EXPECT_EQ(Run({"a.tic", "b.tic"}), Fixed("a.tic") + NotWritten("b.tic")) << c.what;
    EXPECT_EQ(files_.Content("b.tic"), c.left) << c.what;
  }
}

// A commit that throws half way (no memory) still reports every member as
// what became of it, and the members after it are committed.
TEST_F(RewriteGroupTest, ACommitThatThrowsReportsEveryMemberTruly) {
  for (const char* n : {"a.tic", "b.tic", "c.tic", "d.tic"}) files_.Put(n, kOld);
  files_.Before(FakeFileSystem::kCommit, "c.tic", [] { throw std::bad_alloc(); });
  EXPECT_EQ(Run({"a.tic", "b.tic", "c.tic", "d.tic"}),
            Fixed("a.tic") + Fixed("b.tic") + NotWritten("c.tic") + Fixed("d.tic"));
  EXPECT_EQ(files_.Content("c.tic"), kOld);
  EXPECT_EQ(files_.Content("d.tic"), kNew);
}

// A file that could not be staged under one name is not written under
// another, whichever of its names comes first, even when a second try
// would succeed: all its names report the same.
TEST_F(RewriteGroupTest, ARefusedFileIsRefusedUnderEveryName) {
  for (const std::vector<std::string>& listing :
       {std::vector<std::string>{"a.tic", "b.tic", "c.tic"},
        std::vector<std::string>{"c.tic", "b.tic", "a.tic"}}) {
    Reset();
    files_.Put("a.tic", kOld);
    files_.Link("b.tic", "a.tic");
    files_.Link("c.tic", "a.tic");
    files_.Fail(FakeFileSystem::kStage, "a.tic", 1);
    std::string expected;
    for (const std::string& n : listing) expected += NotWritten(n);
    EXPECT_EQ(Run(listing), expected) << listing[0];
    EXPECT_EQ(files_.Content("a.tic"), kOld);
    EXPECT_EQ(Steps("stage " + listing[0]), 1u);
    EXPECT_EQ(files_.log().size(), 1u) << "only the first name is ever staged";
  }
}

// The renames are in place whatever the directory's flush says.
TEST_F(RewriteGroupTest, AFailedDirectoryFlushLeavesFilesReportedFixed) {
  files_.Put("a.tic", kOld);
  files_.FailSync();
  EXPECT_EQ(Run({"a.tic"}), Fixed("a.tic"));
  EXPECT_EQ(Steps("sync"), 1u);
}

// Before the first file of a group takes its new content, every line that
// is not held is out; the group's own lines follow once it has committed.
TEST_F(RewriteGroupTest, ReportIsOutBeforeAFileIsWritten) {
  files_.Put("clean.tic", "ok\r\n");
  files_.Put("a.tic", kOld);
  files_.Put("b.tic", kOld);
  std::string seen;
  files_.Before(FakeFileSystem::kCommit, "a.tic", [this, &seen] { seen = Written(); });
  EXPECT_EQ(Run({"clean.tic", "a.tic", "b.tic"}), "clean.tic\n" + Fixed("a.tic") + Fixed("b.tic"));
  EXPECT_EQ(seen, "clean.tic\n");
}

// A group holds the lines of at most MaxFiles entries: the first group is
// committed, and its lines are out, before the entry after it begins.
TEST_F(RewriteGroupTest, GroupsAreCommittedEveryMaxFilesEntries) {
  files_.SetDescriptorLimit(size_t{1} << 20);
  std::vector<std::string> names;
  for (size_t i = 0; i < RewriteGroup::MaxFiles + 2; ++i) {
    names.push_back("f" + std::to_string(1000 + i) + ".tic");
    files_.Put(names.back(), i % 2 == 0 ? kOld : "ok\r\n");
  }
  std::string before_last;
  files_.Before(FakeFileSystem::kFlush, names[RewriteGroup::MaxFiles],
                [this, &before_last] { before_last = Written(); });
  std::string expected, first_group;
  for (size_t i = 0; i < names.size(); ++i) {
    expected += i % 2 == 0 ? Fixed(names[i]) : names[i] + "\n";
    if (i + 1 == RewriteGroup::MaxFiles) first_group = expected;
  }
  EXPECT_EQ(Run(names), expected);
  EXPECT_EQ(before_last, first_group);
  EXPECT_EQ(Steps("sync"), 2u);
}

}  // namespace

// A file that lacks descriptors, memory or disk space is staged once more
// after the group before it has committed and freed them; only a second
// lack costs it its rewrite. Either way the report is in listing order.
TEST_F(RewriteGroupTest, AFileThatLacksResourcesIsTriedAgainAfterACommit) {
  const struct {
    int lacks;
    std::string report;
    const char* left;
  } cases[] = {
      {1, Fixed("a.tic") + Fixed("b.tic") + Fixed("c.tic") + Fixed("d.tic"), kNew.c_str()},
      {2, Fixed("a.tic") + Fixed("b.tic") + NotWritten("c.tic") + Fixed("d.tic"), kOld.c_str()},
  };
  for (const auto& c : cases) {
    Reset();
    for (const char* n : {"a.tic", "b.tic", "c.tic", "d.tic"}) files_.Put(n, kOld);
    files_.Fail(FakeFileSystem::kStage, "c.tic", c.lacks, true);
    EXPECT_EQ(Run({"a.tic", "b.tic", "c.tic", "d.tic"}), c.report) << c.lacks;
    EXPECT_EQ(files_.Content("c.tic"), c.left) << c.lacks;
    // a and b are committed between the two tries of c.
    ASSERT_GE(files_.log().size(), 4u);
    EXPECT_EQ(files_.log()[2], "stage c.tic");
    EXPECT_NE(files_.log()[3], "stage c.tic");
    EXPECT_EQ(std::count(files_.log().begin(), files_.log().end(), "sync"), 2) << c.lacks;
  }
}

// Where the process may open few files, a group holds as many as fit, and
// at least one: every file is still rewritten.
TEST_F(RewriteGroupTest, GroupsFitTheFilesTheProcessMayOpen) {
  const struct {
    size_t limit;
    size_t syncs;
  } cases[] = {
      {8, 7},
      {RewriteGroup::ReservedDescriptors + 3 * RewriteGroup::DescriptorsPerMember, 3},
      {1 << 20, 1},
  };
  for (const auto& c : cases) {
    Reset();
    files_.SetDescriptorLimit(c.limit);
    std::vector<std::string> names;
    std::string expected;
    for (int i = 0; i < 7; ++i) {
      names.push_back("f" + std::to_string(i) + ".tic");
      files_.Put(names.back(), kOld);
      expected += Fixed(names.back());
    }
    EXPECT_EQ(Run(names), expected) << c.limit;
    EXPECT_EQ(Steps("sync"), c.syncs) << c.limit;
  }
}
