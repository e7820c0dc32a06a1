#pragma once

#include <cstdio>
#include <string>

// Writes report text to out. The names in it are what the directory listing
// gave; where the platform shows names in an encoding other than the one
// the program works with inside, the text is converted on its way out.
void WriteReportText(std::FILE* out, const std::string& text);
