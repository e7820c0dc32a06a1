#include <fcntl.h>
#include <pthread.h>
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

// The working directory is inherited as it is.
bool WorkingDirectoryIsWhereStarted() { return true; }

std::shared_ptr<void> HoldStopSignals() {
  sigset_t stop;
  sigfillset(&stop);
  for (int s : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
    sigdelset(&stop, s);
  auto saved = std::make_shared<sigset_t>();
  pthread_sigmask(SIG_BLOCK, &stop, saved.get());
  return std::shared_ptr<void>(
      saved.get(), [saved](void*) { pthread_sigmask(SIG_SETMASK, saved.get(), nullptr); });
}

std::thread StartHelperThread(std::function<void()> body) {
  // A new thread starts with the mask of the one that creates it.
  const std::shared_ptr<void> held = HoldStopSignals();
  return std::thread(std::move(body));
}
