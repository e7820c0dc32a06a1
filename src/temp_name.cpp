#include "temp_name.h"

#include <cstdio>

namespace {

constexpr size_t kMaxStem = 200;

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string TemporaryName(const std::string& name, unsigned long process, unsigned attempt,
                          bool complete) {
  size_t stem = name.size();
  if (stem > kMaxStem) {
    stem = kMaxStem;
    while (stem > 0 && IsContinuationByte(name[stem])) --stem;
  }
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%lu-%u%s.tmp", process, attempt,
                complete ? ".repaired" : "");
  return name.substr(0, stem) + suffix;
}
