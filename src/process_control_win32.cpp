#include <windows.h>

#include "process_control.h"

// Windows hands out no standard handle again and raises no signal for a
// failed write, so a closed or broken standard output needs no preparing.
// A drive without a medium or a failing disk must fail the call that meets
// it, not stop the run behind a dialog box that no one may be there to see.
void PrepareProcess() { SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX); }

// Ctrl+C reaches a console program through a handler of its own, which the
// overwrite in place holds; threads need nothing further.
std::thread StartHelperThread(std::function<void()> body) { return std::thread(std::move(body)); }

// Windows raises no signal that would end a console program; Ctrl+C and the
// other console events are held by the overwrite in place itself.
std::shared_ptr<void> HoldStopSignals() { return std::make_shared<int>(0); }
