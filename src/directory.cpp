#include "directory.h"

#include <algorithm>

#include "temp_name.h"

bool HasTicExtension(const std::string& name) {
  static const char kExtension[] = ".tic";
  const size_t n = sizeof kExtension - 1;
  if (name.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = name[name.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExtension[i]) return false;
  }
  return true;
}

void MarkRepairedCopies(std::vector<std::string> stems, std::vector<DirectoryEntry>* entries) {
  if (stems.empty()) return;
  std::sort(stems.begin(), stems.end());
  for (DirectoryEntry& entry : *entries) {
    entry.has_repaired_copy = false;
    for (const std::string& stem : RepairedCopyStems(entry.name))
      if (std::binary_search(stems.begin(), stems.end(), stem)) entry.has_repaired_copy = true;
  }
}

bool HasCopyAmong(std::vector<std::string> stems, const std::string& name) {
  std::vector<DirectoryEntry> one(1);
  one[0].name = name;
  MarkRepairedCopies(std::move(stems), &one);
  return one[0].has_repaired_copy;
}

std::vector<std::string> UnclaimedStems(std::vector<std::string> stems,
                                        const std::vector<DirectoryEntry>& entries) {
  std::sort(stems.begin(), stems.end());
  stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
  for (const DirectoryEntry& entry : entries) {
    if (!entry.has_repaired_copy) continue;
    for (const std::string& stem : RepairedCopyStems(entry.name)) {
      const auto at = std::lower_bound(stems.begin(), stems.end(), stem);
      if (at != stems.end() && *at == stem) stems.erase(at);
    }
  }
  return stems;
}

bool ClaimsStem(const std::vector<std::string>& sorted_stems, const std::string& name) {
  for (const std::string& stem : RepairedCopyStems(name))
    if (std::binary_search(sorted_stems.begin(), sorted_stems.end(), stem)) return true;
  return false;
}

bool OwnRepairedCopies(const Directory& directory, const std::string& name,
                       std::vector<std::string>* copies) {
  copies->clear();
  const std::vector<std::string> stems = RepairedCopyStems(name);
  const std::vector<std::string> own(1, stems.front());
  bool shared = false;
  const bool whole = VisitNames(directory, [&](const std::string& entry) {
    std::string stem;
    if (RepairedCopyStem(entry, &stem)) {
      if (stem == own.front()) {
        copies->push_back(entry);
      } else if (std::find(stems.begin(), stems.end(), stem) != stems.end()) {
        shared = true;
      }
    } else if (entry != name && entry.size() > own.front().size() && ClaimsStem(own, entry)) {
      shared = true;
    }
  });
  return whole && !shared;
}
