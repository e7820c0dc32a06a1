#include "worker_pool.h"

#include <algorithm>
#include <system_error>

#include "process_control.h"

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

// Threads are started as jobs first need them, and stay.
void WorkerPool::Grow(size_t count) {
  const size_t want = std::min(count, wanted_);
  try {
    while (threads_.size() + 1 < want) threads_.push_back(StartHelperThread([this] { Serve(); }));
  } catch (const std::system_error&) {
    wanted_ = threads_.size() + 1;
  }
}

void WorkerPool::Run(size_t count, const std::function<void(size_t)>& work) {
  Grow(count);
  std::unique_lock<std::mutex> lock(mutex_);
  work_ = &work;
  count_ = count;
  next_ = 0;
  ++job_;
  wake_.notify_all();
  Drain(lock);
  done_.wait(lock, [this] { return busy_ == 0; });
  work_ = nullptr;
}

void WorkerPool::Drain(std::unique_lock<std::mutex>& lock) {
  while (work_ != nullptr && next_ < count_) {
    const size_t i = next_++;
    ++busy_;
    lock.unlock();
    (*work_)(i);
    lock.lock();
    if (--busy_ == 0 && next_ >= count_) done_.notify_all();
  }
}

void WorkerPool::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  unsigned long seen = job_;
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || job_ != seen; });
    if (stopping_) return;
    seen = job_;
    Drain(lock);
  }
}
