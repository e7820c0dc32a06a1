#pragma once

#include <cstdint>

#include "directory.h"

// What reading ahead asks of the system's cache of file content.

// Asks the system to start reading the regular file the entry of the
// working directory names into its cache, without waiting for it; anything
// but a regular file is left alone, and nothing is opened that the listing
// or a look at the entry shows to be no regular file.
void PrefetchFile(const DirectoryEntry& entry);

// The bytes this process has had read from the disk so far, by any of its
// threads: reads served from the cache leave it as it is. 0 where the
// system does not count them.
uint64_t BytesReadFromDisk();
