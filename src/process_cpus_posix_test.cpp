#include "process_cpus_posix.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_cpus.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(QuotaCpus, RoundsTheQuotaUp) {
  const struct {
    const char* line;
    size_t cpus;
  } cases[] = {
      {"max 100000", 0},   {"100000 100000", 1},   {"150000 100000", 2},
      {"50000 100000", 1}, {"200000 100000\n", 2}, {"400000 100000", 4},
      {"1000 1000000", 1}, {"0 100000", 0},        {"", 0},
      {"100000", 0},       {"x 100000", 0},        {"100000 0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotaCpus(c.line), c.cpus) << c.line;
}

// A fake /proc/self beside a fake cgroup v2 hierarchy: mountinfo names
// where the hierarchy is mounted, cgroup the process's group in it, and
// each level of the group may hold a cpu.max.
struct Level {
  const char* group;  // below the mount point
  const char* cpu_max;
};

TEST(CgroupCpuLimit, TakesTheLowestQuotaOfTheGroupAndItsParents) {
  const struct {
    const char* what;
    std::string mount_root;  // the group the mount shows as its top
    const char* mount_dir;   // under the test directory, as mountinfo writes it
    const char* own_group;   // as /proc/self/cgroup writes it
    std::vector<Level> levels;
    size_t cpus;
  } cases[] = {
      {"no quota anywhere", "/", "cg", "/a/b", {{"/a/b", "max 100000"}, {"/a", "max 100000"}}, 0},
      {"a quota of the group itself", "/", "cg", "/a/b", {{"/a/b", "250000 100000"}}, 3},
      {"a lower quota above it",
       "/",
       "cg",
       "/a/b",
       {{"/a/b", "400000 100000"}, {"/a", "150000 100000"}},
       2},
      {"a higher quota above it",
       "/",
       "cg",
       "/a/b",
       {{"/a/b", "100000 100000"}, {"/a", "800000 100000"}},
       1},
      {"the top of a container's own view", "/", "cg", "/", {{"", "200000 100000"}}, 2},
      {"a mount that shows a group below the top",
       "/outer",
       "cg",
       "/outer/inner",
       {{"/inner", "300000 100000"}},
       3},
      {"a mount point with a space in its name", "/", "c g", "/a", {{"/a", "100000 100000"}}, 1},
      {"a group outside what the mount shows",
       "/outer",
       "cg",
       "/elsewhere",
       {{"/elsewhere", "100000 100000"}},
       0},
  };
  for (const auto& c : cases) {
    const fs::path dir = MakeTempDirectory();
    const fs::path point = dir / c.mount_dir;
    for (const Level& level : c.levels) {
      fs::create_directories(point.string() + level.group);
      std::ofstream(point.string() + level.group + "/cpu.max") << level.cpu_max;
    }
    std::string escaped = point.string();
    for (size_t at; (at = escaped.find(' ')) != std::string::npos;) escaped.replace(at, 1, "\\040");
    fs::create_directories(dir / "proc");
    std::ofstream(dir / "proc" / "mountinfo")
        << "25 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        << "30 25 0:26 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
        << "46 25 0:42 " << c.mount_root << " " << escaped << " rw,relatime - cgroup2 cgroup2 rw\n";
    std::ofstream(dir / "proc" / "cgroup") << "1:cpu:/\n0::" << c.own_group << "\n";
    EXPECT_EQ(CgroupCpuLimit((dir / "proc").string()), c.cpus) << c.what;
    fs::remove_all(dir);
  }
  EXPECT_EQ(CgroupCpuLimit("/nonexistent"), 0u);
}

TEST(ProcessCpus, CountsAtLeastOne) { EXPECT_GE(ProcessCpus(), 1u); }

}  // namespace
