#include "process_cpus_posix.h"

#include <errno.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "process_cpus.h"

namespace {

// A mount point as mountinfo shows it: space, tab, newline and backslash
// are written as three octal digits after a backslash.
std::string Unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    const std::string digits = field.substr(i + 1, 3);
    if (field[i] == '\\' && digits.size() == 3 &&
        digits.find_first_not_of("01234567") == std::string::npos) {
      out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Where the cgroup v2 hierarchy is mounted, and which of its groups that
// mount shows as its top.
bool UnifiedMount(const std::string& proc_self, std::string* root, std::string* point) {
  std::ifstream in(proc_self + "/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream after(line.substr(dash + 3));
    std::string type;
    if (!(after >> type) || type != "cgroup2") continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device;
    if (fields >> id >> parent >> device >> *root >> *point) {
      *root = Unescaped(*root);
      *point = Unescaped(*point);
      return true;
    }
  }
  return false;
}

// The process's own group in the cgroup v2 hierarchy: the "0::" line.
bool UnifiedGroup(const std::string& proc_self, std::string* group) {
  std::ifstream in(proc_self + "/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "0::") == 0) {
      *group = line.substr(3);
      return true;
    }
  }
  return false;
}

size_t AffinityCpus() {
  // The set grows until it holds every CPU the system may have.
  for (size_t cpus = 1024; cpus <= (size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<size_t>(count) : 1;
    }
    CPU_FREE(set);
    if (errno != EINVAL) return 1;
  }
  return 1;
}

}  // namespace

size_t QuotaCpus(const std::string& cpu_max) {
  std::istringstream in(cpu_max);
  std::string quota;
  unsigned long long period = 0;
  if (!(in >> quota) || quota == "max") return 0;
  char* end = nullptr;
  const unsigned long long allowed = std::strtoull(quota.c_str(), &end, 10);
  if (end == quota.c_str() || *end != '\0' || !(in >> period) || period == 0 || allowed == 0)
    return 0;
  return static_cast<size_t>((allowed + period - 1) / period);
}

size_t CgroupCpuLimit(const std::string& proc_self) {
  std::string root, point, group;
  if (!UnifiedMount(proc_self, &root, &point) || !UnifiedGroup(proc_self, &group)) return 0;
  // The part of the group's path below what the mount shows as its top.
  if (root != "/") {
    if (group.compare(0, root.size(), root) != 0 ||
        (group.size() > root.size() && group[root.size()] != '/'))
      return 0;
    group = group.substr(root.size());
  }
  size_t limit = 0;
  for (;;) {
    std::ifstream in(point + group + "/cpu.max");
    std::string line;
    if (std::getline(in, line)) {
      const size_t cpus = QuotaCpus(line);
      if (cpus > 0) limit = limit == 0 ? cpus : std::min(limit, cpus);
    }
    if (group.empty() || group == "/") break;
    const size_t slash = group.find_last_of('/');
    group = slash == std::string::npos ? "" : group.substr(0, slash);
  }
  return limit;
}

size_t ProcessCpus() {
  const size_t cpus = AffinityCpus();
  const size_t quota = CgroupCpuLimit("/proc/self");
  return quota > 0 ? std::min(cpus, quota) : cpus;
}
