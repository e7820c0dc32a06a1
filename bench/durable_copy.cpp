// The limits that a rewrite of the same files is measured against: reads
// every *.tic file of the current directory and writes it back unchanged,
// with no line work, in one of these ways:
//   (default)     whole into memory, then through a synced temporary file,
//                 a rename and a synced directory, one file at a time;
//   --streaming   the same, copied in pieces of 1 MiB instead of whole;
//   --no-sync     whole, through a temporary file and a rename, nothing
//                 synced; each replaced file is kept open and closed (which
//                 is when the system frees its content) on a thread of its
//                 own, 64 at a time, off the renames: the rewrite
//                 without durability, one file after another;
//   --read-only   only read whole into memory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "directory.h"

namespace {

enum class Mode { kDurable, kStreaming, kNoSync, kReadOnly };

bool ReadWhole(int fd, std::vector<char>* data) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  data->resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  ssize_t n;
  while ((n = read(fd, data->data() + got, data->size() - got)) > 0) got += size_t(n);
  data->resize(got);
  return n == 0 && got == static_cast<size_t>(st.st_size);
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// Closes the files replaced so far on a thread of its own, once the
// closing of the batch before has ended.
class Closer {
 public:
  static constexpr size_t Batch = 64;
  ~Closer() {
    Hand();
    if (thread_.joinable()) thread_.join();
  }
  void Add(int fd) {
    batch_.push_back(fd);
    if (batch_.size() >= Batch) Hand();
  }

 private:
  void Hand() {
    if (batch_.empty()) return;
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([fds = std::move(batch_)] {
      for (const int fd : fds) close(fd);
    });
    batch_.clear();
  }
  std::vector<int> batch_;
  std::thread thread_;
};

bool Rewrite(const std::string& name, Mode mode, Closer* closer) {
  const int in = open(name.c_str(), O_RDONLY);
  if (in < 0) return false;
  std::vector<char> data;
  if (mode != Mode::kStreaming) {
    const bool read = ReadWhole(in, &data);
    if (mode != Mode::kNoSync || !read) close(in);
    if (!read) return false;
    if (mode == Mode::kReadOnly) return true;
  }
  const std::string temp = name + ".limit.tmp";
  const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (out < 0) {
    if (mode == Mode::kNoSync) close(in);
    return false;
  }
  bool ok = true;
  if (mode == Mode::kStreaming) {
    std::vector<char> chunk(size_t{1} << 20);
    ssize_t n;
    while (ok && (n = read(in, chunk.data(), chunk.size())) > 0)
      ok = WriteAll(out, chunk.data(), size_t(n));
    close(in);
  } else {
    ok = WriteAll(out, data.data(), data.size());
  }
  if (mode != Mode::kNoSync) ok = ok && fsync(out) == 0;
  ok = close(out) == 0 && ok && rename(temp.c_str(), name.c_str()) == 0;
  if (mode == Mode::kNoSync) closer->Add(in);
  if (mode != Mode::kNoSync) {
    const int dir = open(".", O_RDONLY | O_DIRECTORY);
    ok = fsync(dir) == 0 && ok;
    close(dir);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Mode mode = Mode::kDurable;
  if (argc > 1 && !std::strcmp(argv[1], "--read-only")) mode = Mode::kReadOnly;
  if (argc > 1 && !std::strcmp(argv[1], "--no-sync")) mode = Mode::kNoSync;
  if (argc > 1 && !std::strcmp(argv[1], "--streaming")) mode = Mode::kStreaming;
  Closer closer;
  for (const DirectoryEntry& entry : ListTicEntries())
    if (!Rewrite(entry.name, mode, &closer)) std::printf("%s: failed\n", entry.name.c_str());
  return 0;
}
