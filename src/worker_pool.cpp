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

std::shared_ptr<WorkerPool::Job> WorkerPool::NewJob(size_t count, bool in_order) {
  if (threads_.empty()) return nullptr;
  try {
    auto job = std::make_shared<Job>();
    job->count = count;
    if (in_order) job->returned.reset(new bool[count]());
    return job;
  } catch (...) {
    return nullptr;
  }
}

bool WorkerPool::Queue(const std::shared_ptr<Job>& job) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(job);
    if (job->work == &job->owned) ++posted_;
  } catch (...) {
    return false;
  }
  wake_.notify_all();
  return true;
}

void WorkerPool::RunInOrder(size_t count, const Work& work, const Work& then) {
  if (count == 0) return;
  Grow(count - 1);
  const std::shared_ptr<Job> job = NewJob(count, true);
  if (job != nullptr) {
    job->work = &work;
    if (Queue(job)) {
      std::unique_lock<std::mutex> lock(mutex_);
      for (size_t i = 0; i < count; ++i) {
        job->awaited = i;
        // An item that no thread has taken yet is the caller's.
        while (!job->returned[i]) {
          if (job->next == i) {
            DoItem(lock, job);
          } else {
            done_.wait(lock);
          }
        }
        lock.unlock();
        then(i);
        lock.lock();
      }
      return;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    try {
      work(i);
    } catch (...) {
    }
    then(i);
  }
}

void WorkerPool::Post(size_t count, Work work) {
  if (count == 0) return;
  Grow(count);
  const std::shared_ptr<Job> job = NewJob(count);
  if (job != nullptr) {
    job->owned = std::move(work);
    job->work = &job->owned;
    if (Queue(job)) return;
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
  if (job->returned != nullptr) job->returned[i] = true;
  if (++job->done == job->count) {
    if (job->work == &job->owned) --posted_;
    done_.notify_all();
  } else if (job->returned != nullptr && i == job->awaited) {
    // Items returned out of order wake no one: the caller takes them up
    // once it gets to them.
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
