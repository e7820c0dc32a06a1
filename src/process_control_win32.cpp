#include <windows.h>

#include "process_control.h"

// Windows hands out no standard handle again and raises no signal for a
// failed write, so a closed or broken standard output needs no preparing.
// A drive without a medium or a failing disk must fail the call that meets
// it, not stop the run behind a dialog box that no one may be there to see.
void PrepareProcess() { SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX); }
