#include <windows.h>

#include <atomic>

#include "stop_requests.h"

namespace {

std::atomic<bool> requested{false};

BOOL WINAPI Note(DWORD event) {
  requested = true;
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The console closing, a logoff or a shutdown ends the process once this
  // returns: it waits instead, until the run ends the process itself, at
  // the end of its current entry (or the system's own timeout).
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void CatchStopRequests() { SetConsoleCtrlHandler(Note, TRUE); }

bool StopRequested() { return requested; }

void EndIfStopRequested() {
  if (requested) ExitProcess(STATUS_CONTROL_C_EXIT);
}
