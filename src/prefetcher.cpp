#include "prefetcher.h"

#include <system_error>
#include <utility>

#include "page_cache.h"

Prefetcher::Prefetcher(const std::vector<DirectoryEntry>& entries,
                       std::function<uint64_t()> disk_reads,
                       std::function<void(const DirectoryEntry&)> fetch)
    : entries_(entries),
      disk_reads_(disk_reads ? std::move(disk_reads) : BytesReadFromDisk),
      fetch_(fetch ? std::move(fetch) : PrefetchFile) {
  // What reading the listing itself took from the disk says nothing of the
  // files.
  disk_reads_seen_ = disk_reads_();
}

Prefetcher::~Prefetcher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  moved_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Prefetcher::Reached(size_t index) {
  if (index % Stride != 0 || index == 0) return;
  if (!started_) {
    const uint64_t now = disk_reads_();
    cold_strides_ = now - disk_reads_seen_ >= ColdStride ? cold_strides_ + 1 : 0;
    disk_reads_seen_ = now;
    // A process with a second thread pays for it in every call on a file,
    // so the thread is started only once the files come from the disk.
    if (cold_strides_ < 2 || index + 1 >= entries_.size()) return;
    started_ = true;
    reached_ = index;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      // Without the thread (or the memory for it) files are read as the
      // driver comes to them.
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
  for (size_t next = reached_ + 1; next < entries_.size(); ++next) {
    moved_.wait(lock, [&] { return stopping_ || next < reached_ + Window; });
    if (stopping_) return;
    if (next <= reached_) continue;
    lock.unlock();
    fetch_(entries_[next]);
    lock.lock();
  }
}
