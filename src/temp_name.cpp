#include "temp_name.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr size_t kMaxStem = 200;
// Room for the cut name before "~" and the hash; the cut steps back over at
// most the three continuation bytes a UTF-8 character can have.
constexpr size_t kHashedCut = kMaxStem - 13;

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// FNV-1a: stable from one version, build and platform to the next, which a
// name left on disk needs.
uint64_t NameHash(const std::string& name) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

// What versions before the hash gave every name longer than kMaxStem.
std::string PlainCut(const std::string& name) {
  size_t stem = kMaxStem;
  while (stem > 0 && IsContinuationByte(name[stem])) --stem;
  return name.substr(0, stem);
}

}  // namespace

std::string TemporaryStem(const std::string& name) {
  if (name.size() <= kMaxStem) return name;
  size_t cut = kHashedCut;
  // Bytes that are no UTF-8 at all are cut where they stand.
  for (size_t back = 0; back < 3 && IsContinuationByte(name[cut]); ++back) --cut;
  if (IsContinuationByte(name[cut])) cut = kHashedCut;
  char hash[18];
  std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(NameHash(name)));
  return name.substr(0, cut) + hash;
}

std::vector<std::string> RepairedCopyStems(const std::string& name) {
  std::vector<std::string> stems{TemporaryStem(name)};
  if (name.size() > kMaxStem) stems.push_back(PlainCut(name));
  return stems;
}

std::string TemporaryName(const std::string& name, unsigned long process, unsigned attempt,
                          bool repaired_copy) {
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%lu-%u%s.tmp", process, attempt,
                repaired_copy ? ".repaired" : "");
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
