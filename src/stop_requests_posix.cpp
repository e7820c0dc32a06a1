#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

#include "stop_requests.h"

namespace {

volatile sig_atomic_t requested = 0;
// A byte in this pipe wakes every wait of WaitToWrite, whichever thread
// the signal came to, and stays there, so that no later wait blocks either.
int wake[2] = {-1, -1};

void Note(int signal) {
  requested = signal;
  const int error = errno;
  if (wake[1] >= 0 && write(wake[1], "", 1) < 0) {
    // Full already: the pipe wakes the waits as it is.
  }
  errno = error;
}

void Catch(int signal) {
  struct sigaction action = {};
  action.sa_handler = Note;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction before = {};
  if (sigaction(signal, &action, &before) == 0 && before.sa_handler == SIG_IGN)
    sigaction(signal, &before, nullptr);
}

}  // namespace

// Every signal whose default is to end the process, but for those of a
// fault (SIGSEGV, SIGBUS, ...), those the run ignores itself (SIGPIPE,
// SIGXFSZ) and SIGRTMAX and SIGIO, the notices of a broken lease
// (read_lease_posix.cpp).
void CatchStopRequests() {
  if (wake[0] < 0 && pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                      SIGPROF, SIGPWR, SIGXCPU, SIGSTKFLT})
    Catch(s);
  for (int s = SIGRTMIN; s < SIGRTMAX; ++s) Catch(s);
}

bool StopRequested() { return requested != 0; }

// Restarted writes (SA_RESTART) never end on their own while the output
// takes nothing, so the wait is made here, on the output and the stop
// together. A pipe that polls writable has room for a whole write of up to
// PIPE_BUF bytes, which is what the report writes at once.
bool WaitToWrite(intptr_t handle) {
  struct pollfd waits[2] = {{static_cast<int>(handle), POLLOUT, 0}, {wake[0], POLLIN, 0}};
  const nfds_t count = wake[0] >= 0 ? 2 : 1;
  for (;;) {
    const int ready = poll(waits, count, -1);
    if (ready > 0 && waits[0].revents != 0) return true;
    if (ready > 0) return false;
    // An output that cannot be waited for is written as it is.
    if (ready < 0 && errno != EINTR && errno != EAGAIN) return true;
    if (ready < 0 && count == 1 && requested != 0) return false;
  }
}

intptr_t StopHandle() { return wake[0]; }

void EndIfStopRequested() {
  const int signal = requested;
  if (signal == 0) return;
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}
