#include "read_lease_posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

namespace {

// The stop requests leave this one signal to the leases. Where the
// system can queue no more signals of the user's (RLIMIT_SIGPENDING), the
// notice comes as a plain SIGIO instead, which names no descriptor: every
// descriptor open is then looked at.
int BreakSignal() { return SIGRTMAX; }

sigset_t BreakSignals() {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, BreakSignal());
  sigaddset(&only, SIGIO);
  return only;
}

pthread_t notice_thread;

// A writer whose open breaks a lease waits in that open until the lease is
// given up, or for the system's lease-break-time (45 s by default): the
// lease is given up as soon as the notice comes, and its file is refused
// at its commit. A descriptor closed and opened again since the notice may
// hold a new lease, which is kept.
void GiveUpIfBroken(int fd) {
  if (fcntl(fd, F_GETLEASE) != F_RDLCK) fcntl(fd, F_SETLEASE, F_UNLCK);
}

void GiveUp(const siginfo_t& info) {
  if (info.si_signo == BreakSignal()) {
    if (info.si_code == POLL_MSG) GiveUpIfBroken(info.si_fd);
    return;
  }
  // No list of the leases is kept, which would cost every lease a lock:
  // the rare notice that names none costs a look at each descriptor
  // instead. A descriptor without a lease shows none, as a broken one
  // does, and giving it up changes nothing; one whose lease is being taken
  // at this moment may lose it, and its file is then refused at its commit.
  DIR* open = opendir("/proc/self/fd");
  if (open == nullptr) return;
  while (const dirent* entry = readdir(open)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd != dirfd(open))
      GiveUpIfBroken(static_cast<int>(fd));
  }
  closedir(open);
}

// Where the notice reaches another thread all the same (a process that did
// not keep it from its threads), that thread gives the lease up, or, for a
// notice that names no descriptor, hands it to the thread that looks at
// them all: a signal handler may not read a directory.
void GiveUpThere(int signal, siginfo_t* info, void*) {
  const int error = errno;
  if (signal == BreakSignal()) GiveUp(*info);
  else pthread_kill(notice_thread, SIGIO);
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
  try {
    std::thread notices([] {
      const sigset_t only = BreakSignals();
      pthread_sigmask(SIG_BLOCK, &only, nullptr);
      for (;;) {
        siginfo_t info;
        if (sigwaitinfo(&only, &info) > 0) GiveUp(info);
      }
    });
    notice_thread = notices.native_handle();
    notices.detach();
  } catch (...) {
    return false;
  }
  return sigaction(BreakSignal(), &action, nullptr) == 0 && sigaction(SIGIO, &action, nullptr) == 0;
}

}  // namespace

void KeepLeaseBreaksForTheirThread() {
  const sigset_t only = BreakSignals();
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
