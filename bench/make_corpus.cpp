// Writes a benchmark corpus of .tic files into a directory.
//   make_corpus SHAPE DIR [--files N] [--size BYTES] [--seed N]
// Shapes: many-small (20,000 files of 1-8 KiB, lines of 20-300 bytes, about
// a tenth over 254), clean (the same, no line over 254), large (4 files of
// 256 MiB, lines of 50-600 bytes), huge-line (one 512 MiB file, one line
// without CR LF). --files and --size make a shape smaller or larger.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corpus.h"

namespace {

bool WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

int Usage() {
  std::fprintf(stderr,
               "usage: make_corpus many-small|clean|large|huge-line DIR "
               "[--files N] [--size BYTES] [--seed N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string shape = argv[1];
  const std::string dir = argv[2];
  long files = -1;
  long long size = -1;
  uint64_t seed = 1;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--files")) files = std::atol(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--size")) size = std::atoll(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seed")) seed = std::strtoull(argv[i + 1], nullptr, 10);
    else return Usage();
  }
  const bool small = shape == "many-small" || shape == "clean";
  if (!small && shape != "large" && shape != "huge-line") return Usage();
  if (files < 0) files = small ? 20000 : shape == "large" ? 4 : 1;

  CorpusGenerator gen(seed);
  for (long i = 0; i < files; ++i) {
    std::string bytes;
    if (small) {
      const size_t target = size > 0 ? size_t(size) : gen.Between(1024, 8192);
      while (bytes.size() < target) {
        const bool long_line = shape == "many-small" && gen.Next() % 10 == 0;
        gen.AppendBytes(&bytes, long_line ? gen.Between(255, 300) : gen.Between(20, 254));
        bytes.append("\r\n");
      }
    } else if (shape == "large") {
      gen.AppendLines(&bytes, size > 0 ? size_t(size) : size_t{256} << 20, 50, 600);
    } else {
      gen.AppendBytes(&bytes, size > 0 ? size_t(size) : size_t{512} << 20);
    }
    char name[64];
    std::snprintf(name, sizeof name, "/%s-%05ld.tic", shape.c_str(), i);
    if (!WriteFile(dir + name, bytes)) {
      std::perror((dir + name).c_str());
      return 1;
    }
  }
  return 0;
}
