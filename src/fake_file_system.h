#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "file_guard.h"
#include "file_system.h"

// One directory of files in memory behind the file-system seam, whose
// steps can be made to fail or to let something happen first, so that what
// a run does with each outcome is tested without touching a disk. Steps
// may come from several threads at once, as reads and flushes do.
class FakeFileSystem : public FileSystem {
 public:
  // kCopies: the removal of copies equal to their file.
  enum Step { kOpen, kRead, kStage, kFlush, kCommit, kSync, kCopies };

  FakeFileSystem();
  // Empty again, with nothing scripted.
  void Clear();

  // A new file under name, in the place of what name was.
  void Put(const std::string& name, const std::string& bytes);
  // Another program's write into the file that name leads to: the same
  // file with new content.
  void Write(const std::string& name, const std::string& bytes);
  void Remove(const std::string& name);
  bool Exists(const std::string& name) const;
  // A second name for the file that `existing` names.
  void Link(const std::string& name, const std::string& existing);
  // Another program's change of the file's metadata only (a chmod).
  void ChangeMetadata(const std::string& name);
  // Another program takes a lock on the file that name leads to, or opens
  // it for writing (which breaks a run's lease), and holds it so.
  void LockElsewhere(const std::string& name);
  void OpenForWriting(const std::string& name);
  std::string Content(const std::string& name) const;
  // Every name, in order.
  std::vector<std::string> Names() const;
  // What a load of name gives.
  FileOrigin Origin(const std::string& name) const;

  // A second name that leads to the file `existing` names as a link does,
  // a repaired copy beside the file's own name where copy is true.
  void LinkTo(const std::string& name, const std::string& existing, bool copy = false);
  // A repaired copy beside the name `beside` that holds bytes, and whether
  // one is there.
  void PutCopy(const std::string& beside, const std::string& bytes);
  bool HasCopy(const std::string& beside) const;
  // Stages fail for want of space where the temporary files would then
  // hold more than `bytes`.
  void SetSpace(size_t bytes) { space_ = bytes; }
  // The step fails for the file that name leads to now, under any of its
  // names; `times` failures, then it succeeds.
  void Fail(Step step, const std::string& name, int times = 1 << 30, bool lacking = false);
  // The overwrite in place of the file that name leads to stops half way,
  // its repaired copy kept beside it.
  void CutShort(const std::string& name);
  // Runs action (which may throw) right before the step for that file.
  void Before(Step step, const std::string& name, std::function<void()> action);

  void FailSync() { fail_sync_ = true; }
  void SetDescriptorLimit(size_t limit) { descriptor_limit_ = limit; }

  // Temporary files that exist now, and the most that existed at once.
  size_t temporaries() const { return temps_.size(); }
  size_t most_temporaries() const { return most_temps_; }
  // Repaired copies kept beside half-written files.
  size_t copies() const { return copies_; }
  // The steps taken, in order: "open a.tic", "read a.tic", "stage a.tic",
  // "flush a.tic", "commit a.tic", "sync".
  const std::vector<std::string>& log() const { return log_; }

  std::unique_ptr<ByteSource> Open(const std::string& listed, EntryType type,
                                   FileOrigin* origin) override;
  bool Stage(const FileOrigin& origin, const uint8_t* data, size_t length,
             StagedFile* staged) override;
  bool Flush(StagedFile& staged) override;
  bool Commit(StagedFile& staged) override;
  bool Discard(StagedFile& staged) override;
  bool SyncDirectory(const Directory& directory) override;
  bool RepairedCopyBeside(const FileOrigin& origin) override;
  bool TakeEqualCopies(const FileOrigin& origin) override;
  size_t DescriptorLimit() override { return descriptor_limit_; }
  // What the name in origin's directory leads to now, without following a
  // link; false when it leads nowhere.
  bool CurrentIdentity(const FileOrigin& origin, FileIdentity* identity);

 private:
  struct File {
    uint64_t index;
    std::string bytes;
    int64_t modified;
    int64_t changed;
  };
  struct Script {
    int failures = 0;
    bool lacking = false;
    bool cut_short = false;
    std::function<void()> before;
  };
  class Source;
  // What the guard at a commit sees: the file read is the open one, named
  // by its index.
  class Facts : public GuardFacts {
   public:
    explicit Facts(FakeFileSystem& files) : files_(files) {}
    bool NameIdentity(const FileOrigin& origin, FileIdentity* identity) override {
      return files_.CurrentIdentity(origin, identity);
    }
    bool OpenIdentity(intptr_t file, FileIdentity* identity) override;
    bool LockedElsewhere(intptr_t file, bool) override {
      return files_.locked_.count(static_cast<uint64_t>(file)) != 0;
    }
    bool OpenedForWriting(const StagedFile& staged) override {
      return files_.open_for_writing_.count(staged.origin.identity.index) != 0;
    }
    bool ContentAsRead(intptr_t, const FileOrigin&) override { return true; }

   private:
    FakeFileSystem& files_;
  };
  // Runs what is scripted for the step; false when the step is to fail.
  bool Scripted(Step step, const FileOrigin& origin, Failure* failure);
  FileIdentity IdentityOf(const File& file) const;

  // Recursive: a scripted action may change the files in the middle of a step.
  mutable std::recursive_mutex mutex_;
  std::shared_ptr<const Directory> directory_;
  std::map<std::string, std::shared_ptr<File>> names_;
  // Names that are links, and the names they lead to.
  std::map<std::string, std::string> links_;
  std::set<std::string> copies_beside_;
  // Every file opened, by index, whatever became of its names since.
  std::map<uint64_t, std::shared_ptr<File>> opened_;
  std::set<uint64_t> locked_;
  std::set<uint64_t> open_for_writing_;
  Facts facts_{*this};
  std::map<std::string, std::string> copy_bytes_;
  std::map<intptr_t, std::string> temps_;
  std::map<std::pair<Step, uint64_t>, Script> scripts_;
  std::vector<std::string> log_;
  uint64_t next_index_ = 1;
  int64_t clock_ = 1;
  intptr_t next_handle_ = 100;
  bool fail_sync_ = false;
  size_t descriptor_limit_ = 1024;
  size_t most_temps_ = 0;
  size_t copies_ = 0;
  size_t space_ = SIZE_MAX;
};
