#include "process.h"

// Windows hands out no standard handle again and raises no signal for a
// failed write, so a closed or broken standard output needs no preparing.
void PrepareProcess() {}
