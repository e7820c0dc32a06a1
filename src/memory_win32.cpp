#include "memory.h"

// Large pages on Windows need a privilege that a console tool does not have.
void PrepareLargeBlock(void*, size_t) {}
