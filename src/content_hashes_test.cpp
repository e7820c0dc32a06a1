#include "content_hashes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr size_t kPiece = ContentHashes::PieceSize;

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string Content(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 13 + i / 509) & 0xFF);
  return s;
}

ContentHashes HashedWhole(const std::string& content) {
  ContentHashes hashes;
  EXPECT_TRUE(hashes.Finish(Bytes(content), content.size()));
  return hashes;
}

// The hashes are the same whatever reads the content arrives in, before,
// at and after the border of a piece.
TEST(ContentHashes, AreTheSameForAnyReads) {
  const std::string content = Content(3 * kPiece + 100);
  const ContentHashes whole = HashedWhole(content);
  const std::vector<size_t> cuts[] = {
      {1},
      {kPiece - 1},
      {kPiece},
      {kPiece + 1},
      {100, kPiece * 2, kPiece * 2 + 1},
      {content.size()},
  };
  for (const auto& cut : cuts) {
    ContentHashes hashes;
    for (const size_t available : cut) ASSERT_TRUE(hashes.Take(Bytes(content), available));
    ASSERT_TRUE(hashes.Finish(Bytes(content), content.size()));
    EXPECT_TRUE(hashes == whole) << cut.front();
  }
}

TEST(ContentHashes, CountPiecesUpToTheEnd) {
  const struct {
    size_t length;
    size_t pieces;
    size_t last;
  } cases[] = {
      {0, 0, 0},           {1, 1, 1},          {kPiece - 1, 1, kPiece - 1},
      {kPiece, 1, kPiece}, {kPiece + 1, 2, 1}, {5 * kPiece + 7, 6, 7},
  };
  for (const auto& c : cases) {
    const ContentHashes hashes = HashedWhole(Content(c.length));
    EXPECT_EQ(hashes.length(), c.length);
    EXPECT_EQ(hashes.pieces(), c.pieces) << c.length;
    if (c.pieces > 0) {
      EXPECT_EQ(hashes.PieceLength(c.pieces - 1), c.last) << c.length;
    }
    EXPECT_EQ(hashes.PieceLength(c.pieces), 0u) << c.length;
  }
}

// A change anywhere shows in the piece it falls in and in no other, so that
// an overwrite can tell which piece another program wrote.
TEST(ContentHashes, TellWhichPieceChanged) {
  const std::string content = Content(3 * kPiece + 100);
  const ContentHashes read = HashedWhole(content);
  for (const size_t at :
       {size_t{0}, size_t{31}, kPiece - 1, kPiece, 2 * kPiece + 77, content.size() - 1}) {
    std::string now = content;
    now[at] = static_cast<char>(now[at] ^ 0x01);
    for (size_t i = 0; i < read.pieces(); ++i) {
      const std::string piece = now.substr(i * kPiece, read.PieceLength(i));
      EXPECT_EQ(read.PieceIs(i, Bytes(piece), piece.size()), i != at / kPiece) << at << " " << i;
    }
    EXPECT_TRUE(HashedWhole(now) != read) << at;
  }
  // A piece of another length, or past the end, is never the one read.
  EXPECT_FALSE(read.PieceIs(3, Bytes(content) + 3 * kPiece, 99));
  EXPECT_FALSE(read.PieceIs(4, Bytes(content), 0));
}

// Every byte of a short piece counts, in every lane of the hash and in the
// bytes after the last whole word, and so do its order and its length.
TEST(PieceHash, EveryByteAndTheOrderCount) {
  const std::string base = Content(101);
  const uint64_t hash = PieceHash(Bytes(base), base.size());
  for (size_t at = 0; at < base.size(); ++at) {
    std::string other = base;
    other[at] = static_cast<char>(other[at] ^ 0x80);
    EXPECT_NE(PieceHash(Bytes(other), other.size()), hash) << at;
  }
  const std::string others[] = {base.substr(1), base + '\0', base.substr(0, 100)};
  for (const std::string& other : others) EXPECT_NE(PieceHash(Bytes(other), other.size()), hash);
  EXPECT_NE(PieceHash(Bytes("ab"), 2), PieceHash(Bytes("ba"), 2));
  EXPECT_NE(PieceHash(Bytes(std::string(2, '\0')), 2), PieceHash(Bytes(std::string(1, '\0')), 1));
}

}  // namespace
