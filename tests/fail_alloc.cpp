// Preloaded into a dynamically linked ticfix, this makes one allocation of
// the C library fail, so that a test can fail each allocation of a run in
// turn and watch what the run does without that memory.
//
//   TICFIX_FAIL_ALLOC=N       the N-th call of malloc, calloc or realloc
//                             returns null (0 or unset: none fails)
//   TICFIX_FAIL_ALLOC_ALL=1   and so does every call after it
//   TICFIX_FAIL_ALLOC_LOG=F   appends "failed N" to F at the first failure
//                             and "listed N" when the first directory
//                             listing is closed, N being the count of calls
//                             so far
//   TICFIX_FAIL_ALLOC_TRACE=1 and the stack of the first failure after it
//
// At the exit the log gets "open TARGET" for every descriptor still open
// beyond standard input, output and error (a pipe as "pipe:"), so that a
// test sees what a run leaves open.
//
// operator new allocates through malloc, so it fails at the same count.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
}

namespace {

std::atomic<unsigned long> calls{0};
unsigned long fail_at = 0;
bool fail_all = false;
bool trace = false;
const char* log_path = nullptr;
std::atomic<bool> failed_once{false};
std::atomic<bool> listed_once{false};
int (*real_closedir)(DIR*) = nullptr;

// Neither getenv nor this allocates.
void LogLine(const char* line, int n, bool with_stack = false) {
  const int fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (n <= 0 || write(fd, line, static_cast<size_t>(n)) < 0) {
  }
  if (with_stack) {
    void* frames[32];
    backtrace_symbols_fd(frames, backtrace(frames, 32), fd);
  }
  close(fd);
}

void Log(const char* what, unsigned long count, bool with_stack = false) {
  if (log_path == nullptr) return;
  char line[64];
  LogLine(line, std::snprintf(line, sizeof line, "%s %lu\n", what, count), with_stack);
}

// Read through system calls alone, which allocate nothing, after the
// program's own objects are gone: a destructor of the preloaded library
// runs after those of the program.
__attribute__((destructor)) void LogOpenDescriptors() {
  if (log_path == nullptr) return;
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  static char entries[1 << 16];
  static char lines[1 << 16];
  size_t used = 0;
  const ssize_t n = getdents64(dir, entries, sizeof entries);
  for (ssize_t at = 0; at < n;) {
    const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
    at += entry->d_reclen;
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= 2 || fd == dir) continue;
    char target[4096];
    const ssize_t length = readlinkat(dir, entry->d_name, target, sizeof target - 1);
    if (length < 0) continue;
    target[length] = '\0';
    if (std::strncmp(target, "pipe:", 5) == 0) target[5] = '\0';
    const int added = std::snprintf(lines + used, sizeof lines - used, "open %s\n", target);
    if (added > 0 && static_cast<size_t>(added) < sizeof lines - used)
      used += static_cast<size_t>(added);
  }
  close(dir);
  LogLine(lines, static_cast<int>(used));
}

__attribute__((constructor)) void Setup() {
  if (const char* n = std::getenv("TICFIX_FAIL_ALLOC")) fail_at = std::strtoul(n, nullptr, 10);
  if (const char* all = std::getenv("TICFIX_FAIL_ALLOC_ALL")) fail_all = std::strcmp(all, "1") == 0;
  log_path = std::getenv("TICFIX_FAIL_ALLOC_LOG");
  if (const char* t = std::getenv("TICFIX_FAIL_ALLOC_TRACE")) trace = std::strcmp(t, "1") == 0;
  // The first backtrace loads what it needs; later ones allocate nothing.
  void* frame;
  if (trace) backtrace(&frame, 1);
  real_closedir = reinterpret_cast<int (*)(DIR*)>(dlsym(RTLD_NEXT, "closedir"));
  // What the loader allocated before is the same in every run: counting
  // starts here.
  calls = 0;
}

}  // namespace

// A breakpoint here shows in the debugger which allocation fails.
extern "C" __attribute__((noinline)) void ticfix_allocation_fails() { asm volatile(""); }

namespace {

// Whether this call is the one that fails, or one after it when all do.
bool Fails() {
  const unsigned long n = calls.fetch_add(1) + 1;
  if (fail_at == 0 || n < fail_at || (n > fail_at && !fail_all)) return false;
  if (!failed_once.exchange(true)) Log("failed", n, trace);
  ticfix_allocation_fails();
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" {

void* malloc(size_t size) { return Fails() ? nullptr : __libc_malloc(size); }

void* calloc(size_t count, size_t size) { return Fails() ? nullptr : __libc_calloc(count, size); }

void* realloc(void* block, size_t size) {
  // A realloc to size 0 frees, and one that fails leaves the block as it was.
  if (size != 0 && Fails()) return nullptr;
  return __libc_realloc(block, size);
}

int closedir(DIR* dir) {
  if (!listed_once.exchange(true)) Log("listed", calls.load());
  return real_closedir(dir);
}

}  // extern "C"
