#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "file_io.h"
#include "test_dir.h"

namespace {

constexpr size_t kPiece = ContentHashes::PieceSize;

std::string Content(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// What a file holds now against the hashes of what was read: a change in
// one piece fails that piece alone and the whole, bytes after the end fail
// the whole only, and a shorter file fails its last piece.
TEST(HoldsContent, ComparesTheFileWithWhatWasRead) {
  const std::string read = Content(2 * kPiece + 10);
  ContentHashes hashes;
  ASSERT_TRUE(hashes.Finish(reinterpret_cast<const uint8_t*>(read.data()), read.size()));
  std::string changed = read;
  changed[kPiece + 5] = static_cast<char>(changed[kPiece + 5] ^ 1);
  const struct {
    const char* what;
    std::string now;
    bool pieces[3];
    bool whole;
  } cases[] = {
      {"as read", read, {true, true, true}, true},
      {"one byte of the second piece", changed, {true, false, true}, false},
      {"a byte appended", read + "x", {true, true, true}, false},
      {"a byte less", read.substr(0, read.size() - 1), {true, true, false}, false},
      {"emptied", "", {false, false, false}, false},
  };
  const auto dir = MakeTempDirectory();
  for (const auto& c : cases) {
    const std::string path = (dir / "f.tic").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.now;
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(HoldsPiece(fd, hashes, i), c.pieces[i]) << c.what << i;
    EXPECT_FALSE(HoldsPiece(fd, hashes, 3)) << c.what;
    EXPECT_EQ(HoldsContent(fd, hashes), c.whole) << c.what;
    close(fd);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
