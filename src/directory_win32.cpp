#include <windows.h>

#include "directory.h"

std::vector<std::string> ListTicEntries() {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA("*.tic", &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    // The pattern matches short 8.3 aliases as well: "notes.ticket" is
    // found through NOTES~1.TIC, and is no file of ours.
    if (HasTicExtension(found.cFileName)) names.push_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}
