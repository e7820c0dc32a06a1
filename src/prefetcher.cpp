#include "prefetcher.h"

#include <system_error>

#include "input_file.h"

Prefetcher::~Prefetcher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  moved_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Prefetcher::Reached(size_t index) {
  if (index % (Window / 4) != 0) return;
  if (!started_) {
    // A process with a second thread pays for it in every call on a file,
    // so the thread is started only once the files come from the disk.
    if (!CacheIsCold() || index + 1 >= names_.size()) return;
    started_ = true;
    reached_ = index;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // Without the thread files are read as the driver comes to them.
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reached_ = index;
  }
  moved_.notify_one();
}

void Prefetcher::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (size_t next = reached_ + 1; next < names_.size(); ++next) {
    moved_.wait(lock, [&] { return stopping_ || next < reached_ + Window; });
    if (stopping_) return;
    if (next <= reached_) continue;
    lock.unlock();
    PrefetchFile(names_[next].c_str());
    lock.lock();
  }
}
