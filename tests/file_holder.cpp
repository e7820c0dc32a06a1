// Another program that holds a file for writing, for the tests: it opens
// FILE for writing (mode "open") or maps it shared and writable and closes
// it again (mode "map", POSIX only), says "held" on standard output, and
// then, for each line "OFFSET TEXT" on standard input, writes TEXT at
// OFFSET (an OFFSET of "end" appends) and says "wrote". At the end of its
// input it lets go of the file. Mode "later" says "ready" first and opens
// the file as "open" does once a line comes, so that the open comes at a
// moment of the test's choosing, however long the program takes to start;
// where the open fails it says "refused". Modes "flock" and "readlock"
// (POSIX) open FILE for reading only and hold it under flock(LOCK_EX) or a
// POSIX read lock over the whole file, mode "lock" (Windows) under a shared
// lock over the whole file; each says "held" and lets go at the end of its
// input.
//
//   file_holder open|map|later|flock|readlock|lock FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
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
    std::fprintf(stderr, "usage: file_holder open|map|later|flock|readlock|lock FILE\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "flock" || mode == "readlock" || mode == "lock") {
#ifdef _WIN32
    HANDLE held =
        CreateFileA(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    OVERLAPPED whole = {};
    if (mode != "lock" || held == INVALID_HANDLE_VALUE ||
        !LockFileEx(held, LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
      return Fail(argv[2]);
#else
    const int fd = open(argv[2], O_RDONLY);
    struct flock whole = {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    if (fd < 0 || mode == "lock" ||
        (mode == "flock" ? flock(fd, LOCK_EX) : fcntl(fd, F_SETLK, &whole)) != 0)
      return Fail(argv[2]);
#endif
    std::cout << "held" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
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
