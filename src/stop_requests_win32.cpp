#include <windows.h>

#include <atomic>

#include "stop_requests.h"

namespace {

std::atomic<bool> requested{false};
// The thread that writes the report, whose write to a pipe nobody reads
// would otherwise wait for ever.
HANDLE writer = nullptr;
// Set once a stop is requested, for the waits that give a write up.
HANDLE stopped = nullptr;

BOOL WINAPI Note(DWORD event) {
  requested = true;
  if (stopped != nullptr) SetEvent(stopped);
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
  stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(Note, TRUE);
}

bool StopRequested() { return requested; }

// The status a POSIX shell shows for a run ended by Ctrl+C (128 + SIGINT),
// after any stop, so that a script tells a stopped run the same way from
// both builds: Windows' own STATUS_CONTROL_C_EXIT is cut to 58 wherever only
// its low byte is kept (a POSIX shell over Wine).
void EndIfStopRequested() {
  if (requested) ExitProcess(130);
}

bool WaitToWrite(intptr_t) { return true; }

intptr_t StopHandle() { return reinterpret_cast<intptr_t>(stopped); }
