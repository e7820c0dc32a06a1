#include "page_cache.h"

// Files are opened for sequential reading, for which Windows reads ahead
// within each file; nothing is asked for ahead of the driver across files.
// The process's I/O counters count reads from the cache as well, so they
// cannot tell a cold cache either.
void PrefetchFile(const DirectoryEntry&) {}
uint64_t BytesReadFromDisk() { return 0; }
