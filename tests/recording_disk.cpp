// A disk that remembers what reached it: a FUSE file system with one file,
// `disk`, backed by an image file, that appends every write and every flush
// the kernel sends it to a log, in the order they arrive. A loop device on
// `disk` (buffered, so that a block-layer flush becomes an fsync here) gives
// a file system whose every step towards the platter can be replayed, so
// that the power-cut suite can rebuild the disk as it stood at any moment.
//
//   recording_disk IMAGE LOG MOUNTPOINT [FUSE options]
//
// The log is a sequence of records, each a header of 24 bytes
// (little-endian: kind in the first byte, 7 bytes of zero, offset and
// length as 64-bit numbers) and, for a write, its bytes:
//   'W'  write of length bytes at offset (the bytes follow)
//   'F'  flush: every write before it is on the disk
//   'Z'  the range reads as zeros from here on (discard, write-zeroes)
// `count`, the second file, reads as the number of records logged so far,
// so that a reader of the tool's report can tell which records came before
// each line.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int image = -1;
int log_file = -1;
off_t image_size = 0;
uint64_t records = 0;
constexpr const char* DiskPath = "/disk";
constexpr const char* CountPath = "/count";
// The count's text: a fixed width, so that its size never changes.
constexpr int CountWidth = 20;

bool WriteAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t done = write(fd, bytes, length);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    length -= static_cast<size_t>(done);
  }
  return true;
}

// A record that cannot be logged would make every state rebuilt from the
// log a lie: the disk then fails the request, and the run shows it.
bool Log(char kind, uint64_t offset, uint64_t length, const char* bytes) {
  unsigned char header[24] = {};
  header[0] = static_cast<unsigned char>(kind);
  for (int i = 0; i < 8; ++i) {
    header[8 + i] = static_cast<unsigned char>(offset >> (8 * i));
    header[16 + i] = static_cast<unsigned char>(length >> (8 * i));
  }
  if (!WriteAll(log_file, reinterpret_cast<const char*>(header), sizeof header)) return false;
  if (bytes != nullptr && !WriteAll(log_file, bytes, length)) return false;
  ++records;
  return true;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* /*file*/) {
  *st = {};
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (strcmp(path, DiskPath) == 0) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = image_size;
  } else if (strcmp(path, CountPath) == 0) {
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = CountWidth;
  } else {
    return -ENOENT;
  }
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/,
            fuse_file_info* /*file*/, fuse_readdir_flags /*flags*/) {
  if (strcmp(path, "/") != 0) return -ENOENT;
  for (const char* name : {".", "..", DiskPath + 1, CountPath + 1}) {
    fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int Open(const char* path, fuse_file_info* file) {
  if (strcmp(path, CountPath) == 0) {
    if ((file->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    // Read anew at every read, never from a cache.
    file->direct_io = 1;
    return 0;
  }
  return strcmp(path, DiskPath) == 0 ? 0 : -ENOENT;
}

int Read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* /*file*/) {
  if (strcmp(path, CountPath) == 0) {
    char text[CountWidth + 1];
    snprintf(text, sizeof text, "%*llu\n", CountWidth - 1,
             static_cast<unsigned long long>(records));
    if (offset >= CountWidth) return 0;
    const size_t length = std::min(size, static_cast<size_t>(CountWidth - offset));
    memcpy(buffer, text + offset, length);
    return static_cast<int>(length);
  }
  const ssize_t done = pread(image, buffer, size, offset);
  return done < 0 ? -errno : static_cast<int>(done);
}

int Write(const char* path, const char* bytes, size_t size, off_t offset,
          fuse_file_info* /*file*/) {
  if (strcmp(path, DiskPath) != 0) return -EACCES;
  if (offset < 0 || offset + static_cast<off_t>(size) > image_size) return -ENOSPC;
  if (!Log('W', static_cast<uint64_t>(offset), size, bytes)) return -EIO;
  const ssize_t done = pwrite(image, bytes, size, offset);
  if (done != static_cast<ssize_t>(size)) return -EIO;
  return static_cast<int>(size);
}

int Fsync(const char* path, int /*datasync*/, fuse_file_info* /*file*/) {
  if (strcmp(path, DiskPath) != 0) return 0;
  return Log('F', 0, 0, nullptr) ? 0 : -EIO;
}

int Fallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* /*file*/) {
  if (strcmp(path, DiskPath) != 0) return -EACCES;
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0) {
    // An allocation changes no byte that can be read.
    return offset + length <= image_size ? 0 : -ENOSPC;
  }
  if (!Log('Z', static_cast<uint64_t>(offset), static_cast<uint64_t>(length), nullptr)) return -EIO;
  return fallocate(image, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) == 0 ? 0
                                                                                           : -errno;
}

int Truncate(const char* /*path*/, off_t /*size*/, fuse_file_info* /*file*/) { return -EPERM; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s IMAGE LOG MOUNTPOINT [FUSE options]\n", argv[0]);
    return 2;
  }
  image = open(argv[1], O_RDWR | O_CLOEXEC);
  log_file = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (image < 0 || log_file < 0) {
    perror("recording_disk");
    return 1;
  }
  image_size = lseek(image, 0, SEEK_END);

  fuse_operations operations = {};
  operations.getattr = GetAttr;
  operations.readdir = ReadDir;
  operations.open = Open;
  operations.read = Read;
  operations.write = Write;
  operations.fsync = Fsync;
  operations.fallocate = Fallocate;
  operations.truncate = Truncate;

  // In the foreground and on one thread, so that the log's order is the
  // order in which the requests were served.
  std::string program = argv[0];
  std::string foreground = "-f";
  std::string single = "-s";
  std::string mountpoint = argv[3];
  char* args[64] = {program.data(), foreground.data(), single.data(), mountpoint.data()};
  int count = 4;
  for (int i = 4; i < argc && count < 63; ++i) args[count++] = argv[i];
  return fuse_main(count, args, &operations, nullptr);
}
