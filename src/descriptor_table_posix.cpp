#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "descriptor_table.h"

void SizeDescriptorTable(size_t count) {
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      count > files.rlim_cur)
    count = static_cast<size_t>(files.rlim_cur);
  // The table of a new process holds 64; it grows to hold the highest
  // descriptor open, and stays so once that is closed again. The lowest
  // free descriptor from the highest one on, so that none open is touched.
  if (count <= 64) return;
  const int highest = fcntl(0, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
  if (highest >= 0) close(highest);
}
