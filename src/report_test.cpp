#include "report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

std::string Crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// An output that does, write by write, what a script of outcomes says, and
// then takes everything. A file can be shortened, a pipe cannot.
struct Step {
  ReportOutput::Outcome outcome;
  size_t count;  // bytes taken by kWritten
  int error;     // of kFailed and kStopped
};

class ScriptedOutput : public ReportOutput {
 public:
  ScriptedOutput(bool file, std::vector<Step> steps, bool crlf = false)
      : file_(file), crlf_(crlf), steps_(steps.begin(), steps.end()) {}

  bool Encode(const char* text, size_t size, std::string* encoded) const override {
    if (!crlf_) return false;
    *encoded = Crlf(std::string(text, size));
    return true;
  }

  Outcome Write(const char* data, size_t size, size_t* written) override {
    if (steps_.empty()) {
      bytes += std::string(data, size);
      *written = size;
      return kWritten;
    }
    const Step step = steps_.front();
    steps_.pop_front();
    error_ = step.error;
    if (step.outcome != kWritten) return step.outcome;
    *written = std::min(step.count, size);
    bytes += std::string(data, *written);
    return kWritten;
  }
  void TakeBack(size_t size) override {
    if (file_) bytes.resize(bytes.size() - size);
  }
  const char* ErrorText() const override { return std::strerror(error_); }
  const char* SystemText(int error) const override {
    return std::strerror(error == kNoMemory ? ENOMEM : error);
  }
  void Tell(const char* line) override { told.emplace_back(line); }

  std::string bytes;
  std::vector<std::string> told;

 private:
  bool file_;
  bool crlf_;
  std::deque<Step> steps_;
  int error_ = 0;
};

constexpr auto W = ReportOutput::kWritten;
constexpr auto I = ReportOutput::kInterrupted;
constexpr auto S = ReportOutput::kStopped;
constexpr auto F = ReportOutput::kFailed;

std::string Told(int error) {
  return std::string("ticfix: cannot write the report: ") + std::strerror(error);
}

// The report is written out twice: one.tic's entry (refused: three lines,
// 37 bytes) and two.tic's (45 bytes in all) before a file is written,
// "three.tic\n" at the end. After a failure it ends at its last whole
// entry, where the output can be shortened, and nothing more is written or
// said. The same where the output takes CR LF line ends.
TEST(ReportWrites, EndsAtItsLastWholeEntry) {
  const std::string all = "one.tic\nfixed\n! failed to write file\ntwo.tic\nthree.tic\n";
  const std::string one = all.substr(0, 37), two = all.substr(0, 45);
  const struct {
    const char* what;
    bool file;
    bool crlf;
    std::vector<Step> steps;
    std::string bytes;
    int told;  // the error said on standard error, or 0
  } cases[] = {
      {"taken at once", true, false, {}, all, 0},
      {"short writes continued",
       true,
       false,
       {{W, 3, 0}, {W, 1, 0}, {W, 9, 0}, {W, 12, 0}},
       all,
       0},
      {"interrupted writes continued",
       false,
       false,
       {{I, 0, 0}, {W, 4, 0}, {I, 0, 0}, {I, 0, 0}},
       all,
       0},
      {"no space mid-line in a file", true, false, {{W, 10, 0}, {F, 0, ENOSPC}}, "", ENOSPC},
      {"no space after a name in a file", true, false, {{W, 8, 0}, {F, 0, ENOSPC}}, "", ENOSPC},
      {"no space after fixed in a file", true, false, {{W, 14, 0}, {F, 0, ENOSPC}}, "", ENOSPC},
      {"no space after a whole entry", true, false, {{W, 37, 0}, {F, 0, ENOSPC}}, one, ENOSPC},
      {"no space at the first byte", true, false, {{F, 0, ENOSPC}}, "", ENOSPC},
      {"no space in the second write out",
       true,
       false,
       {{W, 45, 0}, {W, 5, 0}, {F, 0, ENOSPC}},
       two,
       ENOSPC},
      {"reader gone from a pipe", false, false, {{W, 37, 0}, {F, 0, EPIPE}}, one, EPIPE},
      {"part of a write taken where nothing can be taken back",
       false,
       false,
       {{W, 14, 0}, {F, 0, EPIPE}},
       "one.tic\nfixed\n",
       EPIPE},
      {"stopped while a pipe is full", false, false, {{W, 45, 0}, {S, 0, EINTR}}, two, EINTR},
      {"stopped mid-entry in a file", true, false, {{W, 17, 0}, {S, 0, EINTR}}, "", EINTR},
      {"no space after fixed, CR LF", true, true, {{W, 16, 0}, {F, 0, ENOSPC}}, "", ENOSPC},
      {"no space after a whole entry, CR LF",
       true,
       true,
       {{W, 40, 0}, {F, 0, ENOSPC}},
       "one.tic\r\nfixed\r\n! failed to write file\r\n",
       ENOSPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedOutput out(c.file, c.steps, c.crlf);
    {
      Report report(out);
      report.Entry("one.tic");
      report.Add(Report::Fixed);
      report.Add(Report::FailedToWrite);
      report.Entry("two.tic");
      report.Flush();
      report.Entry("three.tic");
      report.Release();
    }
    std::string expected = c.bytes;
    if (c.told == 0 && c.crlf) expected = Crlf(expected);
    EXPECT_EQ(out.bytes, expected);
    EXPECT_EQ(out.told, c.told == 0 ? std::vector<std::string>() : std::vector{Told(c.told)});
  }
}

// Each reason why the report cannot name every entry is said once, in the
// system's words; a report that has ended says nothing more.
TEST(ReportTells, EachReasonOnce) {
  ScriptedOutput out(true, {});
  {
    Report report(out);
    report.Unlisted(EIO);
    report.Unlisted(EACCES);
    report.Entry("one.tic");
    report.Unreported();
    report.Unreported();
  }
  EXPECT_EQ(out.bytes, "one.tic\n");
  EXPECT_EQ(out.told,
            (std::vector<std::string>{
                std::string("ticfix: cannot read the directory: ") + std::strerror(EIO),
                std::string("ticfix: cannot report every entry: ") + std::strerror(ENOMEM)}));
  ScriptedOutput ended(true, {{F, 0, ENOSPC}});
  {
    Report report(ended);
    report.Entry("one.tic");
    report.Flush();
    report.Unreported();
  }
  EXPECT_EQ(ended.told, std::vector{Told(ENOSPC)});
}

// Each write is of whole entries and no more than a pipe takes in one
// piece, held lines included, and so it stays where the output's encoding
// makes the text longer (CR LF line ends).
TEST(ReportWrites, WritesEachPieceAsWholeEntriesOfAtMostWriteSize) {
  struct Recording : ScriptedOutput {
    using ScriptedOutput::ScriptedOutput;
    Outcome Write(const char* data, size_t size, size_t* written) override {
      pieces.emplace_back(data, size);
      return ScriptedOutput::Write(data, size, written);
    }
    std::vector<std::string> pieces;
  };
  for (const bool crlf : {false, true}) {
    SCOPED_TRACE(crlf ? "CR LF" : "LF");
    Recording recording(true, {}, crlf);
    std::string expected;
    {
      Report report(recording);
      report.Hold();
      for (int i = 0; i < 500; ++i) {
        const std::string name = "entry-with-a-name-of-some-length-" + std::to_string(i) + ".tic";
        report.Entry(name);
        report.Add(Report::Fixed);
        if (i % 3 == 0) report.Add(Report::FailedToWrite);
        expected += name + "\nfixed\n" + (i % 3 == 0 ? "! failed to write file\n" : "");
      }
      report.Release();
    }
    EXPECT_EQ(recording.bytes, crlf ? Crlf(expected) : expected);
    for (const std::string& piece : recording.pieces) {
      EXPECT_LE(piece.size(), Report::WriteSize);
      EXPECT_EQ(piece.compare(0, 6, "entry-"), 0) << piece.substr(0, 40);
      EXPECT_EQ(piece.back(), '\n');
    }
    EXPECT_GT(recording.pieces.size(), 1u);
  }
}

}  // namespace
