#include "directory.h"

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
