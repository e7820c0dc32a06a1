#include <cstdio>

#include "directory.h"
#include "file_buffer.h"
#include "process.h"

namespace {

void Report(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int main() {
  PrepareProcess();
  FileBuffer buffer;
  for (const std::string& name : ListTicEntries()) {
    Report(name.c_str());
    if (!buffer.Load(name.c_str())) {
      Report("! failed to read file");
      continue;
    }
    if (!buffer.FixLines()) continue;
    Report("fixed");
    if (!buffer.Save(name.c_str())) Report("! failed to write file");
  }
  return 0;
}
