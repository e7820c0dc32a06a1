#pragma once

#include <cstddef>
#include <cstdint>

// Reading a whole file by name, and replacing a file's content so that no
// failure and no interruption leaves it half written.

class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Opens path for reading, following symbolic links. Anything but a regular
  // file fails, and opening never waits on a FIFO or a device.
  bool Open(const char* path);
  // The size the system reported when the file was opened.
  uint64_t size() const { return size_; }
  // Reads up to count bytes; returns how many, 0 at the end, -1 on an error.
  int64_t Read(uint8_t* buffer, size_t count);

 private:
  intptr_t handle_ = -1;
  uint64_t size_ = 0;
};

// Makes `data` the content of the file at path. Until the new content is
// complete and on disk the old content stays in place; on failure the file is
// as it was and nothing else is left behind, except where the file had to be
// overwritten in place (see the platform file) and that failed half way.
bool ReplaceFileContent(const char* path, const uint8_t* data, size_t length);
