#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/*
 * Hashes of a file's content, one per piece of PieceSize bytes, taken while
 * the file is read. They stand in for the bytes read once those are gone
 * (rebuilt over in their own block): whether a file still holds what was
 * read, in whole or in one piece, is told by hashing what it holds now.
 * PieceSize is the unit a file is copied in (CopyContent), so that an
 * overwrite can compare each piece right before it writes over it. A file
 * of one piece, every small file, holds its hash without any allocation.
 */
class ContentHashes {
 public:
  static constexpr size_t PieceSize = size_t{64} << 10;

  // Forgets everything hashed, for new content.
  void Clear();
  // Hashes the whole pieces of content[0, available) not hashed yet.
  // content is the content from its first byte, wherever it is now. False
  // when there is no memory for the hashes; nothing is thrown.
  bool Take(const uint8_t* content, uint64_t available);
  // Hashes the rest of content[0, length), the last piece however short:
  // the content is complete. False as Take.
  bool Finish(const uint8_t* content, uint64_t length);

  // The length of the content, once finished.
  uint64_t length() const { return length_; }
  size_t pieces() const { return static_cast<size_t>((length_ + PieceSize - 1) / PieceSize); }
  // How many bytes piece i of the content holds (PieceSize except the last).
  size_t PieceLength(size_t i) const;
  // Whether `bytes` are the content of piece i as it was read.
  bool PieceIs(size_t i, const uint8_t* bytes, size_t count) const;

  bool operator==(const ContentHashes& other) const;
  bool operator!=(const ContentHashes& other) const { return !(*this == other); }

 private:
  bool Add(uint64_t hash);
  uint64_t Piece(size_t i) const { return i == 0 ? first_ : rest_[i - 1]; }

  uint64_t hashed_ = 0;  // bytes in whole pieces hashed so far
  uint64_t length_ = 0;
  size_t count_ = 0;
  uint64_t first_ = 0;
  std::vector<uint64_t> rest_;
};

// A hash of `length` bytes, eight at a time in four lanes: the content is
// hashed at the speed memory delivers it.
uint64_t PieceHash(const uint8_t* data, size_t length);
