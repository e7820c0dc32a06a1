#include "report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "test_dir.h"
#include "test_stream.h"

namespace {

// The bytes a report wrote, read back from its temporary file.
using ReportTest = StreamTest;

TEST_F(ReportTest, ControlBytesInNamesShowAsQuestionMarks) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"plain.tic", "plain.tic"},
      {"good.tic\nfixed\n! failed to write file\nreal.tic",
       "good.tic?fixed?! failed to write file?real.tic"},
      {std::string("a\0b\r\t\x1f\x7f.tic", 11), "a?b????.tic"},
      {"caf\xc3\xa9 \xff.tic", "caf\xc3\xa9 \xff.tic"},
  };
  for (const auto& c : cases) EXPECT_EQ(Report::Shown(c.name), c.shown);
}

TEST_F(ReportTest, HeldFailureFollowsItsOwnEntry) {
  Report report(out_);
  report.Entry("clean.tic");
  const size_t first = report.Entry("one.tic");
  report.Add(Report::Fixed);
  report.Hold();
  report.Entry("bad.tic");
  report.Add(Report::FailedToRead);
  const size_t second = report.Entry("two.tic");
  report.Add(Report::Fixed);
  report.Flush();
  EXPECT_EQ(Written(), "clean.tic\n");
  report.AddTo(first, Report::FailedToWrite);
  report.AddTo(second, Report::FailedToWrite);
  report.Release();
  EXPECT_EQ(Written(),
            "clean.tic\none.tic\nfixed\n! failed to write file\nbad.tic\n! failed to read file\n"
            "two.tic\nfixed\n! failed to write file\n");
}

// Read back through a second stream of the file's own: it sees only what
// the report has flushed, not what its stream still buffers.
TEST(ReportFlush, LinesAreFlushedEveryIntervalOfEntries) {
  const std::filesystem::path dir = MakeTempDirectory();
  const std::string path = (dir / "report.txt").string();
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::setvbuf(out, nullptr, _IOFBF, 1 << 16);
  {
    Report report(out);
    for (size_t i = 0; i < Report::FlushInterval + 1; ++i) report.Entry("x.tic");
    std::ifstream in(path, std::ios::binary);
    const std::string seen((std::istreambuf_iterator<char>(in)), {});
    std::string expected;
    for (size_t i = 0; i < Report::FlushInterval; ++i) expected += "x.tic\n";
    EXPECT_EQ(seen, expected);
  }
  std::fclose(out);
  std::filesystem::remove_all(dir);
}

}  // namespace
