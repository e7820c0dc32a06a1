#pragma once

#include <cstdint>
#include <string>

#include "file_system.h"
#include "input_file.h"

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

  // Loads the file at path; listed is what the directory listing said it is.
  virtual bool Load(const char* path, EntryType listed = EntryType::kUnknown);
  // Rebuilds the lines within the block held (see RebuildLines); true when
  // a line was cut.
  virtual bool FixLines();
  // Puts the content in the place of the file at path through the steps a
  // run takes for each file it rewrites (see FileSystem): true once the new
  // content is in place, which is when a run reports "fixed" alone. When
  // path is the one loaded, the file must still be exactly what was read.
  virtual bool Save(const char* path);
  virtual void Clear();

  // Reads everything source delivers as the new content of the file that
  // origin describes (as FileSystem::Open gave them); what Load does once
  // the file is open.
  bool LoadOpened(ByteSource& source, const FileOrigin& opened);
  // The same for a source of no file.
  bool LoadFrom(ByteSource& source);

  /*
   * Rebuilds `length` bytes of lines from `in` into `out`: each line keeps at
   * most MaxLineLength bytes and ends in CR LF, and empty lines are left out.
   * Returns the rebuilt length, at most length + 2, and sets *cut when a
   * line was cut. `out` may be `in` itself when two bytes of room follow the
   * content: no line ever grows except a last one without CR LF, which takes
   * those two bytes, so the output never overtakes what is still to read.
   */
  static uint32_t RebuildLines(const uint8_t* in, uint32_t length, uint8_t* out, bool* cut);

  uint32_t length = NothingHeld;
  uint8_t* data = nullptr;
  // The file the content was loaded from.
  FileOrigin origin;

 private:
  void Release();
  bool ReadOpened(ByteSource& source, const FileOrigin& opened);
  bool ReadAll(ByteSource& source);

  // The size of the block, where this instance allocated it (0 otherwise).
  size_t capacity_ = 0;
  std::string loaded_path_;
};
