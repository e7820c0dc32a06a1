#pragma once

#include <cstddef>

// Makes the process's table of open files hold `count` descriptors, or as
// many as it may open, before they are needed. Where the table grows while
// several threads share it, each growth waits for the other CPUs to be done
// with the old one: sized while the process has a single thread, it never
// has to.
void SizeDescriptorTable(size_t count);
