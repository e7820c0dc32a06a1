#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "content_hashes.h"
#include "directory.h"
#include "open_directory.h"

// Opening and reading a file, and remembering where it came from, so that a
// later rewrite goes to the very file that was read and can tell whether
// anything changed it meanwhile.

// What a file was when it was read. A write by another program, or another
// file or a link put in its place, changes at least one of these.
struct FileIdentity {
  uint64_t volume = 0;  // device, or volume serial number
  uint64_t index = 0;   // inode, or file index
  uint64_t size = 0;
  int64_t modified = 0;  // last write time, to the system's finest unit
  int64_t changed = 0;   // last change of the inode (0 where there is none)

  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && index == other.index && size == other.size &&
           modified == other.modified && changed == other.changed;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
  // The same file, whatever its size or time stamps say now.
  bool SameFile(const FileIdentity& other) const {
    return volume == other.volume && index == other.index;
  }
};

// The handle a file was read through, closed with its last holder. It stays
// open from the read to the commit of the rewrite that follows, so that the
// rewrite works on the very file that was read and can keep writers out of
// it meanwhile (see Stage in replace.h).
class ReadHandle {
 public:
  explicit ReadHandle(intptr_t handle) : handle_(handle) {}
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;
  ~ReadHandle() { Close(); }
  // -1 once closed.
  intptr_t get() const { return handle_; }
  // Closes it before its last holder goes, for a commit that the open
  // handle would hinder (Windows).
  void Close();

 private:
  intptr_t handle_;
};

// Where the content held came from: the directory that really holds the file
// (after following a symbolic link), the file's name in it, what the file
// was when it was read, and the handle it was read through.
struct FileOrigin {
  std::shared_ptr<const Directory> directory;
  std::string name;
  FileIdentity identity;
  // The hashes of the content as it was read.
  ContentHashes content;
  // Reached through a link: its directory may be another than the one listed.
  bool linked = false;
  std::shared_ptr<ReadHandle> file;
  // Another program had the file open for writing when it was read (seen
  // on Windows, where the read keeps writers out): it is never written.
  bool held_elsewhere = false;
  // Where the times of the file could not show a write made right after
  // the read (see TimesMayHideAChange): the content is compared with its
  // hashes once more before the file is replaced.
  bool confirm_content = false;
};

// Anything that delivers a file's bytes; the reading loop of FileBuffer works
// on this, so that tests can hand it any pattern of reads and failures.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The size reported before reading; the bytes delivered may differ.
  virtual uint64_t size() const = 0;
  // Reads up to count bytes; returns how many, 0 at the end, -1 on an error.
  virtual int64_t Read(uint8_t* buffer, size_t count) = 0;
};

class InputFile : public ByteSource {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens the regular file that path names, or that the symbolic link there
  // leads to when the link belongs to the running user or to the owner of
  // that file. Anything but a regular file fails without being opened. For a
  // plain name, listed is what the listing of the working directory said it
  // is; only where it could not tell is the entry examined before the open.
  // On success origin holds the handle as well.
  bool Open(const char* path, FileOrigin* origin, EntryType listed = EntryType::kUnknown);
  uint64_t size() const override { return size_; }
  int64_t Read(uint8_t* buffer, size_t count) override;

 private:
  // Takes over an open handle, and closes it should that fail.
  void Hold(intptr_t handle) {
    try {
      file_ = std::make_shared<ReadHandle>(handle);
    } catch (...) {
      ReadHandle closed(handle);
      throw;
    }
  }

  std::shared_ptr<ReadHandle> file_;
  uint64_t size_ = 0;
};

// What the name in origin's directory leads to now, without following a link;
// false when it leads nowhere or cannot be examined.
bool CurrentIdentity(const FileOrigin& origin, FileIdentity* identity);

// What the open file behind handle is now, in the form CurrentIdentity and
// FileOrigin give: compare identities with == and SameFile only, so that the
// volume is never left out.
bool HandleIdentity(intptr_t handle, FileIdentity* identity);

// Whether a write by another program right after the read could leave the
// identity as it was: where the file system keeps whole seconds (FAT,
// exFAT, many network file systems), or where the file was last changed so
// shortly before the read that a change in the same tick of the file
// system's clock would not show.
bool TimesMayHideAChange(const FileIdentity& identity);
