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

void WriteLine(HANDLE handle, const char* line) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  std::string text = std::string(line) + "\r\n";
  DWORD written = 0;
  std::wstring wide;
  if (IsConsole(handle) && WideFromUtf8(text, &wide) && wide.size() <= UINT_MAX) {
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  } else {
    WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
}

// A console shows every name as the directory holds it. Anything else gets
// the bytes of the ANSI code page, as the narrow listing gave them, so that
// what scripts read from a file or a pipe is what it always was: with CR LF
// line ends where the stream was opened in text mode, as standard output is.
class HandleOutput : public ReportOutput {
 public:
  HandleOutput(HANDLE handle, bool text_mode)
      : handle_(handle), console_(IsConsole(handle)), text_mode_(text_mode) {}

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

  void Tell(const char* line) override {
    try {
      WriteLine(GetStdHandle(STD_ERROR_HANDLE), line);
    } catch (...) {
      // Without memory for the line, standard error stays silent.
    }
  }

 private:
  // A stop cuts a waiting write short (see stop_requests_win32.cpp).
  Outcome Failed() {
    error_ = GetLastError();
    return error_ == ERROR_OPERATION_ABORTED && StopRequested() ? kStopped : kFailed;
  }

  HANDLE handle_;
  bool console_;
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
  return HandleIdentity(reinterpret_cast<intptr_t>(handle), identity);
}
