#pragma once

#include <cstdint>

// The whole content of one file as one block of raw bytes. The block is
// owned by the instance and comes from malloc, so that it can be resized in
// place while the file is read.
class FileBuffer {
 public:
  // 254 content bytes and the CR LF after them fill a 256-byte line record.
  static constexpr uint32_t MaxLineLength = 254;
  static constexpr uint32_t InitialCapacity = 0x8000;
  static constexpr uint32_t ReadChunkSize = 0x2000;
  static constexpr uint32_t NothingHeld = 0xFFFFFFFFu;
  // The CR LF that FixLines may add must still fit in a byte count that
  // stays below NothingHeld.
  static constexpr uint32_t MaxContentLength = NothingHeld - 3;

  FileBuffer() = default;
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  virtual ~FileBuffer();

  virtual bool Load(const char* path);
  virtual bool FixLines();
  virtual bool Save(const char* path);
  virtual void Clear();

  uint32_t length = NothingHeld;
  uint8_t* data = nullptr;

 private:
  void Release();
};
