#pragma once

#include <cstddef>

// How many threads each pool of a run may start, all from one number: the
// CPUs the process has (ProcessCpus).
struct ThreadCounts {
  // Files read, rebuilt and staged side by side: work for the CPU.
  size_t preparing;
  // Flushes of a group's files: they wait for the disk, not for a CPU.
  size_t flushing;
  // Replaced files closed, which waits for the system to free them.
  size_t closing;

  static ThreadCounts For(size_t cpus);
};

// ThreadCounts::For(ProcessCpus()), found once for the run.
const ThreadCounts& RunThreads();
