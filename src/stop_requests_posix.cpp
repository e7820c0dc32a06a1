#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

#include "stop_requests.h"

namespace {

volatile sig_atomic_t requested = 0;

void Note(int signal) { requested = signal; }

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
// fault (SIGSEGV, SIGBUS, ...) and those the run ignores itself (SIGPIPE,
// SIGXFSZ).
void CatchStopRequests() {
  for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                      SIGPROF, SIGIO, SIGPWR, SIGXCPU, SIGSTKFLT})
    Catch(s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) Catch(s);
}

bool StopRequested() { return requested != 0; }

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
