#pragma once

#include <string>
#include <vector>

// The names of the entries of the current working directory whose names end
// in ".tic" in any letter case, of any type, in the order the directory gives
// them. The listing is read whole before any file is touched, so a file that
// is rewritten can never turn up in it a second time. An unreadable directory
// gives what was read before the error, or nothing.
std::vector<std::string> ListTicEntries();

// Whether name ends in ".tic", in any letter case of the ASCII letters.
bool HasTicExtension(const std::string& name);
