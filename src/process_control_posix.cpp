#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "process_control.h"

void PrepareProcess() {
  // A closed standard descriptor would be handed out again by the next open,
  // and the report would then be written into a data file.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}
