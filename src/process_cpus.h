#pragma once

#include <cstddef>

// How many CPUs the process may run on, at least 1: the CPUs its affinity
// allows, lowered on Linux by a CPU quota of its control group (and of the
// groups above it) where one is set. A run under `taskset`, in a container
// or in a job limited to a few CPUs sizes its threads by this, not by the
// machine's count.
size_t ProcessCpus();
