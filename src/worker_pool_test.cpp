#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace {

const WorkerPool::Work kNothing = [](size_t) {};

// Every item of every job is done exactly once, on whichever thread.
TEST(WorkerPool, DoesEveryItemOnce) {
  WorkerPool pool(4);
  for (const size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{1000}}) {
    std::vector<std::atomic<int>> done(count);
    pool.RunInOrder(
        count, [&](size_t i) { ++done[i]; }, kNothing);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(done[i].load(), 1) << i << " of " << count;
  }
}

// Posted jobs run while the caller goes on, and are all done by Wait, and
// by the end of the pool, with jobs run in order in between.
TEST(WorkerPool, PostedJobsAreFinished) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(3);
    pool.Post(10, [&](size_t) { ++done; });
    pool.RunInOrder(
        7, [&](size_t) { ++done; }, kNothing);
    pool.Wait();
    EXPECT_EQ(done.load(), 17);
    pool.Post(50, [&](size_t) { ++done; });
  }
  EXPECT_EQ(done.load(), 67);
}

// An item that throws counts as done and ends neither the job nor a thread.
TEST(WorkerPool, AThrowingItemEndsNothing) {
  WorkerPool pool(2);
  std::atomic<int> done{0};
  pool.RunInOrder(
      20,
      [&](size_t i) {
        if (i % 3 == 0) throw std::runtime_error("no");
        ++done;
      },
      kNothing);
  pool.Post(20, [&](size_t i) {
    if (i % 3 == 0) throw std::bad_alloc();
    ++done;
  });
  pool.Wait();
  EXPECT_EQ(done.load(), 26);
}

std::atomic<int> started{0};
int allowed = 0;
const std::thread::id caller = std::this_thread::get_id();

std::thread StartSome(std::function<void()> body) {
  if (started >= allowed)
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  ++started;
  return std::thread(std::move(body));
}

// Where threads cannot be started, or only some, the work is still all
// done: on the caller when there is no thread at all.
TEST(WorkerPool, ThreadsThatCannotStartLeaveTheWorkToTheCaller) {
  for (const int limit : {0, 1, 2}) {
    started = 0;
    allowed = limit;
    WorkerPool pool(8, StartSome);
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::atomic<int> done{0};
    const auto work = [&](size_t) {
      ++done;
      std::lock_guard<std::mutex> lock(mutex);
      seen.insert(std::this_thread::get_id());
    };
    pool.RunInOrder(100, work, kNothing);
    pool.Post(100, work);
    pool.Wait();
    EXPECT_EQ(done.load(), 200) << limit;
    EXPECT_EQ(pool.threads(), static_cast<size_t>(limit));
    if (limit == 0) {
      EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

// then(i) comes on the caller, in order of i, and only once work(i) has
// returned, however the items are shared out and whether or not any thread
// could be started; an item that throws is followed all the same.
TEST(WorkerPool, RunInOrderFollowsEachItemInOrder) {
  for (const int limit : {0, 1, 8}) {
    started = 0;
    allowed = limit;
    WorkerPool pool(8, StartSome);
    for (const size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{300}}) {
      std::vector<std::atomic<int>> returned(count);
      std::vector<size_t> order;
      pool.RunInOrder(
          count,
          [&](size_t i) {
            // Early items return late, so that later ones overtake them.
            if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
            ++returned[i];
            if (i % 7 == 3) throw std::runtime_error("no");
          },
          [&](size_t i) {
            EXPECT_EQ(returned[i].load(), 1) << i;
            EXPECT_EQ(std::this_thread::get_id(), caller) << i;
            order.push_back(i);
          });
      std::vector<size_t> expected(count);
      std::iota(expected.begin(), expected.end(), size_t{0});
      EXPECT_EQ(order, expected) << count << " items, " << limit << " threads";
    }
  }
}

}  // namespace
