#pragma once

#include <cstddef>

// Tells the system that a freshly allocated block of `size` bytes is about to
// be filled whole. A block of many megabytes can then be backed by large
// pages, and filling it takes a fraction of the page faults.
void PrepareLargeBlock(void* block, size_t size);
