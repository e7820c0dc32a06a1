#include "driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "fake_file_system.h"
#include "rewrite_group.h"
#include "test_dir.h"

namespace {

// Allocations by new of a size in [refused_from, refused_to) fail while
// those are set, as where the process has no memory left for them.
std::atomic<size_t> refused_from{0};
std::atomic<size_t> refused_to{0};

void RefuseAllocations(size_t from, size_t to) {
  refused_to = 0;
  refused_from = from;
  refused_to = to;
}

}  // namespace

void* operator new(size_t size) {
  if (size >= refused_from && size < refused_to) throw std::bad_alloc();
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
// Out of line, as the compiler otherwise sees free meet a block from new.
__attribute__((noinline)) void operator delete(void* block) noexcept { std::free(block); }
__attribute__((noinline)) void operator delete(void* block, size_t) noexcept { std::free(block); }

namespace {

using Step = FakeFileSystem::Step;

const std::string kOld = std::string(300, 'a') + "\r\n";
const std::string kNew = std::string(254, 'a') + "\r\n";
const std::string kClean = "ok\r\n";

// Groups, and so windows, of 20 entries: a listing of a few dozen entries
// has several of each.
constexpr size_t kGroup = 20;
constexpr size_t kDescriptors =
    RewriteGroup::ReservedDescriptors + kGroup * RewriteGroup::DescriptorsPerMember;

std::string Name(size_t i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%02zu.tic", i);
  return name;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): a WorkerPool::Starter
std::thread NoThread(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// A listing and what happens to its files; `stop` is what the run asks
// between entries.
struct Listing {
  FakeFileSystem files;
  std::vector<DirectoryEntry> entries;
  // Names of other kinds that a copy lies beside.
  std::vector<std::string> others;
  std::atomic<bool> stop{false};
  // The listed file the report goes to, if any.
  std::string report_file;

  // count entries, of which those whose number `fixable` picks need repair.
  void Make(size_t count, const std::function<bool(size_t)>& fixable) {
    for (size_t i = 0; i < count; ++i) {
      files.Put(Name(i), fixable(i) ? kOld : kClean);
      entries.push_back({Name(i), EntryType::kRegular});
    }
  }
};

struct Row {
  const char* what;
  std::function<void(Listing&)> make;
};

// The report of a run and the files it left.
struct Result {
  std::string report;
  std::map<std::string, std::string> files;
  size_t temporaries = 0;
  size_t most_temporaries = 0;
  std::vector<std::string> log;
  // The names a repaired copy is left beside.
  std::vector<std::string> copies;
};

enum class Mode { kOneAfterAnother, kSideBySideNoThreads, kSideBySide };

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kOneAfterAnother:
      return "one after another";
    case Mode::kSideBySideNoThreads:
      return "side by side, every window prepared before the commit before it";
    case Mode::kSideBySide:
      return "side by side on threads";
  }
  return "";
}

// The report goes to a file by name, and is read back by name, so that a
// test sees only what the run has really written out, never what a
// stream still holds.
class DriverTest : public TempDirTest {
 protected:
  std::string ReportSoFar() const { return Read("report"); }

  Result Run(const Row& row, Mode mode, const std::function<void(Listing&)>& also = nullptr) {
    Listing listing;
    listing.files.SetDescriptorLimit(kDescriptors);
    row.make(listing);
    if (also) also(listing);
    RunSettings settings;
    settings.side_by_side = mode != Mode::kOneAfterAnother;
    if (mode == Mode::kSideBySideNoThreads) settings.start = NoThread;
    settings.stop_requested = [&listing] { return listing.stop.load(); };
    settings.disk_reads = [] { return uint64_t{0}; };
    settings.fetch = [](const DirectoryEntry&) {};
    if (!listing.report_file.empty()) {
      FileOrigin origin;
      EXPECT_NE(listing.files.Open(listing.report_file, EntryType::kRegular, &origin), nullptr);
      settings.report_file = origin.identity;
    }
    std::FILE* out = std::fopen(ReportPath().c_str(), "wb");
    EXPECT_NE(out, nullptr);
    RepairAll(
        [&listing](std::vector<std::string>* others, int*) {
          *others = listing.others;
          return listing.entries;
        },
        listing.files, out, settings);
    std::fclose(out);
    Result result;
    result.report = ReportSoFar();
    for (const std::string& name : listing.files.Names()) {
      result.files[name] = listing.files.Content(name);
      if (listing.files.HasCopy(name)) result.copies.push_back(name);
    }
    result.temporaries = listing.files.temporaries();
    result.most_temporaries = listing.files.most_temporaries();
    result.log = listing.files.log();
    return result;
  }

  // Runs the row side by side, with and without threads, and one entry
  // after another, and expects the same report and the same files.
  Result ExpectAsOneAfterAnother(const Row& row) {
    Result one = Run(row, Mode::kOneAfterAnother);
    EXPECT_EQ(one.temporaries, 0u) << row.what;
    for (const Mode mode : {Mode::kSideBySideNoThreads, Mode::kSideBySide}) {
      const Result side = Run(row, mode);
      EXPECT_EQ(side.report, one.report) << row.what << ", " << ModeName(mode);
      EXPECT_EQ(side.files, one.files) << row.what << ", " << ModeName(mode);
      EXPECT_EQ(side.temporaries, 0u) << row.what << ", " << ModeName(mode);
      EXPECT_EQ(side.copies, one.copies) << row.what << ", " << ModeName(mode);
    }
    return one;
  }

  std::string ReportPath() const { return PathOf("report"); }
};

std::string Fixed(size_t i) { return Name(i) + "\nfixed\n"; }
std::string NotWritten(size_t i) { return Name(i) + "\nfixed\n! failed to write file\n"; }
std::string NotRead(size_t i) { return Name(i) + "\n! failed to read file\n"; }
std::string Clean(size_t i) { return Name(i) + "\n"; }

bool Even(size_t i) { return i % 2 == 0; }

// Every outcome an entry can have, spread over several windows and groups,
// is what a run of one entry after another gives, and the report says
// exactly that of each entry.
TEST_F(DriverTest, EveryOutcomeIsAsOneEntryAfterAnother) {
  const Row row = {"failures of every step", [](Listing& l) {
                     l.Make(70, Even);
                     l.files.Put(Name(7), "");
                     l.files.Fail(Step::kOpen, Name(3));
                     l.files.Fail(Step::kRead, Name(4));
                     l.files.Fail(Step::kStage, Name(22));
                     l.files.Fail(Step::kFlush, Name(40));
                     l.files.Fail(Step::kCommit, Name(42));
                     l.files.Fail(Step::kCommit, Name(68));
                   }};
  const Result one = ExpectAsOneAfterAnother(row);
  std::string expected;
  for (size_t i = 0; i < 70; ++i) {
    if (i == 3 || i == 4) {
      expected += NotRead(i);
    } else if (i == 22 || i == 40 || i == 42 || i == 68) {
      expected += NotWritten(i);
    } else {
      expected += Even(i) ? Fixed(i) : Clean(i);
    }
  }
  EXPECT_EQ(one.report, expected);
}

// A file met under several names is repaired once, under the first, and
// every later name finds it repaired, whichever window or group each name
// falls in: a commit that rewrites a file of the window prepared meanwhile
// sends that entry to be read once more in its turn.
TEST_F(DriverTest, SeveralNamesOfOneFileAreRepairedOnce) {
  const Row rows[] = {
      {"a second name in the same window",
       [](Listing& l) {
         l.Make(50, Even);
         l.files.Link(Name(9), Name(4));
       }},
      {"a second name in the next window, read while the first is committed",
       [](Listing& l) {
         l.Make(50, Even);
         l.files.Link(Name(25), Name(4));
       }},
      {"a second name in the window after the next",
       [](Listing& l) {
         l.Make(70, Even);
         l.files.Link(Name(45), Name(4));
       }},
      {"a second and a third name in the same window, the third staged ahead",
       [](Listing& l) {
         l.Make(50, Even);
         l.files.Link(Name(9), Name(4));
         l.files.Link(Name(14), Name(4));
       }},
  };
  const std::vector<size_t> later[] = {{9}, {25}, {45}, {9, 14}};
  static_assert(std::size(later) == std::size(rows), "the later names of every row");
  for (size_t r = 0; r < std::size(rows); ++r) {
    const Result one = ExpectAsOneAfterAnother(rows[r]);
    EXPECT_EQ(one.files.at(Name(4)), kNew) << rows[r].what;
    EXPECT_NE(one.report.find(Fixed(4) + Clean(5)), std::string::npos) << rows[r].what;
    for (const size_t i : later[r])
      EXPECT_NE(one.report.find(Clean(i) + Clean(i + 1)), std::string::npos)
          << rows[r].what << ": " << Name(i);
  }
}

// Where the first name's rewrite fails, or another program changes the file
// or the second name before its commit, a later name in the same group is
// read once the group has committed, as a run of one entry after another
// reads it.
TEST_F(DriverTest, ALaterNameIsReadAfterTheFirstNamesCommit) {
  const Row rows[] = {
      {"the first name's flush fails once",
       [](Listing& l) {
         l.Make(50, Even);
         l.files.Link(Name(9), Name(4));
         l.files.Fail(Step::kFlush, Name(4), 1);
       }},
      {"another program makes the file clean before the commit",
       [](Listing& l) {
         l.Make(50, Even);
         l.files.Link(Name(9), Name(4));
         FakeFileSystem* files = &l.files;
         l.files.Before(Step::kCommit, Name(4), [files] { files->Write(Name(4), kClean); });
       }},
      {"another program points the second name at another file before the commit",
       [](Listing& l) {
         l.Make(50, Even);
         l.files.Link(Name(9), Name(4));
         FakeFileSystem* files = &l.files;
         l.files.Before(Step::kCommit, Name(4), [files] { files->Put(Name(9), kClean); });
       }},
      {"the first name's commit fails every time",
       [](Listing& l) {
         l.Make(50, Even);
         l.files.Link(Name(9), Name(4));
         l.files.Fail(Step::kCommit, Name(4));
       }},
  };
  const std::string first[] = {NotWritten(4), NotWritten(4), Fixed(4), NotWritten(4)};
  const std::string second[] = {Fixed(9), Clean(9), Clean(9), NotWritten(9)};
  for (size_t r = 0; r < std::size(rows); ++r) {
    const Result one = ExpectAsOneAfterAnother(rows[r]);
    EXPECT_NE(one.report.find(first[r] + Clean(5)), std::string::npos) << rows[r].what;
    EXPECT_NE(one.report.find(second[r] + Clean(10)), std::string::npos) << rows[r].what;
  }
}

// A repaired copy beside any name of a file, a listed one or the
// name a link leads to, keeps that file from being read under every name,
// in a window or in its turn.
TEST_F(DriverTest, ACopyBesideOneNameRefusesEveryName) {
  const Row row = {"a copy beside f06, f06 linked as f12 and f30", [](Listing& l) {
                     l.Make(40, Even);
                     l.files.Link(Name(12), Name(6));
                     l.files.Link(Name(30), Name(6));
                     l.entries[6].has_repaired_copy = true;
                   }};
  const Result one = ExpectAsOneAfterAnother(row);
  for (const size_t i : {size_t{6}, size_t{12}, size_t{30}}) {
    EXPECT_NE(one.report.find(NotRead(i)), std::string::npos) << Name(i);
    EXPECT_EQ(one.files.at(Name(i)), kOld) << Name(i);
  }
  const Row link = {"a link to a file in another directory, a copy beside it", [](Listing& l) {
                      l.Make(40, Even);
                      l.files.Put("elsewhere/t.dat", kOld);
                      l.files.LinkTo(Name(40), "elsewhere/t.dat", true);
                      l.entries.push_back({Name(40), EntryType::kUnknown});
                    }};
  const Result linked = ExpectAsOneAfterAnother(link);
  EXPECT_NE(linked.report.find(NotRead(40)), std::string::npos);
  EXPECT_EQ(linked.files.at("elsewhere/t.dat"), kOld);
  const Row other = {"a copy beside t.dat, linked as f10 and f30", [](Listing& l) {
                       l.Make(40, Even);
                       l.files.Put("t.dat", kOld);
                       l.files.Link(Name(10), "t.dat");
                       l.files.Link(Name(30), "t.dat");
                       l.others.push_back("t.dat");
                     }};
  const Result others = ExpectAsOneAfterAnother(other);
  EXPECT_NE(others.report.find(NotRead(10)), std::string::npos);
  EXPECT_NE(others.report.find(NotRead(30)), std::string::npos);
  EXPECT_EQ(others.files.at("t.dat"), kOld);
  for (const Mode mode : {Mode::kSideBySideNoThreads, Mode::kSideBySide}) {
    const Result side = Run(row, mode);
    for (const std::string& step : side.log)
      EXPECT_TRUE(step.rfind("read f06", 0) != 0 && step.rfind("read f12", 0) != 0 &&
                  step.rfind("read f30", 0) != 0)
          << step << ", " << ModeName(mode);
  }
}

// A link's target with a copy beside it, in a directory not listed, is
// refused under every name of the file, hard links listed before the link
// included, whether the listing tells the link or not.
TEST_F(DriverTest, ACopyBesideALinksTargetRefusesTheNamesBeforeTheLink) {
  for (const EntryType type : {EntryType::kLink, EntryType::kUnknown}) {
    const Row row = {"hard links f02 and f21 of a linked file with a copy beside it",
                     [type](Listing& l) {
                       l.Make(40, Even);
                       l.files.Put("elsewhere/t.dat", kOld);
                       l.files.Link(Name(2), "elsewhere/t.dat");
                       l.files.Link(Name(21), "elsewhere/t.dat");
                       l.files.LinkTo(Name(40), "elsewhere/t.dat", true);
                       l.entries.push_back({Name(40), type});
                     }};
    const Result one = ExpectAsOneAfterAnother(row);
    for (const size_t i : {size_t{2}, size_t{21}, size_t{40}})
      EXPECT_NE(one.report.find(NotRead(i)), std::string::npos) << Name(i);
    EXPECT_EQ(one.files.at("elsewhere/t.dat"), kOld);
  }
}

// Copies that hold exactly the bytes of the file beside them are removed
// before the first entry, and the file is taken as it is under all its
// names; a copy that differs, or one whose removal fails, keeps every name
// of its file refused.
TEST_F(DriverTest, ACopyEqualToItsFileIsRemovedAndTheFileTaken) {
  const std::string torn = kNew.substr(0, kNew.size() / 2) + kOld.substr(kNew.size() / 2);
  const struct {
    const char* what;
    std::string file, copy;
    bool fail_removal;
    std::string report;  // of each name of the file
    bool copy_left;
  } cases[] = {
      {"a repaired file and its equal copy", kNew, kNew, false, "\n", false},
      {"a file never touched and an equal copy", kOld, kOld, false, "\nfixed\n", false},
      {"a half-written file and its copy", torn, kNew, false, "\n! failed to read file\n", true},
      {"an equal copy that cannot be removed", kNew, kNew, true, "\n! failed to read file\n", true},
  };
  for (const auto& c : cases) {
    const Row rows[] = {
        {"the copy beside f06, linked as f12 and f30",
         [&c](Listing& l) {
           l.Make(40, Even);
           l.files.Put(Name(6), c.file);
           l.files.Link(Name(12), Name(6));
           l.files.Link(Name(30), Name(6));
           l.entries[6].has_repaired_copy = true;
           l.files.PutCopy(Name(6), c.copy);
           if (c.fail_removal) l.files.Fail(Step::kCopies, Name(6));
         }},
        {"the copy beside a link's target, its hard links f06 and f30",
         [&c](Listing& l) {
           l.Make(40, Even);
           l.files.Put("elsewhere/t.dat", c.file);
           l.files.Link(Name(6), "elsewhere/t.dat");
           l.files.Link(Name(30), "elsewhere/t.dat");
           l.files.LinkTo(Name(12), "elsewhere/t.dat");
           l.entries[12].type = EntryType::kLink;
           l.files.PutCopy("elsewhere/t.dat", c.copy);
           if (c.fail_removal) l.files.Fail(Step::kCopies, "elsewhere/t.dat");
         }},
        {"the copy beside f30, linked to by f12 before it, f06 a hard link",
         [&c](Listing& l) {
           l.Make(40, Even);
           l.files.Put(Name(6), c.file);
           l.files.Link(Name(30), Name(6));
           l.files.LinkTo(Name(12), Name(30));
           l.entries[12].type = EntryType::kLink;
           l.entries[30].has_repaired_copy = true;
           l.files.PutCopy(Name(30), c.copy);
           if (c.fail_removal) l.files.Fail(Step::kCopies, Name(30));
         }},
        {"the copy beside t.dat, linked as f06, f12 and f30",
         [&c](Listing& l) {
           l.Make(40, Even);
           l.files.Put("t.dat", c.file);
           for (const size_t i : {size_t{6}, size_t{12}, size_t{30}})
             l.files.Link(Name(i), "t.dat");
           l.others.push_back("t.dat");
           l.files.PutCopy("t.dat", c.copy);
           if (c.fail_removal) l.files.Fail(Step::kCopies, "t.dat");
         }},
    };
    for (const Row& row : rows) {
      const Result one = ExpectAsOneAfterAnother(row);
      const std::string what = std::string(c.what) + ", " + row.what;
      // The first name rewrites the file; the later ones find it clean.
      const bool rewritten = c.report == "\nfixed\n";
      for (const size_t i : {size_t{6}, size_t{12}, size_t{30}}) {
        const std::string expected = Name(i) + (rewritten && i != 6 ? std::string("\n") : c.report);
        EXPECT_NE(one.report.find(expected + Name(i + 1)), std::string::npos) << what << Name(i);
      }
      EXPECT_EQ(one.copies.empty(), !c.copy_left) << what;
      EXPECT_EQ(one.files.at(Name(6)), rewritten ? kNew : c.file) << what;
    }
  }
}

// The file the report goes to grows with the report: it is neither read
// nor written, under any of its names, whether it is prepared side by side
// or taken in its turn.
TEST_F(DriverTest, TheReportsOwnFileIsNeverRead) {
  const Row row = {"the report goes to f08, linked as f20", [](Listing& l) {
                     l.Make(40, Even);
                     l.files.Link(Name(20), Name(8));
                     l.report_file = Name(8);
                   }};
  const Result one = ExpectAsOneAfterAnother(row);
  for (const size_t i : {size_t{8}, size_t{20}})
    EXPECT_NE(one.report.find(NotRead(i)), std::string::npos) << Name(i);
  EXPECT_EQ(one.files.at(Name(8)), kOld);
  for (const Mode mode : {Mode::kOneAfterAnother, Mode::kSideBySideNoThreads, Mode::kSideBySide}) {
    const Result run = Run(row, mode);
    for (const std::string& step : run.log)
      EXPECT_TRUE(step.rfind("read f08", 0) != 0 && step.rfind("stage f08", 0) != 0 &&
                  step.rfind("read f20", 0) != 0)
          << step << ", " << ModeName(mode);
  }
}

// An overwrite in place cut short leaves a file half written, with its
// repaired copy beside it: the file's later names, in its group or after
// it, are not taken for files to repair.
TEST_F(DriverTest, AFileLeftHalfWrittenIsNotReadUnderItsOtherNames) {
  const Row rows[] = {
      {"the other name in the same group",
       [](Listing& l) {
         l.Make(50, Even);
         l.files.Link(Name(9), Name(4));
         l.files.CutShort(Name(4));
       }},
      {"the other name in the next window",
       [](Listing& l) {
         l.Make(50, Even);
         l.files.Link(Name(30), Name(4));
         l.files.CutShort(Name(4));
       }},
  };
  const size_t other[] = {9, 30};
  for (size_t r = 0; r < std::size(rows); ++r) {
    const Result one = ExpectAsOneAfterAnother(rows[r]);
    const std::string torn = kNew.substr(0, kNew.size() / 2) + kOld.substr(kNew.size() / 2);
    EXPECT_EQ(one.files.at(Name(4)), torn) << rows[r].what;
    EXPECT_NE(one.report.find(NotWritten(4)), std::string::npos) << rows[r].what;
    EXPECT_NE(one.report.find(NotRead(other[r])), std::string::npos) << rows[r].what;
  }
}

// Several files left half written, whose copies are noted in the order
// opposite to their identities (each was put in its place after the next
// one): every one of them is refused under its later name all the same.
TEST_F(DriverTest, FilesLeftHalfWrittenInAnyOrderAreNotReadUnderTheirOtherNames) {
  const size_t torn_files[] = {2, 4, 6, 8};
  const Row row = {"copies noted from the newest file to the oldest", [&](Listing& l) {
                     l.Make(50, Even);
                     for (size_t i = std::size(torn_files); i-- > 0;)
                       l.files.Put(Name(torn_files[i]), kOld);
                     for (const size_t i : torn_files) {
                       l.files.Link(Name(i + 39), Name(i));
                       l.files.CutShort(Name(i));
                     }
                   }};
  const Result one = ExpectAsOneAfterAnother(row);
  const std::string torn = kNew.substr(0, kNew.size() / 2) + kOld.substr(kNew.size() / 2);
  for (const size_t i : torn_files) {
    EXPECT_EQ(one.files.at(Name(i)), torn) << Name(i);
    EXPECT_NE(one.report.find(NotRead(i + 39)), std::string::npos) << Name(i + 39);
  }
}

// A read that fails ahead of its turn, as it may for want of what the
// other entries of the window hold, is tried once more in its turn, even
// where no entry after it holds anything to give back.
TEST_F(DriverTest, AReadThatFailedAheadIsTriedAgainInItsTurn) {
  const Row row = {"the last entry of a window fails its read ahead, every other is clean",
                   [](Listing& l) {
                     l.Make(40, [](size_t i) { return i == 19; });
                     l.files.Fail(Step::kRead, Name(19), 1, true);
                   }};
  std::string expected;
  for (size_t i = 0; i < 40; ++i) expected += i == 19 ? Fixed(i) : Clean(i);
  for (const Mode mode : {Mode::kSideBySideNoThreads, Mode::kSideBySide}) {
    const Result result = Run(row, mode);
    EXPECT_EQ(result.report, expected) << ModeName(mode);
    EXPECT_EQ(result.files.at(Name(19)), kNew) << ModeName(mode);
  }
}

// An entry whose report line finds no memory while the group holds the
// lines of the entries before it gets it once the group has committed:
// the entry is still reported, and its file repaired.
TEST_F(DriverTest, AnEntryShortOfMemoryForItsLineIsReportedAfterTheCommit) {
  const std::string long_name = std::string(3000, 'n') + ".tic";
  const Row row = {"a long name after three files to repair, its line refused until a flush",
                   [&](Listing& l) {
                     l.Make(40, Even);
                     l.files.Remove(Name(6));
                     l.files.Put(long_name, kOld);
                     l.entries[6].name = long_name;
                     // The line's block, with room for the name and what may follow it,
                     // is the only one of about twice the name's length.
                     RefuseAllocations(2 * long_name.size(), 2 * long_name.size() + 64);
                     l.files.Before(Step::kFlush, Name(0), [] { RefuseAllocations(0, 0); });
                   }};
  std::string expected;
  for (size_t i = 0; i < 40; ++i) {
    if (i == 6) {
      expected += long_name + "\nfixed\n";
    } else {
      expected += Even(i) ? Fixed(i) : Clean(i);
    }
  }
  for (const Mode mode : {Mode::kSideBySideNoThreads, Mode::kSideBySide}) {
    const Result result = Run(row, mode);
    RefuseAllocations(0, 0);
    EXPECT_EQ(result.report, expected) << ModeName(mode);
    EXPECT_EQ(result.files.at(long_name), kNew) << ModeName(mode);
  }
}

// A file too large to be prepared ahead, listed before a window of small
// files, is staged in its turn while the window's stages hold the disk's
// last space: they are given back, and it is repaired as it would be on
// its own.
TEST_F(DriverTest, AnEntryInItsTurnGetsTheRoomTheWindowHolds) {
  const std::string large = std::string(70000, 'b') + "\r\n";
  const size_t repaired = 254 + 2;
  const Row row = {"a large file before small ones, on a nearly full disk", [&](Listing& l) {
                     l.Make(40, [](size_t i) { return i != 0; });
                     l.files.Put(Name(0), large + std::string(70000, 'c'));
                     // Room for the large file's stage alone, or for a
                     // window of small ones, not for both.
                     l.files.SetSpace(repaired * 2 + 15 * kNew.size());
                   }};
  const Result one = ExpectAsOneAfterAnother(row);
  EXPECT_EQ(one.report.find("failed"), std::string::npos);
  EXPECT_EQ(one.files.at(Name(0)), std::string(254, 'b') + "\r\n" + std::string(254, 'c') + "\r\n");
}

// A stop requested at any step of a window, while it is prepared, taken
// up or committed, is taken up before the next entry begins: no entry
// after it is reported or written, every file is old or new as its report
// says, and no temporary file is left.
TEST_F(DriverTest, AStopInAWindowIsTakenUpBeforeTheNextEntry) {
  // The last entry that may be reported: one after another, the entry whose
  // step it was; side by side, the last one taken up before it, since the
  // second window (f20 to f39) is prepared, and the first group (from f00)
  // committed, before any entry of that window is taken up.
  const struct {
    Step step;
    size_t at;
    int last_one_after_another;
    int last_side_by_side;
  } stops[] = {
      {Step::kOpen, 4, 4, -1},    {Step::kRead, 4, 4, -1},  {Step::kOpen, 26, 26, 19},
      {Step::kStage, 26, 26, 19}, {Step::kFlush, 4, 4, 19}, {Step::kCommit, 4, 4, 19},
  };
  const Row row = {"a listing of three windows", [](Listing& l) { l.Make(60, Even); }};
  for (const auto& s : stops) {
    for (const Mode mode :
         {Mode::kOneAfterAnother, Mode::kSideBySideNoThreads, Mode::kSideBySide}) {
      const std::string what = std::string(ModeName(mode)) + ", stop at step " +
                               std::to_string(s.step) + " of " + Name(s.at);
      const Result result = Run(row, mode, [&](Listing& l) {
        l.files.Before(s.step, Name(s.at), [&l] { l.stop = true; });
      });
      EXPECT_EQ(result.temporaries, 0u) << what;
      std::istringstream lines(result.report);
      int last = -1;
      std::string line, name;
      std::map<std::string, std::string> said;
      while (std::getline(lines, line)) {
        if (line == "fixed" || line[0] == '!') {
          said[name] += line + "\n";
        } else {
          name = line;
          last = std::stoi(line.substr(1, 2));
        }
      }
      EXPECT_EQ(last,
                mode == Mode::kOneAfterAnother ? s.last_one_after_another : s.last_side_by_side)
          << what;
      for (size_t i = 0; i < 60; ++i) {
        const bool written = said[Name(i)] == "fixed\n";
        EXPECT_EQ(result.files.at(Name(i)), written   ? kNew
                                            : Even(i) ? kOld
                                                      : kClean)
            << what << ": " << Name(i);
      }
    }
  }
}

// While a window is staged the group before it commits, so the temporary
// files that exist at once are at most two groups' worth.
TEST_F(DriverTest, AtMostTwoGroupsOfTemporaryFilesExistAtOnce) {
  const Row row = {"every file repaired",
                   [](Listing& l) { l.Make(200, [](size_t) { return true; }); }};
  for (const Mode mode : {Mode::kSideBySideNoThreads, Mode::kSideBySide}) {
    const Result result = Run(row, mode);
    EXPECT_LE(result.most_temporaries, 2 * kGroup) << ModeName(mode);
    EXPECT_EQ(result.temporaries, 0u) << ModeName(mode);
  }
}

// Before the first file of a group takes its new content, the report has
// written out every line before that group's; the group's own follow once
// it has committed.
TEST_F(DriverTest, TheReportIsOutBeforeAFileIsWritten) {
  for (const Mode mode : {Mode::kOneAfterAnother, Mode::kSideBySideNoThreads}) {
    std::string seen_first, seen_second;
    const Row row = {"clean entries, then a group",
                     [](Listing& l) { l.Make(40, [](size_t i) { return i == 3 || i == 30; }); }};
    const Result result = Run(row, mode, [&](Listing& l) {
      l.files.Before(Step::kCommit, Name(3), [&] { seen_first = ReportSoFar(); });
      l.files.Before(Step::kCommit, Name(30), [&] { seen_second = ReportSoFar(); });
    });
    std::string before_first, before_second;
    for (size_t i = 0; i < 30; ++i) {
      if (i < 3) before_first += Clean(i);
      before_second += i == 3 ? Fixed(i) : Clean(i);
    }
    EXPECT_EQ(seen_first, before_first) << ModeName(mode);
    EXPECT_EQ(seen_second, before_second) << ModeName(mode);
    EXPECT_EQ(result.files.at(Name(30)), kNew);
  }
}

}  // namespace
