#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "console.h"
#include "stop_requests.h"
#include "wide_name_win32.h"

namespace {

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

/*
 * A write to a pipe that nobody reads waits until someone does, and under
 * Wine no CancelSynchronousIo reaches it. So a pipe is written on a thread
 * of its own, while the thread that asked waits for the write or for a
 * stop, whichever comes first. A write given up on a stop stays waiting on
 * its thread, which ends with the process; nothing more is written then.
 * The bytes are copied into room of the writer's own, which lives as long
 * as the process: the write may still read them after it was given up.
 */
class PipeWriter {
 public:
  static constexpr DWORD kPiece = 8192;
  enum Outcome { kDone, kStopped, kNoThread };

  // Writes up to kPiece bytes of data; kNoThread where no thread can be
  // had, and the caller writes itself.
  Outcome Write(HANDLE handle, const char* data, size_t size, DWORD* written, DWORD* error) {
    if (given_up_) return kStopped;
    if (!Started()) return kNoThread;
    handle_ = handle;
    size_ = size > kPiece ? kPiece : static_cast<DWORD>(size);
    std::memcpy(piece_, data, size_);
    SetEvent(go_);
    const HANDLE waits[2] = {done_, reinterpret_cast<HANDLE>(StopHandle())};
    const DWORD woke = WaitForMultipleObjects(waits[1] != nullptr ? 2 : 1, waits, FALSE, INFINITE);
    if (woke != WAIT_OBJECT_0) {
      given_up_ = true;
      return kStopped;
    }
    *written = written_;
    *error = ok_ ? 0 : error_;
    return kDone;
  }

 private:
  bool Started() {
    if (thread_ != nullptr) return true;
    if (tried_) return false;
    tried_ = true;
    go_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    done_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (go_ != nullptr && done_ != nullptr)
      thread_ =
          CreateThread(nullptr, 64 << 10, Serve, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    return thread_ != nullptr;
  }

  static DWORD WINAPI Serve(void* self) {
    auto* w = static_cast<PipeWriter*>(self);
    for (;;) {
      WaitForSingleObject(w->go_, INFINITE);
      w->written_ = 0;
      w->ok_ = WriteFile(w->handle_, w->piece_, w->size_, &w->written_, nullptr);
      w->error_ = w->ok_ ? 0 : GetLastError();
      SetEvent(w->done_);
    }
  }

  HANDLE thread_ = nullptr;
  HANDLE go_ = nullptr;
  HANDLE done_ = nullptr;
  bool tried_ = false;
  bool given_up_ = false;
  HANDLE handle_ = nullptr;
  DWORD size_ = 0;
  BOOL ok_ = FALSE;
  DWORD written_ = 0;
  DWORD error_ = 0;
  char piece_[kPiece];
};

// One for the report and standard error alike, which may be the same pipe.
PipeWriter pipe_writer;

bool IsPipe(HANDLE handle) { return GetFileType(handle) == FILE_TYPE_PIPE; }

// A line for standard error, made on the stack: it needs no memory but
// for a console's wide text, without which it is written as it is.
void WriteLine(HANDLE handle, const char* line) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  char text[512];
  const int length = std::snprintf(text, sizeof text, "%s\r\n", line);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof text) return;
  DWORD written = 0, error = 0;
  if (IsConsole(handle)) {
    try {
      std::wstring wide;
      if (WideFromUtf8(std::string(text, static_cast<size_t>(length)), &wide) &&
          wide.size() <= UINT_MAX) {
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
      }
    } catch (...) {
    }
  }
  if (IsPipe(handle)) {
    // Given up on a stop: standard error may be the report's own full pipe.
    if (pipe_writer.Write(handle, text, static_cast<size_t>(length), &written, &error) !=
        PipeWriter::kNoThread)
      return;
  }
  WriteFile(handle, text, static_cast<DWORD>(length), &written, nullptr);
}

// A console shows every name as the directory holds it. Anything else gets
// the bytes of the ANSI code page, as the narrow listing gave them, so that
// what scripts read from a file or a pipe is what it always was: with CR LF
// line ends where the stream was opened in text mode, as standard output is.
class HandleOutput : public ReportOutput {
 public:
  HandleOutput(HANDLE handle, bool text_mode)
      : handle_(handle),
        console_(IsConsole(handle)),
        pipe_(!console_ && IsPipe(handle)),
        text_mode_(text_mode) {}

  bool Encode(const char* text, size_t size, std::string* encoded) const override {
    if (console_) return false;
    const std::string ansi = AnsiFromUtf8(std::string(text, size));
    encoded->clear();
    encoded->reserve(ansi.size() + (text_mode_ ? ansi.size() / 8 : 0));
    for (const char c : ansi) {
      if (c == '\n' && text_mode_) *encoded += '\r';
      *encoded += c;
    }
    return true;
  }

  // A console takes a whole piece of text or fails; its text is converted
  // here, where it is written.
  Outcome Write(const char* data, size_t size, size_t* written) override {
    const DWORD piece = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    if (console_) {
      std::wstring wide;
      bool ok = false;
      try {
        ok = WideFromUtf8(std::string(data, size), &wide) && wide.size() <= UINT_MAX;
      } catch (...) {
      }
      if (ok) {
        const wchar_t* p = wide.data();
        size_t left = wide.size();
        while (left > 0) {
          DWORD n = 0;
          if (!WriteConsoleW(handle_, p, static_cast<DWORD>(left), &n, nullptr) || n == 0)
            return Failed();
          p += n;
          left -= n;
        }
        *written = size;
        return kWritten;
      }
    }
    DWORD n = 0;
    if (pipe_) {
      DWORD error = 0;
      switch (pipe_writer.Write(handle_, data, size, &n, &error)) {
        case PipeWriter::kDone:
          if (error == 0 && n > 0) {
            *written = n;
            return kWritten;
          }
          error_ = error != 0 ? error : ERROR_WRITE_FAULT;
          return kFailed;
        case PipeWriter::kStopped:
          error_ = ERROR_OPERATION_ABORTED;
          return kStopped;
        case PipeWriter::kNoThread:
          break;
      }
    }
    if (WriteFile(handle_, data, piece, &n, nullptr) && n > 0) {
      *written = n;
      return kWritten;
    }
    return Failed();
  }

  // Only where this run's bytes end the file: what another program
  // appended after them is never cut away.
  void TakeBack(size_t size) override {
    if (size == 0 || GetFileType(handle_) != FILE_TYPE_DISK) return;
    LARGE_INTEGER at = {}, end = {}, none = {};
    if (!SetFilePointerEx(handle_, none, &at, FILE_CURRENT) || !GetFileSizeEx(handle_, &end) ||
        at.QuadPart != end.QuadPart || at.QuadPart < static_cast<LONGLONG>(size))
      return;
    at.QuadPart -= static_cast<LONGLONG>(size);
    if (SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN)) SetEndOfFile(handle_);
  }

  const char* ErrorText() const override { return SystemText(static_cast<int>(error_)); }

  const char* SystemText(int error) const override {
    const DWORD code = error == kNoMemory ? ERROR_NOT_ENOUGH_MEMORY : static_cast<DWORD>(error);
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text_, sizeof text_, nullptr);
    while (n > 0 && (text_[n - 1] == '\r' || text_[n - 1] == '\n' || text_[n - 1] == ' ')) --n;
    if (n == 0) std::snprintf(text_, sizeof text_, "error %lu", code);
    else text_[n] = '\0';
    return text_;
  }

  void Tell(const char* line) override { WriteLine(GetStdHandle(STD_ERROR_HANDLE), line); }

 private:
  // A stop cuts a waiting write short (see stop_requests_win32.cpp).
  Outcome Failed() {
    error_ = GetLastError();
    return error_ == ERROR_OPERATION_ABORTED && StopRequested() ? kStopped : kFailed;
  }

  HANDLE handle_;
  bool console_;
  bool pipe_;
  bool text_mode_;
  DWORD error_ = 0;
  mutable char text_[256] = {};
};

}  // namespace

ReportOutput* MakeOutput(std::FILE* stream, void* room) {
  static_assert(sizeof(HandleOutput) <= kOutputRoom, "kOutputRoom is too small");
  if (stream == nullptr) return nullptr;
  std::fflush(stream);
  const int fd = _fileno(stream);
  // The mode can only be read by setting it; it is set back at once.
  const int mode = _setmode(fd, _O_BINARY);
  if (mode != -1) _setmode(fd, mode);
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  return new (room) HandleOutput(handle, mode != -1 && (mode & _O_TEXT) != 0);
}

bool StreamFileIdentity(std::FILE* stream, FileIdentity* identity) {
  if (stream == nullptr) return false;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) return false;
  if (HandleIdentity(reinterpret_cast<intptr_t>(handle), identity)) return true;
  // A handle opened for writing alone (a shell's >>) may not read the
  // file's attributes: a handle of its own to the same file may.
  const HANDLE own = ReOpenFile(handle, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (own == INVALID_HANDLE_VALUE) return false;
  const bool known = HandleIdentity(reinterpret_cast<intptr_t>(own), identity);
  CloseHandle(own);
  return known;
}
