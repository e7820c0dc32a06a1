#include "temp_name.h"

#include <cstdio>

namespace {

constexpr size_t kMaxStem = 200;

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string TemporaryStem(const std::string& name) {
  size_t stem = name.size();
  if (stem > kMaxStem) {
    stem = kMaxStem;
    while (stem > 0 && IsContinuationByte(name[stem])) --stem;
  }
  return name.substr(0, stem);
}

std::string TemporaryName(const std::string& name, unsigned long process, unsigned attempt,
                          bool complete) {
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%lu-%u%s.tmp", process, attempt,
                complete ? ".repaired" : "");
  return TemporaryStem(name) + suffix;
}

bool RepairedCopyStem(const std::string& entry, std::string* stem) {
  static const char kEnd[] = ".repaired.tmp";
  const size_t end_size = sizeof kEnd - 1;
  if (entry.size() <= end_size || entry.compare(entry.size() - end_size, end_size, kEnd) != 0)
    return false;
  // Before the ending: ".PID-N", both numbers of decimal digits.
  size_t i = entry.size() - end_size;
  const auto digits = [&](size_t* at) {
    const size_t last = *at;
    while (*at > 0 && entry[*at - 1] >= '0' && entry[*at - 1] <= '9') --*at;
    return *at < last;
  };
  if (!digits(&i) || i == 0 || entry[i - 1] != '-') return false;
  --i;
  if (!digits(&i) || i == 0 || entry[i - 1] != '.') return false;
  *stem = entry.substr(0, i - 1);
  return !stem->empty();
}
