#pragma once

#include <cstddef>
#include <string>

// The CPUs that the cgroup v2 `cpu.max` quotas allow the process, rounded
// up, over its own group and every group above it, as the files under
// proc_self ("/proc/self": its `mountinfo` and `cgroup`) show them; 0 where
// no quota is set or none can be read.
size_t CgroupCpuLimit(const std::string& proc_self);

// The CPUs one `cpu.max` line allows, rounded up: 0 for "max" or a line
// that says nothing readable.
size_t QuotaCpus(const std::string& cpu_max);
