#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/*
 * Asks the system to start reading the next files of the listing while the
 * driver works on the current one. With a cold cache every file costs a
 * wait for the disk; with the next Window files already on their way, the
 * disk serves many requests at once instead of one after another. A thread
 * of its own does the asking, started once reads have had to wait, so that
 * a warm cache costs nothing.
 */
class Prefetcher {
 public:
  static constexpr size_t Window = 64;

  explicit Prefetcher(const std::vector<std::string>& names) : names_(names) {}
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;
  ~Prefetcher();

  // The driver has come to names[index].
  void Reached(size_t index);

 private:
  void Run();

  const std::vector<std::string>& names_;
  std::mutex mutex_;
  std::condition_variable moved_;
  bool started_ = false;
  size_t reached_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};
