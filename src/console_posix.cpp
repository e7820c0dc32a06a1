#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "console.h"
#include "stop_requests.h"

namespace {

// Names are bytes on POSIX systems and are written exactly as listed.
class DescriptorOutput : public ReportOutput {
 public:
  explicit DescriptorOutput(int fd) : fd_(fd) {}

  Outcome Write(const char* data, size_t size, size_t* written) override {
    if (!WaitToWrite(fd_)) {
      error_ = EINTR;
      return kStopped;
    }
    const ssize_t n = write(fd_, data, size);
    if (n > 0) {
      *written = static_cast<size_t>(n);
      return kWritten;
    }
    // Another program may have made the descriptor non-blocking: the wait
    // above then does what the write does not.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return kInterrupted;
    error_ = n == 0 ? EIO : errno;
    return kFailed;
  }

  // Only where this run's bytes end the file: what another program
  // appended after them (a log shared with it) is never cut away.
  void TakeBack(size_t size) override {
    struct stat st;
    if (size == 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const off_t at = lseek(fd_, 0, SEEK_CUR);
    const auto back = static_cast<off_t>(size);
    if (at < back || at != st.st_size) return;
    if (ftruncate(fd_, at - back) == 0) lseek(fd_, at - back, SEEK_SET);
  }

  const char* ErrorText() const override { return std::strerror(error_); }

  const char* SystemText(int error) const override {
    return std::strerror(error == kNoMemory ? ENOMEM : error);
  }

  // Waited for as the report is: a write blocked on a full pipe would be
  // restarted after the stop's signal, for as long as nobody reads.
  void Tell(const char* line) override {
    char text[512];
    const int length = std::snprintf(text, sizeof text, "%s\n", line);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof text) return;
    size_t done = 0;
    while (done < static_cast<size_t>(length)) {
      if (!WaitToWrite(STDERR_FILENO)) return;
      const ssize_t n = write(STDERR_FILENO, text + done, static_cast<size_t>(length) - done);
      if (n > 0) done += static_cast<size_t>(n);
      else if (n == 0 || (errno != EINTR && errno != EAGAIN)) return;
    }
  }

 private:
  int fd_;
  int error_ = 0;
};

}  // namespace

ReportOutput* MakeOutput(std::FILE* stream, void* room) {
  static_assert(sizeof(DescriptorOutput) <= kOutputRoom, "kOutputRoom is too small");
  if (stream == nullptr) return nullptr;
  std::fflush(stream);
  return new (room) DescriptorOutput(fileno(stream));
}

bool StreamFileIdentity(std::FILE* stream, FileIdentity* identity) {
  struct stat st;
  if (stream == nullptr || fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return HandleIdentity(fileno(stream), identity);
}
