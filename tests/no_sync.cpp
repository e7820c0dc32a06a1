// Preloaded into a dynamically linked ticfix, this turns every flush to
// disk into a no-op that succeeds: the control of the power-cut suite,
// which must then find files reported fixed that a power cut takes back.
#include <fcntl.h>
#include <unistd.h>

extern "C" {
int fsync(int /*fd*/) { return 0; }
int fdatasync(int /*fd*/) { return 0; }
int syncfs(int /*fd*/) { return 0; }
void sync() {}
int sync_file_range(int /*fd*/, off64_t /*offset*/, off64_t /*length*/, unsigned int /*flags*/) {
  return 0;
}
}
