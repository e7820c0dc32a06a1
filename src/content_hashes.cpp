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

uint64_t Round(uint64_t lane, uint64_t word) {
  return RotateLeft(lane + word * kPrime2, 31) * kPrime1;
}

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
  const uint8_t* p = data;
  const uint8_t* const end = data + length;
  uint64_t lanes[4] = {kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1};
  while (end - p >= 32) {
    for (size_t i = 0; i < 4; ++i) lanes[i] = Round(lanes[i], Word(p + 8 * i));
    p += 32;
  }
  uint64_t h = RotateLeft(lanes[0], 1) + RotateLeft(lanes[1], 7) + RotateLeft(lanes[2], 12) +
               RotateLeft(lanes[3], 18);
  h = (h ^ static_cast<uint64_t>(length)) * kPrime1;
  while (end - p >= 8) {
    h = RotateLeft(h ^ Round(0, Word(p)), 27) * kPrime1 + kPrime3;
    p += 8;
  }
  while (p < end) {
    h = RotateLeft(h ^ (*p * kPrime3), 11) * kPrime1;
    ++p;
  }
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
