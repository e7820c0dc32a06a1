#include "prefetcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr uint64_t KiB = 1024;

std::vector<DirectoryEntry> Entries(size_t n) {
  std::vector<DirectoryEntry> entries;
  for (size_t i = 0; i < n; ++i) entries.push_back({std::to_string(i), EntryType::kRegular});
  return entries;
}

// The driver walks the listing while the system's count of bytes read from
// the disk grows by per_stride[k] in the k-th stride (then by nothing);
// reading ahead starts at the entry given, or never (SIZE_MAX).
TEST(Prefetcher, StartsOnceTheFilesComeFromTheDisk) {
  const size_t S = Prefetcher::Stride;
  const uint64_t cold = Prefetcher::ColdStride;
  const struct {
    const char* what;
    size_t entries;
    uint64_t before;
    std::vector<uint64_t> per_stride;
    size_t starts_at;
  } cases[] = {
      {"warm cache", 300, 0, {0, 0, 0, 0, 0, 0}, SIZE_MAX},
      {"cold from the first file", 300, 0, {64 * KiB, 64 * KiB, 64 * KiB}, 2 * S},
      {"exactly the cold amount", 300, 0, {cold, cold, cold}, 2 * S},
      {"just below it", 300, 0, {cold - 512, cold - 512, cold - 512, cold - 512}, SIZE_MAX},
      {"the listing came from the disk, the files do not", 300, 8 << 20, {0, 0, 0}, SIZE_MAX},
      {"a file from the disk now and then", 300, 0, {0, 1 << 20, 0, 0, 1 << 20, 0}, SIZE_MAX},
      {"the odd block of metadata", 300, 0, {4 * KiB, 4 * KiB, 4 * KiB, 4 * KiB}, SIZE_MAX},
      {"cold from the middle on", 300, 0, {0, 0, 0, 0, 0, 64 * KiB, 64 * KiB}, 7 * S},
      {"cold, but no entry left after the second stride",
       2 * S + 1,
       0,
       {64 * KiB, 64 * KiB},
       SIZE_MAX},
      {"cold, one entry left after the second stride", 2 * S + 2, 0, {64 * KiB, 64 * KiB}, 2 * S},
  };
  for (const auto& c : cases) {
    const std::vector<DirectoryEntry> entries = Entries(c.entries);
    uint64_t disk_reads = c.before;
    Prefetcher prefetcher(
        entries, [&] { return disk_reads; }, [](const DirectoryEntry&) {});
    size_t started = SIZE_MAX;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i % S == 0 && i > 0 && i / S - 1 < c.per_stride.size())
        disk_reads += c.per_stride[i / S - 1];
      prefetcher.Reached(i);
      if (prefetcher.reading_ahead() && started == SIZE_MAX) started = i;
    }
    EXPECT_EQ(started, c.starts_at) << c.what;
  }
}

// Once started, the entries after the driver's are asked for in listing
// order, never more than a window ahead of it and never one it has passed.
TEST(Prefetcher, AsksForTheWindowAheadOfTheDriver) {
  const size_t S = Prefetcher::Stride, W = Prefetcher::Window;
  const std::vector<DirectoryEntry> entries = Entries(10 * W);
  uint64_t disk_reads = 0;
  std::mutex mutex;
  std::condition_variable fetched_more;
  std::vector<size_t> fetched;
  size_t driver_at = 0;
  Prefetcher prefetcher(
      entries, [&] { return disk_reads += 64 * KiB; },
      [&](const DirectoryEntry& entry) {
        std::lock_guard<std::mutex> lock(mutex);
        const size_t index = std::stoul(entry.name);
        EXPECT_GT(index, driver_at);
        EXPECT_LT(index, driver_at + W);
        fetched.push_back(index);
        fetched_more.notify_one();
      });
  const auto wait_for = [&](size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!fetched_more.wait_for(lock, std::chrono::seconds(60),
                               [&] { return fetched.size() >= count; }))
      ADD_FAILURE() << "asked for " << fetched.size() << " entries, not " << count;
  };
  const auto reach = [&](size_t index) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      driver_at = index;
    }
    prefetcher.Reached(index);
  };
  for (size_t i = 0; i <= 2 * S; ++i) reach(i);
  ASSERT_TRUE(prefetcher.reading_ahead());
  wait_for(W - 1);
  for (size_t i = 2 * S + 1; i <= 3 * S; ++i) reach(i);
  wait_for(W - 1 + S);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(fetched.size(), W - 1 + S);
  for (size_t k = 0; k < fetched.size(); ++k) EXPECT_EQ(fetched[k], 2 * S + 1 + k);
}

}  // namespace
