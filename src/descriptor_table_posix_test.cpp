#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "descriptor_table.h"

namespace {

// How many descriptors the process's table holds now.
size_t TableSize() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("FDSize:", 0) == 0) return std::stoul(line.substr(7));
  return 0;
}

size_t OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  size_t count = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

// The soft limit of open files, put back when the test is done.
class SoftLimit {
 public:
  SoftLimit() { getrlimit(RLIMIT_NOFILE, &before_); }
  ~SoftLimit() { setrlimit(RLIMIT_NOFILE, &before_); }
  rlim_t hard() const { return before_.rlim_max; }
  bool Set(rlim_t soft) {
    struct rlimit limit = before_;
    limit.rlim_cur = std::min(soft, before_.rlim_max);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }

 private:
  struct rlimit before_;
};

// A table never shrinks: the cases go from the smallest table up.
TEST(SizeDescriptorTable, HoldsWhatIsAskedUpToTheLimitAndLeavesNothingOpen) {
  SoftLimit limit;
  const struct {
    size_t count;
    rlim_t soft_limit;
    size_t at_least;
  } cases[] = {
      // Beyond the limit, the table still holds all the process may open.
      {2064, 300, 300},
      {2064, 4096, 2064},
  };
  for (const auto& c : cases) {
    if (limit.hard() < c.at_least)
      GTEST_SKIP() << "the hard limit of open files is below " << c.at_least;
    ASSERT_TRUE(limit.Set(c.soft_limit));
    const size_t open_before = OpenDescriptors();
    SizeDescriptorTable(c.count);
    EXPECT_GE(TableSize(), c.at_least) << c.count << " within " << c.soft_limit;
    EXPECT_EQ(OpenDescriptors(), open_before);
  }
}

TEST(SizeDescriptorTable, LeavesADescriptorOpenWhereTheTableEnds) {
  SoftLimit limit;
  if (limit.hard() < 4096) GTEST_SKIP() << "the hard limit of open files is below 4096";
  ASSERT_TRUE(limit.Set(4096));
  // A directory, which no standard stream is.
  const int held = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(dup2(held, 2063), 2063);
  struct stat before, after;
  ASSERT_EQ(fstat(2063, &before), 0);
  SizeDescriptorTable(2064);
  ASSERT_EQ(fstat(2063, &after), 0);
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_EQ(after.st_ino, before.st_ino);
  close(2063);
  close(held);
}

}  // namespace
