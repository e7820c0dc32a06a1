#include <windows.h>

#include <climits>

#include "console.h"
#include "wide_name_win32.h"

namespace {

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// A console shows every name as the directory holds it. Anything else gets
// the bytes of the ANSI code page, as the narrow listing gave them, so that
// what scripts read from a file or a pipe is what it always was.
void WriteConverted(std::FILE* out, const std::string& text) {
  if (out == stdout) {
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    std::wstring wide;
    if (IsConsole(console) && WideFromUtf8(text, &wide) && wide.size() <= UINT_MAX) {
      std::fflush(out);
      const wchar_t* p = wide.data();
      size_t left = wide.size();
      while (left > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(console, p, static_cast<DWORD>(left), &written, nullptr) || written == 0)
          return;
        p += written;
        left -= written;
      }
      return;
    }
  }
  const std::string ansi = AnsiFromUtf8(text);
  std::fwrite(ansi.data(), 1, ansi.size(), out);
}

}  // namespace

void WriteReportText(std::FILE* out, const std::string& text) {
  try {
    WriteConverted(out, text);
  } catch (...) {
    // Without memory for the conversion, the bytes as they are: a name
    // shown in another code page beats a report line lost.
    std::fwrite(text.data(), 1, text.size(), out);
  }
}
