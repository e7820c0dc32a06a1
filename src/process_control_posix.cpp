#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "process_control.h"
#include "read_lease_posix.h"

void PrepareProcess() {
  // A closed standard descriptor would be handed out again by the next open,
  // and the report would then be written into a data file. It is opened for
  // reading only, so that a write there fails as it would have (EBADF) and
  // the report says on standard error that it could not be written.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      const int null = open("/dev/null", O_RDONLY);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  KeepLeaseBreaksForTheirThread();
  // Groups are as large as the descriptors allow; the soft limit is only a
  // default, and a program that never uses select() may raise it to the
  // hard one.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // Helper threads only wait for the disk. With the default stack of 8 MiB
  // each, a pool of them takes hundreds of MiB of address space, which a
  // limit on it (ulimit -v) then no longer leaves to a large file.
  pthread_attr_t helpers;
  if (pthread_attr_init(&helpers) == 0) {
    pthread_attr_setstacksize(&helpers, 64 << 10);
    pthread_setattr_default_np(&helpers);
    pthread_attr_destroy(&helpers);
  }
}
