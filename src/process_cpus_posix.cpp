#include "process_cpus_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "descriptor_posix.h"
#include "file_io.h"
#include "process_cpus.h"

namespace {

// The whole of a small file of the system, or "" where it cannot be read.
// Read with the calls of file_io.h rather than through a stream, which
// would double the size of a static program. The descriptor is closed
// whatever leaves the loop, a lack of memory for the text as well.
std::string Contents(const std::string& path) {
  std::string text;
  const Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return text;
  char piece[4096];
  for (;;) {
    const int64_t got =
        ReadAt(fd.get(), text.size(), reinterpret_cast<uint8_t*>(piece), sizeof piece);
    if (got <= 0) break;
    text.append(piece, static_cast<size_t>(got));
  }
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The fields of a line, split at spaces.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start < line.size()) {
    const size_t end = std::min(line.find(' ', start), line.size());
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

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
  for (const std::string& line : Lines(Contents(proc_self + "/mountinfo"))) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::vector<std::string> after = Fields(line.substr(dash + 3));
    const std::vector<std::string> fields = Fields(line.substr(0, dash));
    if (after.empty() || after[0] != "cgroup2" || fields.size() < 5) continue;
    *root = Unescaped(fields[3]);
    *point = Unescaped(fields[4]);
    return true;
  }
  return false;
}

// The process's own group in the cgroup v2 hierarchy: the "0::" line.
bool UnifiedGroup(const std::string& proc_self, std::string* group) {
  for (const std::string& line : Lines(Contents(proc_self + "/cgroup"))) {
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
  const std::vector<std::string> fields = Fields(cpu_max.substr(0, cpu_max.find('\n')));
  if (fields.size() != 2 || fields[0] == "max") return 0;
  char* end = nullptr;
  const unsigned long long allowed = std::strtoull(fields[0].c_str(), &end, 10);
  if (*end != '\0' || fields[0][0] == '-') return 0;
  const unsigned long long period = std::strtoull(fields[1].c_str(), &end, 10);
  if (*end != '\0' || fields[1][0] == '-' || period == 0 || allowed == 0) return 0;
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
    const size_t cpus = QuotaCpus(Contents(point + group + "/cpu.max"));
    if (cpus > 0) limit = limit == 0 ? cpus : std::min(limit, cpus);
    if (group.empty() || group == "/") break;
    const size_t slash = group.find_last_of('/');
    group = slash == std::string::npos ? "" : group.substr(0, slash);
  }
  return limit;
}

size_t ProcessCpus() {
  const size_t cpus = AffinityCpus();
  size_t quota = 0;
  try {
    quota = CgroupCpuLimit("/proc/self");
  } catch (...) {
    // Without memory to read the quota, which may be lower than the
    // affinity, the run takes one CPU rather than none.
    return 1;
  }
  return quota > 0 ? std::min(cpus, quota) : cpus;
}
