#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "directory.h"

/*
 * Asks the system to start reading the next files of the listing while the
 * driver works on the current one. With a cold cache every file costs a
 * wait for the disk; with the next Window files already on their way, the
 * disk serves many requests at once instead of one after another. A thread
 * of its own does the asking, started once reads come from the disk, so that
 * a warm cache costs nothing: every Stride entries the driver reaches, the
 * system's count of bytes read from the disk is looked at, and two strides
 * in a row that read at least ColdStride bytes start the thread.
 */
class Prefetcher {
 public:
  static constexpr size_t Window = 64;
  static constexpr size_t Stride = Window / 4;
  // Four pages: a quarter of a stride's files, at the least, came from the
  // disk. Less is the odd block of metadata, not a cold cache.
  static constexpr uint64_t ColdStride = uint64_t{4} * 4096;

  // The counts and the asking are the system's (page_cache.h) unless a test
  // gives its own.
  explicit Prefetcher(const std::vector<DirectoryEntry>& entries,
                      std::function<uint64_t()> disk_reads = nullptr,
                      std::function<void(const DirectoryEntry&)> fetch = nullptr);
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;
  ~Prefetcher();

  // The driver has come to entries[index].
  void Reached(size_t index);
  // Whether the thread that reads ahead was started.
  bool reading_ahead() const { return started_; }

 private:
  void Run();

  const std::vector<DirectoryEntry>& entries_;
  std::function<uint64_t()> disk_reads_;
  std::function<void(const DirectoryEntry&)> fetch_;
  uint64_t disk_reads_seen_ = 0;
  size_t cold_strides_ = 0;
  std::mutex mutex_;
  std::condition_variable moved_;
  bool started_ = false;
  size_t reached_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};
