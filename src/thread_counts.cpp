#include "thread_counts.h"

#include <algorithm>

#include "process_cpus.h"

ThreadCounts ThreadCounts::For(size_t cpus) {
  cpus = std::max<size_t>(1, cpus);
  ThreadCounts counts;
  // More threads than CPUs only take turns at the line work: on two CPUs
  // eight preparing threads took half as long again as two.
  counts.preparing = std::min<size_t>(8, cpus);
  // A flush mostly waits for the disk to empty its cache, and one emptying
  // serves every flush waiting for it: the more of a group flush at once,
  // the fewer times the disk is asked. Each still costs the system some
  // CPU, and on two CPUs 32 at once did better than 128.
  counts.flushing = std::min<size_t>(128, 16 * cpus);
  // Closing a replaced file frees its old content, which may wait for the
  // disk to discard it: a few threads of their own do that, so that no
  // flush of the next group waits behind them.
  counts.closing = std::min<size_t>(16, 8 * cpus);
  return counts;
}

const ThreadCounts& RunThreads() {
  static const ThreadCounts counts = ThreadCounts::For(ProcessCpus());
  return counts;
}
