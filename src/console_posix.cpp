#include "console.h"

// Names are bytes on POSIX systems and are written exactly as listed.
void WriteReportText(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
}
