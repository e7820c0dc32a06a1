#include "file_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_dir.h"

namespace {

namespace fs = std::filesystem;

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Exactly the size of the content, so that AddressSanitizer sees any read
// past its end (malloc(0) may give no block at all).
void Hold(FileBuffer& buffer, const std::string& bytes) {
  buffer.Clear();
  buffer.data = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  std::memcpy(buffer.data, bytes.data(), bytes.size());
  buffer.length = static_cast<uint32_t>(bytes.size());
}

std::string Held(const FileBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

struct FixCase {
  const char* what;
  std::string before;
  std::string after;
  bool cut;
};

const std::string kA254 = Repeat('a', 254);

const FixCase kFixCases[] = {
    {"empty content", "", "", false},
    {"one short line", "abc\r\n", "abc\r\n", false},
    {"last line without CR LF gets one", "abc", "abc\r\n", false},
    {"empty line dropped", "abc\r\n\r\ndef\r\n", "abc\r\ndef\r\n", false},
    {"only an empty line", "\r\n", "", false},
    {"empty lines before a short last line", "\r\n\r\nq", "q\r\n", false},
    {"254 bytes survive whole", kA254 + "\r\nx\r\n", kA254 + "\r\nx\r\n", false},
    {"255 bytes are cut to 254", Repeat('a', 255) + "\r\nx\r\n", kA254 + "\r\nx\r\n", true},
    {"long last line without CR LF", Repeat('a', 300), kA254 + "\r\n", true},
    {"254 bytes and a lone CR at the end", kA254 + "\r", kA254 + "\r\n", true},
    {"254 bytes, CR, CR LF", kA254 + "\r\r\n", kA254 + "\r\n", true},
    {"CR as the 254th byte", Repeat('a', 253) + "\r\r\n", Repeat('a', 253) + "\r\r\n", false},
    {"lone CR and LF are content", "ab\rc\n\r", "ab\rc\n\r\r\n", false},
    {"LF-only lines are one line",
     [] {
       std::string s;
       for (int i = 0; i < 200; ++i) s += "x\n";
       return s;
     }(),
     [] {
       std::string s;
       for (int i = 0; i < 127; ++i) s += "x\n";
       return s + "\r\n";
     }(),
     true},
    {"mixed lines", Repeat('a', 260) + "\r\n\r\nb\r\n" + Repeat('c', 256) + "\r\nd",
     kA254 + "\r\nb\r\n" + Repeat('c', 254) + "\r\nd\r\n", true},
    {"every byte value passes through",
     [] {
       std::string s;
       for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
       return s.substr(0, 200) + "\r\n";
     }(),
     [] {
       std::string s;
       for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
       return s.substr(0, 200) + "\r\n";
     }(),
     false},
    {"cut line ends before a CR LF inside the dropped part", Repeat('a', 300) + "\r\r\n\n\r\nz",
     kA254 + "\r\n\n\r\nz\r\n", true},
};

class FixLinesTest : public testing::TestWithParam<FixCase> {};

TEST_P(FixLinesTest, RebuildsLines) {
  const FixCase& c = GetParam();
  FileBuffer buffer;
  Hold(buffer, c.before);
  EXPECT_EQ(buffer.FixLines(), c.cut);
  EXPECT_EQ(Held(buffer), c.after);
  EXPECT_LE(buffer.length, c.before.size() + 2);
}

TEST_P(FixLinesTest, SecondRepairChangesNothing) {
  FileBuffer buffer;
  Hold(buffer, GetParam().before);
  buffer.FixLines();
  const std::string once = Held(buffer);
  EXPECT_FALSE(buffer.FixLines());
  EXPECT_EQ(Held(buffer), once);
}

INSTANTIATE_TEST_SUITE_P(Lines, FixLinesTest, testing::ValuesIn(kFixCases),
                         [](const testing::TestParamInfo<FixCase>& param) {
                           std::string name;
                           for (const char* p = param.param.what; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// The rebuild that FixLines falls back on when there is no memory for a
// second block works within the block itself, and gives the same bytes.
TEST_P(FixLinesTest, RebuildsInPlaceAlike) {
  const FixCase& c = GetParam();
  std::string block = c.before + "\xee\xee";
  bool cut = false;
  auto* bytes = reinterpret_cast<uint8_t*>(&block[0]);
  const uint32_t n =
      FileBuffer::RebuildLines(bytes, static_cast<uint32_t>(c.before.size()), bytes, &cut);
  EXPECT_EQ(block.substr(0, n), c.after);
  EXPECT_EQ(cut, c.cut);
}

TEST(FixLines, NothingHeldIsRejected) {
  FileBuffer buffer;
  EXPECT_FALSE(buffer.FixLines());
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.length, FileBuffer::NothingHeld);
}

using LoadSave = TempDirTest;

std::string AllByteValues(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// A file whose times could not show a write right after the read (whole
// seconds, as FAT and many network file systems keep them, or a change in
// the clock's last tick) is marked to have its content compared with the
// hashes taken as it was read once more before it is replaced.
TEST_F(LoadSave, AFileWhoseTimesCannotShowAChangeIsComparedOnceMore) {
  const std::string path = Write("whole.tic", "abc\r\n");
  fs::last_write_time(path, std::chrono::time_point_cast<std::chrono::seconds>(
                                fs::last_write_time(path) - std::chrono::hours(1)));
  FileBuffer buffer;
  ASSERT_TRUE(buffer.Load(path.c_str()));
  EXPECT_TRUE(buffer.origin.confirm_content);
  EXPECT_TRUE(buffer.origin.content.PieceIs(0, buffer.data, buffer.length));

  // Changed just now: a few tries, since a slow machine may take longer
  // than a tick between the write and the read.
  bool hashed = false;
  for (int attempt = 0; attempt < 5 && !hashed; ++attempt) {
    ASSERT_TRUE(buffer.Load(Write("fresh.tic", "abc\r\n").c_str()));
    hashed = buffer.origin.confirm_content &&
             buffer.origin.content.PieceIs(0, buffer.data, buffer.length);
  }
  EXPECT_TRUE(hashed);
}

TEST_F(LoadSave, EmptyFileIsHeldAsNoBytes) {
  FileBuffer buffer;
  ASSERT_TRUE(buffer.Load(Write("empty.tic", "").c_str()));
  EXPECT_EQ(buffer.length, 0u);
  EXPECT_NE(buffer.data, nullptr);
}

// Sizes around the points where the block must hold one more read chunk.
TEST_F(LoadSave, SizesAroundTheBlockGrowthAreReadWhole) {
  for (size_t size :
       {size_t{1}, size_t{8191}, size_t{8192}, size_t{24575}, size_t{24576}, size_t{24577},
        size_t{32767}, size_t{32768}, size_t{32769}, size_t{40960}, size_t{1} << 20}) {
    const std::string bytes = AllByteValues(size);
    FileBuffer buffer;
    ASSERT_TRUE(buffer.Load(Write("sized.tic", bytes).c_str())) << size;
    EXPECT_EQ(Held(buffer), bytes) << size;
  }
}

TEST_F(LoadSave, BytesRoundTripUnchanged) {
  const std::string bytes = std::string("\r\n\0\r\n\x80\xff\n\r", 9) + AllByteValues(70000);
  FileBuffer buffer;
  ASSERT_TRUE(buffer.Load(Write("in.tic", bytes).c_str()));
  ASSERT_TRUE(buffer.Save(PathOf("in.tic").c_str()));
  EXPECT_EQ(Read("in.tic"), bytes);
}

TEST_F(LoadSave, SavingNoBytesLeavesAnEmptyFile) {
  FileBuffer buffer;
  ASSERT_TRUE(buffer.Load(Write("gone.tic", "\r\n\r\n").c_str()));
  buffer.FixLines();
  ASSERT_EQ(buffer.length, 0u);
  ASSERT_TRUE(buffer.Save(PathOf("gone.tic").c_str()));
  EXPECT_TRUE(fs::exists(PathOf("gone.tic")));
  EXPECT_EQ(Read("gone.tic"), "");
}

TEST_F(LoadSave, FailedLoadDropsEarlierContent) {
  FileBuffer buffer;
  ASSERT_TRUE(buffer.Load(Write("a.tic", "abc\r\n").c_str()));
  EXPECT_FALSE(buffer.Load(PathOf("missing.tic").c_str()));
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.length, FileBuffer::NothingHeld);
}

TEST_F(LoadSave, DirectoryIsNotRead) {
  fs::create_directory(PathOf("dir.tic"));
  FileBuffer buffer;
  EXPECT_FALSE(buffer.Load(PathOf("dir.tic").c_str()));
  EXPECT_EQ(buffer.data, nullptr);
}

TEST_F(LoadSave, SaveWithNothingHeldWritesNothing) {
  FileBuffer buffer;
  EXPECT_FALSE(buffer.Save(Write("kept.tic", "abc").c_str()));
  EXPECT_EQ(Read("kept.tic"), "abc");
}

TEST(Clear, OnAnEmptyInstanceOnlyMarksNothingHeld) {
  FileBuffer buffer;
  buffer.length = 5;
  buffer.Clear();
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.length, FileBuffer::NothingHeld);
}

class CountingBuffer : public FileBuffer {
 public:
  void Clear() override {
    ++clears;
    FileBuffer::Clear();
  }
  int clears = 0;
};

// Load releases the old content through Clear; FixLines rebuilds within
// the block it holds, so there is nothing to release, and keeps a block
// that is still more than half full.
TEST_F(LoadSave, LoadReleasesThroughClearAndFixLinesKeepsTheBlock) {
  CountingBuffer buffer;
  std::string lines;
  while (lines.size() < 30000) lines += Repeat('a', 200) + "\r\n";
  ASSERT_TRUE(buffer.Load(Write("a.tic", std::string(300, 'a') + "\r\n" + lines).c_str()));
  EXPECT_EQ(buffer.clears, 1);
  const uint8_t* block = buffer.data;
  EXPECT_TRUE(buffer.FixLines());
  EXPECT_EQ(buffer.clears, 1);
  EXPECT_EQ(buffer.data, block);
  EXPECT_EQ(Held(buffer), kA254 + "\r\n" + lines);
}

}  // namespace

namespace {

// Delivers `content` in the pieces given (cycled), after reporting `size`;
// fails with -1 once `fail_after` bytes are delivered.
class ScriptedSource : public ByteSource {
 public:
  ScriptedSource(std::string content, uint64_t size, std::vector<size_t> pieces,
                 size_t fail_after = SIZE_MAX)
      : content_(std::move(content)),
        size_(size),
        pieces_(std::move(pieces)),
        fail_after_(fail_after) {}
  uint64_t size() const override { return size_; }
  int64_t Read(uint8_t* buffer, size_t count) override {
    if (delivered_ >= fail_after_) return -1;
    size_t n = std::min({count, pieces_[next_++ % pieces_.size()], content_.size() - delivered_,
                         fail_after_ - delivered_});
    std::memcpy(buffer, content_.data() + delivered_, n);
    delivered_ += n;
    return static_cast<int64_t>(n);
  }

 private:
  std::string content_;
  uint64_t size_;
  std::vector<size_t> pieces_;
  size_t fail_after_;
  size_t delivered_ = 0;
  size_t next_ = 0;
};

TEST(LoadFrom, TakesExactlyWhatTheSourceDelivers) {
  const std::string big = AllByteValues(100000);
  const struct {
    const char* what;
    uint64_t reported;
    std::vector<size_t> pieces;
    size_t fail_after;
    bool loads;
  } cases[] = {
      {"size as reported, one read", big.size(), {SIZE_MAX}, SIZE_MAX, true},
      {"reports less than it delivers: the block grows", 10, {SIZE_MAX}, SIZE_MAX, true},
      {"reports nothing, delivers in small steps", 0, {1000}, SIZE_MAX, true},
      {"odd-sized pieces", big.size(), {1, 8191, 8193, 3, 65536}, SIZE_MAX, true},
      {"reports more than it delivers", big.size() * 2, {4096}, SIZE_MAX, true},
      {"fails half way", big.size(), {4096}, big.size() / 2, false},
      {"fails at once", big.size(), {4096}, 0, false},
      {"too large to hold", uint64_t{FileBuffer::MaxContentLength} + 1, {4096}, SIZE_MAX, false},
  };
  for (const auto& c : cases) {
    ScriptedSource source(big, c.reported, c.pieces, c.fail_after);
    FileBuffer buffer;
    EXPECT_EQ(buffer.LoadFrom(source), c.loads) << c.what;
    if (c.loads) {
      EXPECT_EQ(Held(buffer), big) << c.what;
      // The hashes taken while reading are those of the content held.
      ContentHashes whole;
      ASSERT_TRUE(whole.Finish(buffer.data, buffer.length));
      EXPECT_TRUE(buffer.origin.content == whole) << c.what;
    } else {
      EXPECT_EQ(buffer.data, nullptr) << c.what;
      EXPECT_EQ(buffer.length, FileBuffer::NothingHeld) << c.what;
    }
  }
}

// A read that ends short exactly at the reported size is the end of the
// file, with no further read; anywhere else a short read is only a piece.
TEST(LoadFrom, AShortReadAtTheReportedSizeIsTheEnd) {
  const std::string big = AllByteValues(100000);
  const struct {
    const char* what;
    std::vector<size_t> pieces;
    size_t held;
  } cases[] = {
      {"short at the reported size", {5000, SIZE_MAX}, 5000},
      {"short before the reported size", {4999, SIZE_MAX}, big.size()},
      {"short in two pieces up to the reported size", {2500, 2500, SIZE_MAX}, 5000},
  };
  for (const auto& c : cases) {
    ScriptedSource source(big, 5000, c.pieces);
    FileBuffer buffer;
    ASSERT_TRUE(buffer.LoadFrom(source)) << c.what;
    EXPECT_EQ(Held(buffer), big.substr(0, c.held)) << c.what;
  }
}

// The lines of a file are rebuilt within its own block: the same bytes as
// a rebuild into a block of its own, whatever distance a cut moves the
// bytes after it, with the final line end in the two bytes after the
// content, nothing written beyond those, and nothing left when every line
// is empty; and FixLines on what Load read gives the same.
TEST(RebuildInPlace, GivesWhatARebuildIntoASeparateBlockGives) {
  std::string moved_by_each_distance;
  for (size_t extra = 1; extra <= 70; ++extra)
    moved_by_each_distance += Repeat('a', 254 + extra) + "\r\n" + std::string(extra, 'b') + "\r\n";
  std::string many_pieces;
  while (many_pieces.size() < 3 * ContentHashes::PieceSize)
    many_pieces += Repeat('c', many_pieces.size() % 600) + "\r\n" + "\r\n" + "d\r";
  const struct {
    const char* what;
    std::string in;
  } cases[] = {
      {"every distance a cut moves the lines after it", moved_by_each_distance},
      {"a cut right at the start, then one line", Repeat('x', 1000) + "\r\nshort\r\n"},
      {"a cut last line without its line end", "a\r\n\r\n" + Repeat('z', 300)},
      {"a short last line without its line end", "a\r\nb"},
      {"a last line end only", "\r\n"},
      {"every line empty", "\r\n\r\n\r\n"},
      {"nothing at all", ""},
      {"a lone CR at the end of a cut line", Repeat('r', 254) + "\r"},
      {"lines across many pieces", many_pieces},
  };
  const std::string guard = "\xee\xee\xee\xee";
  for (const auto& c : cases) {
    std::string separate(c.in.size() + 2, '\0');
    bool separate_cut = false;
    const uint32_t separate_length = FileBuffer::RebuildLines(
        reinterpret_cast<const uint8_t*>(c.in.data()), static_cast<uint32_t>(c.in.size()),
        reinterpret_cast<uint8_t*>(&separate[0]), &separate_cut);
    separate.resize(separate_length);

    std::string block = c.in + "\x11\x11" + guard;
    auto* bytes = reinterpret_cast<uint8_t*>(&block[0]);
    bool cut = false;
    const uint32_t n =
        FileBuffer::RebuildLines(bytes, static_cast<uint32_t>(c.in.size()), bytes, &cut);
    EXPECT_EQ(block.substr(0, n), separate) << c.what;
    EXPECT_EQ(cut, separate_cut) << c.what;
    EXPECT_EQ(block.substr(c.in.size() + 2), guard) << c.what;

    ScriptedSource source(c.in, c.in.size(), {8191});
    FileBuffer buffer;
    ASSERT_TRUE(buffer.LoadFrom(source)) << c.what;
    EXPECT_EQ(buffer.FixLines(), separate_cut) << c.what;
    EXPECT_EQ(Held(buffer), separate) << c.what;
  }
}

}  // namespace
