// FixLines on the content of the "large" corpus shape, beside memcpy of the
// same bytes, and Load of a 1 MiB and a 1 GiB file: the bytes per second of
// the two loads show whether loading stays linear in the size. Load of a
// 256 MiB file once as ticfix loads it, asking for large pages, and once with
// large pages refused to the process, each with its page faults.
//
// Every block comes fresh from the system, as for the first file of a run:
// otherwise the allocator would hand the 1 MiB load the same warm pages each
// time while the 1 GiB load pays for its pages, and the two would not compare.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "file_buffer.h"
#include "memory.h"

namespace {

const std::string& LargeContent() {
  static const std::string content = [] {
    std::string s;
    CorpusGenerator(7).AppendLines(&s, size_t{64} << 20, 50, 600);
    return s;
  }();
  return content;
}

void BM_FixLines(benchmark::State& state) {
  const std::string& content = LargeContent();
  FileBuffer buffer;
  for (auto _ : state) {
    state.PauseTiming();
    buffer.Clear();
    // With the two bytes of room Load leaves, so that the lines are
    // rebuilt within the block as in a run.
    buffer.data = static_cast<uint8_t*>(std::malloc(content.size() + 2));
    std::memcpy(buffer.data, content.data(), content.size());
    buffer.length = static_cast<uint32_t>(content.size());
    state.ResumeTiming();
    benchmark::DoNotOptimize(buffer.FixLines());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content.size()));
}
BENCHMARK(BM_FixLines)->Unit(benchmark::kMillisecond);

// Into a fresh block each time: what a rebuild into a second block would
// cost at the least.
void BM_Memcpy(benchmark::State& state) {
  const std::string& content = LargeContent();
  for (auto _ : state) {
    void* block = AllocateBlock(content.size() + 2);
    std::memcpy(block, content.data(), content.size());
    benchmark::DoNotOptimize(block);
    benchmark::ClobberMemory();
    std::free(block);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// A name of its own, so that runs side by side never share a file.
std::string WriteLoadFile(size_t mib) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/ticfix-load-bench-XXXXXX.tic";
  const int fd = mkstemps(path.data(), 4);
  if (fd < 0) return path;
  std::vector<char> chunk(1 << 20, 'x');
  FILE* f = fdopen(fd, "wb");
  for (size_t done = 0; done < mib; ++done) std::fwrite(chunk.data(), 1, chunk.size(), f);
  std::fclose(f);
  return path;
}

long MinorFaults() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void BM_Load(benchmark::State& state) {
  const size_t size = size_t(state.range(0)) << 20;
  const std::string path = WriteLoadFile(size_t(state.range(0)));
  FileBuffer buffer;
  for (auto _ : state) {
    if (!buffer.Load(path.c_str())) state.SkipWithError("load failed");
    state.PauseTiming();
    buffer.Clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  std::remove(path.c_str());
}
// Several rounds, so that the system has backed the memory once before.
BENCHMARK(BM_Load)->Arg(1)->Arg(1024)->MinTime(3)->Unit(benchmark::kMillisecond);

// Argument 1: as ticfix loads; 0: the same with large pages refused to the
// process, as if no advice were given on a system that backs only advised
// memory by large pages.
void BM_LoadLargePages(benchmark::State& state) {
  const std::string path = WriteLoadFile(256);
  const bool refused = state.range(0) == 0;
  if (refused) prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  FileBuffer buffer;
  const long before = MinorFaults();
  for (auto _ : state) {
    if (!buffer.Load(path.c_str())) state.SkipWithError("load failed");
    state.PauseTiming();
    buffer.Clear();
    state.ResumeTiming();
  }
  state.counters["faults"] =
      benchmark::Counter(double(MinorFaults() - before), benchmark::Counter::kAvgIterations);
  if (refused) prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
  std::remove(path.c_str());
}
BENCHMARK(BM_LoadLargePages)
    ->ArgName("advice")
    ->Arg(1)
    ->Arg(0)
    ->MinTime(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
