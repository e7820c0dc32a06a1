#include "read_lease_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <set>
#include <thread>

namespace {

// The stop requests leave this one signal to the leases. Where the
// system can queue no more signals of the user's (RLIMIT_SIGPENDING), the
// notice comes as a plain SIGIO instead, which names no descriptor: every
// lease held is then looked at.
int BreakSignal() { return SIGRTMAX; }

sigset_t BreakSignals() {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, BreakSignal());
  sigaddset(&only, SIGIO);
  return only;
}

// The descriptors that hold a lease, for a notice that names none.
std::mutex leased_mutex;
std::set<int>& Leased() {
  static std::set<int> leased;
  return leased;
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
  const std::lock_guard<std::mutex> lock(leased_mutex);
  for (const int fd : Leased()) GiveUpIfBroken(fd);
}

// Where the notice reaches another thread all the same (a process that did
// not keep it from its threads), that thread gives the lease up, or, for a
// notice that names no descriptor, hands it to the thread that looks at
// them all: a signal handler may take no lock.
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

void Forget(int fd) {
  const std::lock_guard<std::mutex> lock(leased_mutex);
  Leased().erase(fd);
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
  // Noted as it is taken, under the lock a notice that names no descriptor
  // takes, so that such a notice finds it either not yet taken or noted.
  int error = 0;
  try {
    const std::lock_guard<std::mutex> lock(leased_mutex);
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      Leased().insert(fd);
      return Lease::kHeld;
    }
    error = errno;
  } catch (...) {
    GiveUpLease(fd);
    return Lease::kUnavailable;
  }
  return error == EAGAIN ? Lease::kRefused : Lease::kUnavailable;
}

// A lease being broken already shows the type it is to be broken to.
bool LeaseHeld(int fd) { return fcntl(fd, F_GETLEASE) == F_RDLCK; }

void GiveUpLease(int fd) {
  const int error = errno;
  fcntl(fd, F_SETLEASE, F_UNLCK);
  Forget(fd);
  errno = error;
}
