#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Seeded, repeatable content for the benchmarks: CR LF lines of random bytes
// (printable ASCII and bytes above 127, never CR or LF inside a line).
class CorpusGenerator {
 public:
  explicit CorpusGenerator(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}

  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t Between(size_t low, size_t high) { return low + Next() % (high - low + 1); }

  void AppendBytes(std::string* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const uint64_t r = Next();
      // One byte in eight above 127, the rest printable ASCII.
      out->push_back(static_cast<char>((r & 7) == 0 ? 128 + (r >> 8) % 128 : 32 + (r >> 8) % 95));
    }
  }

  // Lines of low to high bytes until out holds at least `size` bytes.
  void AppendLines(std::string* out, size_t size, size_t low, size_t high) {
    while (out->size() < size) {
      AppendBytes(out, Between(low, high));
      out->append("\r\n");
    }
  }

 private:
  uint64_t state_;
};
