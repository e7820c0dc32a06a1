#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "page_cache.h"

void PrefetchFile(const DirectoryEntry& entry) {
  if (entry.type == EntryType::kOther || entry.type == EntryType::kLink) return;
  const char* name = entry.name.c_str();
  struct stat st;
  if (entry.type == EntryType::kUnknown && (lstat(name, &st) != 0 || !S_ISREG(st.st_mode))) return;
  const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
  close(fd);
}

// ru_inblock counts, in units of 512 bytes, what the threads of the process
// had read from the disk.
uint64_t BytesReadFromDisk() {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_inblock) * 512;
}
