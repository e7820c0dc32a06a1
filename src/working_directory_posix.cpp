#include "working_directory.h"

// The working directory is inherited as it is.
bool WorkingDirectoryIsWhereStarted() { return true; }
