#include "worker_pool.h"

#include <algorithm>

WorkerPool::~WorkerPool() {
  Wait();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::Grow(size_t count) {
  const size_t want = std::min(count, wanted_);
  try {
    // Room first: a thread that runs must never be lost to a failed push.
    if (threads_.capacity() < wanted_) threads_.reserve(wanted_);
    while (threads_.size() < want) threads_.push_back(start_([this] { Serve(); }));
  } catch (...) {
    wanted_ = threads_.size();
  }
}

bool WorkerPool::Queue(const std::shared_ptr<Job>& job) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(job);
  } catch (...) {
    return false;
  }
  wake_.notify_all();
  return true;
}

void WorkerPool::Run(size_t count, const Work& work) {
  if (count == 0) return;
  Grow(count - 1);
  std::shared_ptr<Job> job;
  try {
    job = std::make_shared<Job>();
  } catch (...) {
  }
  if (job == nullptr || threads_.empty()) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  job->work = &work;
  job->count = count;
  if (!Queue(job)) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  while (job->next < job->count) DoItem(lock, job);
  done_.wait(lock, [&] { return job->done == job->count; });
}

void WorkerPool::Post(size_t count, Work work) {
  if (count == 0) return;
  Grow(count);
  std::shared_ptr<Job> job;
  try {
    job = std::make_shared<Job>();
  } catch (...) {
  }
  if (job != nullptr && !threads_.empty()) {
    job->owned = std::move(work);
    job->work = &job->owned;
    job->count = count;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++posted_;
    }
    if (Queue(job)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    --posted_;
    work = std::move(job->owned);
  }
  for (size_t i = 0; i < count; ++i) work(i);
}

void WorkerPool::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!queue_.empty()) {
    const std::shared_ptr<Job> job = queue_.front();
    DoItem(lock, job);
  }
  done_.wait(lock, [this] { return posted_ == 0; });
}

void WorkerPool::DoItem(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Job>& job) {
  const size_t i = job->next++;
  if (job->next == job->count) queue_.erase(std::find(queue_.begin(), queue_.end(), job));
  lock.unlock();
  try {
    (*job->work)(i);
  } catch (...) {
  }
  lock.lock();
  if (++job->done == job->count) {
    if (job->work == &job->owned) --posted_;
    done_.notify_all();
  }
}

void WorkerPool::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    const std::shared_ptr<Job> job = queue_.front();
    DoItem(lock, job);
  }
}
