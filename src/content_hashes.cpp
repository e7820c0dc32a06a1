#include "content_hashes.h"

#include <cstring>

namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ull;

uint64_t RotateLeft(uint64_t x, unsigned r) { return (x << r) | (x >> (64 - r)); }

uint64_t Word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// One multiply per word, and eight words side by side, so that the
// multiplies never wait on each other. Each step is one to one in the lane
// and in the word: a change in any one word always changes the result.
uint64_t Round(uint64_t lane, uint64_t word) { return RotateLeft((lane ^ word) * kPrime1, 29); }

// Every bit of the result depends on every bit of the input.
uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

}  // namespace

uint64_t PieceHash(const uint8_t* data, size_t length) {
  constexpr size_t kLanes = 8;
  const uint8_t* p = data;
  const uint8_t* const end = data + length;
  uint64_t lanes[kLanes];
  for (size_t i = 0; i < kLanes; ++i) lanes[i] = kPrime3 * (i + 1);
  while (static_cast<size_t>(end - p) >= 8 * kLanes) {
#pragma GCC unroll 8
    for (size_t i = 0; i < kLanes; ++i) lanes[i] = Round(lanes[i], Word(p + 8 * i));
    p += 8 * kLanes;
  }
  uint64_t h = static_cast<uint64_t>(length) * kPrime2;
  for (size_t i = 0; i < kLanes; ++i) h = (h ^ Mix(lanes[i])) * kPrime1;
  for (; end - p >= 8; p += 8) h = Round(h, Word(p)) + kPrime3;
  for (; p < end; ++p) h = Round(h, *p) + kPrime2;
  return Mix(h);
}

void ContentHashes::Clear() {
  hashed_ = 0;
  length_ = 0;
  count_ = 0;
  first_ = 0;
  rest_.clear();
}

bool ContentHashes::Add(uint64_t hash) {
  if (count_ == 0) {
    first_ = hash;
  } else {
    try {
      rest_.push_back(hash);
    } catch (...) {
      return false;
    }
  }
  ++count_;
  return true;
}

bool ContentHashes::Take(const uint8_t* content, uint64_t available) {
  while (available - hashed_ >= PieceSize) {
    if (!Add(PieceHash(content + hashed_, PieceSize))) return false;
    hashed_ += PieceSize;
  }
  return true;
}

bool ContentHashes::Finish(const uint8_t* content, uint64_t length) {
  if (!Take(content, length)) return false;
  if (length > hashed_ && !Add(PieceHash(content + hashed_, static_cast<size_t>(length - hashed_))))
    return false;
  hashed_ = length;
  length_ = length;
  return true;
}

size_t ContentHashes::PieceLength(size_t i) const {
  const uint64_t start = uint64_t{i} * PieceSize;
  if (start >= length_) return 0;
  return static_cast<size_t>(length_ - start < PieceSize ? length_ - start : PieceSize);
}

bool ContentHashes::PieceIs(size_t i, const uint8_t* bytes, size_t count) const {
  return i < count_ && count == PieceLength(i) && PieceHash(bytes, count) == Piece(i);
}

bool ContentHashes::operator==(const ContentHashes& other) const {
  return length_ == other.length_ && count_ == other.count_ && first_ == other.first_ &&
         rest_ == other.rest_;
}
