// Another program that holds a file for writing, for the tests: it opens
// FILE for writing (mode "open") or maps it shared and writable and closes
// it again (mode "map", POSIX only), says "held" on standard output, and
// then, for each line "OFFSET TEXT" on standard input, writes TEXT at
// OFFSET (an OFFSET of "end" appends) and says "wrote". At the end of its
// input it lets go of the file. Mode "later" says "ready" first and opens
// the file as "open" does once a line comes, so that the open comes at a
// moment of the test's choosing, however long the program takes to start;
// where the open fails it says "refused".
//
//   file_holder open|map|later FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

int Fail(const char* what) {
  std::perror(what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: file_holder open|map|later FILE\n");
    return 2;
  }
  const std::string mode = argv[1];
  FILE* file = nullptr;
  unsigned char* map = nullptr;
  long long size = 0;
  if (mode == "open" || mode == "later") {
    std::string go;
    if (mode == "later") {
      std::cout << "ready" << std::endl;
      std::getline(std::cin, go);
    }
    file = std::fopen(argv[2], "r+b");
    if (file == nullptr) {
      std::cout << "refused" << std::endl;
      return Fail(argv[2]);
    }
  } else {
#ifdef _WIN32
    return Fail("map");
#else
    const int fd = open(argv[2], O_RDWR);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return Fail(argv[2]);
    size = st.st_size;
    void* at = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) return Fail("mmap");
    map = static_cast<unsigned char*>(at);
    close(fd);
#endif
  }
  std::cout << "held" << std::endl;
  std::string offset, text;
  while (std::cin >> offset && std::getline(std::cin >> std::ws, text)) {
    text += "\r\n";
    if (file != nullptr) {
      if (offset == "end" ? std::fseek(file, 0, SEEK_END) != 0
                          : std::fseek(file, std::atol(offset.c_str()), SEEK_SET) != 0)
        return Fail("fseek");
      if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0)
        return Fail("write");
    } else {
      const long long at = std::atoll(offset.c_str());
      if (offset == "end" || at + static_cast<long long>(text.size()) > size) return Fail("map");
      std::memcpy(map + at, text.data(), text.size());
    }
    std::cout << "wrote" << std::endl;
  }
  if (file != nullptr) std::fclose(file);
  return 0;
}
