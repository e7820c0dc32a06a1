#include "descriptor_table.h"

// The program holds Windows handles, whose table the system grows as it
// sees fit; there is nothing to size ahead.
void SizeDescriptorTable(size_t) {}
