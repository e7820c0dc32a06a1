// Checks the line repair against a plain, byte-by-byte model of the line
// rules, and against what must hold for every repaired content.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file_buffer.h"

namespace {

constexpr size_t kMax = FileBuffer::MaxLineLength;

bool CrLfAt(const std::string& s, size_t i) {
  return i + 1 < s.size() && s[i] == '\r' && s[i + 1] == '\n';
}

// Counts up to kMax bytes of a line, stopping early at a CR LF; skips what is
// left of a longer line up to its CR LF.
std::string Model(const std::string& in, bool* cut) {
  std::string out;
  *cut = false;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t n = 0;
    while (n < kMax && pos + n < in.size() && !CrLfAt(in, pos + n)) ++n;
    if (n > 0) out += in.substr(pos, n) + "\r\n";
    pos += n;
    if (pos < in.size() && !CrLfAt(in, pos)) {
      *cut = true;
      while (pos < in.size() && !CrLfAt(in, pos)) ++pos;
    }
    if (pos < in.size()) pos += 2;
  }
  return out;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string Repair(FileBuffer& buffer, bool* cut) {
  *cut = buffer.FixLines();
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string in(reinterpret_cast<const char*>(bytes), size);
  FileBuffer buffer;
  buffer.data = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  std::memcpy(buffer.data, bytes, size);
  buffer.length = static_cast<uint32_t>(size);

  bool cut = false;
  const std::string out = Repair(buffer, &cut);
  bool model_cut = false;
  Check(out == Model(in, &model_cut));
  Check(cut == model_cut);
  Check(out.size() <= size + 2);

  // The rebuild within the block, used when memory is short, gives the same.
  std::string in_place = in + "  ";
  bool in_place_cut = false;
  auto* block = reinterpret_cast<uint8_t*>(&in_place[0]);
  const uint32_t n =
      FileBuffer::RebuildLines(block, static_cast<uint32_t>(size), block, &in_place_cut);
  Check(in_place.substr(0, n) == out);
  Check(in_place_cut == cut);

  size_t line_start = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!CrLfAt(out, i)) continue;
    Check(i > line_start);
    Check(i - line_start <= kMax);
    line_start = i + 2;
    ++i;
  }
  Check(line_start == out.size());

  bool cut_again = true;
  Check(Repair(buffer, &cut_again) == out);
  Check(!cut_again);
  return 0;
}
