#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

/*
 * Threads that stay for the whole run and share out the items of jobs.
 * RunInOrder waits for its job and works on it too, and follows each item
 * in order on the calling thread; Post leaves a job to the threads and
 * returns at once. Threads are started as jobs need them; where one cannot
 * be started, or no memory is left to keep track of a job, the work is done
 * on the calling thread, so a pool never loses an item. An item must not
 * throw: one that does counts as done.
 */
class WorkerPool {
 public:
  using Work = std::function<void(size_t)>;
  using Starter = std::thread (*)(std::function<void()>);

  static std::thread Start(std::function<void()> body) { return std::thread(std::move(body)); }

  explicit WorkerPool(size_t threads, Starter start = Start) : wanted_(threads), start_(start) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Finishes every posted job first.
  ~WorkerPool();

  // Calls work(i) once for each i below count, side by side, and then(i)
  // on the calling thread, in order of i, each as soon as work(i) has
  // returned; returns when all are done. then(i) must not throw either.
  void RunInOrder(size_t count, const Work& work, const Work& then);
  // Calls work(i) once for each i below count, on the pool's threads.
  void Post(size_t count, Work work);
  // Returns once every posted job is done, working on them meanwhile.
  void Wait();

  size_t threads() const { return threads_.size(); }

 private:
  struct Job {
    Work owned;
    const Work* work = nullptr;
    size_t count = 0;
    size_t next = 0;
    size_t done = 0;
    // For RunInOrder: which items have returned, and the one the caller
    // follows next, the only one whose return it waits for.
    std::unique_ptr<bool[]> returned;
    size_t awaited = 0;
  };
  void Grow(size_t count);
  // A job for the pool's threads, or null where there are none or no memory
  // for it: the work is then the caller's.
  std::shared_ptr<Job> NewJob(size_t count, bool in_order = false);
  bool Queue(const std::shared_ptr<Job>& job);
  // Does the next item of job, which has one left to hand out.
  void DoItem(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Job>& job);
  void Serve();

  size_t wanted_;
  Starter start_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // Jobs with items still to hand out, oldest first: never more than a
  // few. A vector, since a deque allocates as it is made, and a pool must
  // never be what a run fails on.
  std::vector<std::shared_ptr<Job>> queue_;
  size_t posted_ = 0;  // posted jobs not yet done
  bool stopping_ = false;
};
