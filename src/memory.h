#pragma once

#include <cstddef>

// A block for a file's content, to be filled whole right away. It comes from
// the C library's allocator, so free and realloc take it as any other block.
// A block of many megabytes is asked to be backed by large pages where the
// system has them: filling it then takes a fraction of the page faults. A
// block of many large pages is backed before it is handed out, by several
// threads side by side.
void* AllocateBlock(size_t size);
