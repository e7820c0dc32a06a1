// The lower limit that a safe rewrite of the same files cannot beat: reads
// every *.tic file of the current directory whole and writes it back
// unchanged through a synced temporary file, a rename and a synced
// directory, with no line work. With --read-only it only reads each file
// whole into memory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "directory.h"

namespace {

bool ReadWhole(const char* name, char** data, size_t* size) {
  const int fd = open(name, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  *size = size_t(st.st_size);
  *data = static_cast<char*>(std::malloc(*size + 1));
  size_t got = 0;
  ssize_t n;
  while ((n = read(fd, *data + got, *size + 1 - got)) > 0) got += size_t(n);
  close(fd);
  return n == 0 && got == *size;
}

bool WriteDurably(const char* name, const char* data, size_t size) {
  const std::string temp = std::string(name) + ".limit.tmp";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, data, size) == ssize_t(size) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok && rename(temp.c_str(), name) == 0;
  const int dir = open(".", O_RDONLY | O_DIRECTORY);
  ok = fsync(dir) == 0 && ok;
  close(dir);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool read_only = argc > 1 && !std::strcmp(argv[1], "--read-only");
  for (const std::string& name : ListTicEntries()) {
    char* data = nullptr;
    size_t size = 0;
    if (!ReadWhole(name.c_str(), &data, &size) ||
        (!read_only && !WriteDurably(name.c_str(), data, size)))
      std::printf("%s: failed\n", name.c_str());
    std::free(data);
  }
  return 0;
}
