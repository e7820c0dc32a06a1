#include "file_io.h"

#include <gtest/gtest.h>

#include <string>

namespace {

uint64_t HashOf(const std::string& bytes, uint64_t hash = 0) {
  return ContentHash(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), hash);
}

// The hash that confirms a file's content is the same whatever pieces the
// file is read in, and tells apart contents that differ in one byte, in
// their order or in their length.
TEST(ContentHash, IsTheSameForAnyPiecesAndTellsContentsApart) {
  const std::string content = std::string(70000, 'a') + "\r\nb\xff" + std::string(3, '\0');
  const uint64_t whole = HashOf(content);
  for (const size_t cut : {size_t{0}, size_t{1}, size_t{65536}, content.size() - 1}) {
    EXPECT_EQ(HashOf(content.substr(cut), HashOf(content.substr(0, cut))), whole) << cut;
  }
  std::string one_byte = content;
  one_byte[12345] = 'b';
  const std::string others[] = {one_byte, content.substr(1), content + '\0', "ab", "ba", ""};
  for (const std::string& other : others) EXPECT_NE(HashOf(other), whole);
  EXPECT_NE(HashOf("ab"), HashOf("ba"));
}

}  // namespace
