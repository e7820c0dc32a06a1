#include "read_lease_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

namespace {

// The stop requests leave this one signal to the leases. Without a signal
// of its own the notice would be SIGIO, which names no descriptor and whose
// default ends the process.
int BreakSignal() { return SIGRTMAX; }

sigset_t BreakSignalOnly() {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, BreakSignal());
  return only;
}

// A writer whose open breaks a lease waits in that open until the lease is
// given up, or for the system's lease-break-time (45 s by default): the
// lease is given up as soon as the notice comes, and its file is refused
// at its commit. A descriptor closed and opened again since the notice may
// hold a new lease, which is kept.
void GiveUp(const siginfo_t& info) {
  if (info.si_code != POLL_MSG || fcntl(info.si_fd, F_GETLEASE) == F_RDLCK) return;
  fcntl(info.si_fd, F_SETLEASE, F_UNLCK);
}

// Where the notice reaches another thread all the same (a process that did
// not keep it from its threads), that thread gives the lease up.
void GiveUpThere(int, siginfo_t* info, void*) {
  const int error = errno;
  GiveUp(*info);
  errno = error;
}

// The notices are taken by a thread of their own, which never waits for
// anything else: a thread that flushes a file cannot take a signal until
// the disk is done.
bool CatchBreaks() {
  struct sigaction action = {};
  action.sa_sigaction = GiveUpThere;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  if (sigaction(BreakSignal(), &action, nullptr) != 0) return false;
  try {
    std::thread([] {
      const sigset_t only = BreakSignalOnly();
      pthread_sigmask(SIG_BLOCK, &only, nullptr);
      for (;;) {
        siginfo_t info;
        if (sigwaitinfo(&only, &info) == BreakSignal()) GiveUp(info);
      }
    }).detach();
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

void KeepLeaseBreaksForTheirThread() {
  const sigset_t only = BreakSignalOnly();
  pthread_sigmask(SIG_BLOCK, &only, nullptr);
}

// Where no thread could be started for the notices, no lease is taken.
Lease TakeReadLease(int fd) {
  static const bool caught = CatchBreaks();
  if (!caught || fcntl(fd, F_SETSIG, BreakSignal()) != 0) return Lease::kUnavailable;
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return Lease::kHeld;
  return errno == EAGAIN ? Lease::kRefused : Lease::kUnavailable;
}

// A lease being broken already shows the type it is to be broken to.
bool LeaseHeld(int fd) { return fcntl(fd, F_GETLEASE) == F_RDLCK; }

void GiveUpLease(int fd) {
  const int error = errno;
  fcntl(fd, F_SETLEASE, F_UNLCK);
  errno = error;
}
