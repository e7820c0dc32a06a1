#include <windows.h>

#include <atomic>

#include "stop_requests.h"

namespace {

std::atomic<bool> requested{false};
// The thread that writes the report, whose write to a pipe nobody reads
// would otherwise wait for ever.
HANDLE writer = nullptr;

BOOL WINAPI Note(DWORD event) {
  requested = true;
  if (writer != nullptr) CancelSynchronousIo(writer);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The console closing, a logoff or a shutdown ends the process once this
  // returns: it waits instead, until the run ends the process itself, at
  // the end of its current entry (or the system's own timeout).
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void CatchStopRequests() {
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &writer,
                       THREAD_TERMINATE, FALSE, 0))
    writer = nullptr;
  SetConsoleCtrlHandler(Note, TRUE);
}

bool StopRequested() { return requested; }

void EndIfStopRequested() {
  if (requested) ExitProcess(STATUS_CONTROL_C_EXIT);
}

bool WaitToWrite(intptr_t) { return true; }
