#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "input_file.h"

// Where the report goes. The program writes the descriptor itself: a
// buffer of the C library, on a failed write, drops part of what it holds
// and goes on with what comes next, which splices half a line into the
// next one.
class ReportOutput {
 public:
  enum Outcome {
    kWritten,      // some bytes were taken; *written says how many
    kInterrupted,  // a signal came first and nothing was taken: try again
    kStopped,      // a stop was requested while the output took nothing
    kFailed,       // the write failed; ErrorText says why
  };
  virtual ~ReportOutput() = default;
  // The report's text in the bytes this output takes, in *encoded, or false
  // where they are the text's own. The names in it are what the directory
  // listing gave; where the platform shows names in an encoding other than
  // the one the program works with inside, the text is converted on its way
  // out. May throw for want of memory.
  virtual bool Encode(const char* /*text*/, size_t /*size*/, std::string* /*encoded*/) const {
    return false;
  }
  // One write of up to size bytes. It waits while the output takes nothing
  // (a full pipe), but never past a request to stop the run.
  virtual Outcome Write(const char* data, size_t size, size_t* written) = 0;
  // Takes back the last `size` bytes written, where the output is a file
  // that can be shortened and nothing has been written after them.
  virtual void TakeBack(size_t size) = 0;
  // The system's text for the error of the write that failed or stopped.
  virtual const char* ErrorText() const = 0;
  // The system's text for an error of the platform (errno on POSIX, the
  // last error on Windows), or for want of memory (kNoMemory). Needs no
  // memory.
  static constexpr int kNoMemory = -1;
  virtual const char* SystemText(int error) const = 0;
  // Says a line (without its line end) on standard error. Needs no memory,
  // and gives the line up rather than wait past a request to stop the run
  // (standard error may be the same full pipe as the report).
  virtual void Tell(const char* line) = 0;
};

// Room enough for the output of any platform.
constexpr size_t kOutputRoom = 320;

// Makes in `room` the output under a stream of the C library, written past
// its buffer, and returns it; null for no stream. Needs no memory, so that a
// report can always begin.
ReportOutput* MakeOutput(std::FILE* stream, void* room);

// The file under a stream, where the stream writes to one: what a run must
// not take for one of its entries.
bool StreamFileIdentity(std::FILE* stream, FileIdentity* identity);
