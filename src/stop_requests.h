#pragma once

#include <cstdint>

// A request to stop the run (on POSIX a signal that would end the process,
// but for SIGKILL, SIGSTOP and those of a fault in the program itself; on
// Windows Ctrl+C, Ctrl+Break, and the console closing) is noted, not obeyed
// at once: the run takes it up between entries, when every file is as it
// was or completely rewritten, no temporary file of its own is left, and
// the report names what was done. A signal that was ignored when the run
// began stays ignored.
void CatchStopRequests();
bool StopRequested();
// Ends the process as the request asked, when one was made.
void EndIfStopRequested();
// Waits until the output `handle` (a descriptor on POSIX) can take bytes;
// false when a stop is requested first, so that an output nobody reads (a
// paused pager) never keeps the run from taking the stop up. On Windows the
// stop cuts a waiting write short instead, and this returns at once.
bool WaitToWrite(intptr_t handle);
// What a wait of its own can wait on for a stop, together with what it
// waits for (on POSIX a descriptor that turns readable, on Windows an event
// that is set); -1 (POSIX) or 0 (Windows) where there is none.
intptr_t StopHandle();
