#include <cstdlib>

#include "memory.h"

// Large pages on Windows need a privilege that a console tool does not have.
void* AllocateBlock(size_t size) { return std::malloc(size); }
