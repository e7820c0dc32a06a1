#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Threads that stay for the whole run and share out the items of one job
// at a time. The job's caller works on it too, so a pool whose threads
// could not be started still does all the work, on the caller alone.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads) : wanted_(threads) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Calls work(i) once for each i below count and returns when all are done.
  void Run(size_t count, const std::function<void(size_t)>& work);

 private:
  void Grow(size_t count);
  void Serve();
  // Takes and does items of the current job until none is left.
  void Drain(std::unique_lock<std::mutex>& lock);

  size_t wanted_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(size_t)>* work_ = nullptr;
  size_t count_ = 0;
  size_t next_ = 0;
  size_t busy_ = 0;
  unsigned long job_ = 0;
  bool stopping_ = false;
};
