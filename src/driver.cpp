#include "driver.h"

#include <algorithm>
#include <memory>

#include "descriptor_table.h"
#include "prefetcher.h"
#include "prepared_entry.h"
#include "report.h"
#include "rewrite_group.h"
#include "thread_counts.h"
#include "worker_pool.h"

namespace {

// Fewer entries than this are not worth preparing side by side.
constexpr size_t kSideBySideFrom = 16;

class Driver {
 public:
  Driver(const std::vector<DirectoryEntry>& entries, FileSystem& files, Report& report,
         RewriteGroup& group, const RefusedFiles& refused_files, const RunSettings& settings)
      : entries_(entries),
        files_(files),
        report_(report),
        group_(group),
        refused_files_(refused_files),
        settings_(settings),
        prefetcher_(entries, settings.disk_reads, settings.fetch) {}

  void VisitAll();
  bool StopRequested() const { return settings_.stop_requested && settings_.stop_requested(); }

 private:
  // The entries of the window after the one visited.
  struct LaterEntries : RoomHolder {
    LaterEntries(Driver& d, size_t first, size_t last) : driver(d), from(first), end(last) {}
    void GiveBack() noexcept override;
    bool HoldRoom() const;
    Driver& driver;
    size_t from, end;
  };

  void MakeWindow();
  bool StartWorkers();
  void VisitAlone(size_t index);
  bool PrepareWindow(size_t first, size_t count);
  size_t VisitWindow(size_t first, size_t count, bool overlapped);
  void VisitOrLeaveOut(size_t index, PreparedEntry& prepared, LaterEntries rest);

  void VisitInTurn(size_t index, PreparedEntry& prepared, LaterEntries& rest);
  size_t BeginReport(const std::string& name);
  void ReadInTurn(const DirectoryEntry& listed, PreparedEntry& prepared);
  void CommitBeforeSecondName(const DirectoryEntry& listed, PreparedEntry& prepared);
  void RetryWithRoomGivenBack(const DirectoryEntry& listed, PreparedEntry& prepared,
                              LaterEntries& rest);
  void Conclude(size_t entry, PreparedEntry& prepared, LaterEntries& rest);

  const std::vector<DirectoryEntry>& entries_;
  FileSystem& files_;
  Report& report_;
  RewriteGroup& group_;
  const RefusedFiles& refused_files_;
  const RunSettings& settings_;
  Prefetcher prefetcher_;
  // Started with the first window: a run over a few entries makes no call
  // that it does not need.
  std::unique_ptr<WorkerPool> workers_;
  std::vector<PreparedEntry> window_;
  // An entry taken in its turn, outside a window.
  PreparedEntry single_;
  // Whether entries of the window were given back to make room.
  bool gave_back_ = false;
};

void Driver::LaterEntries::GiveBack() noexcept {
  for (size_t k = from; k < end; ++k) {
    if (driver.window_[k].outcome == PreparedEntry::kNotPrepared) continue;
    driver.window_[k].Reset();
    driver.gave_back_ = true;
  }
}

bool Driver::LaterEntries::HoldRoom() const {
  for (size_t k = from; k < end; ++k)
    if (driver.window_[k].holds_room()) return true;
  return false;
}

/*
 * The entries are taken a window at a time: the window's files are read,
 * rebuilt and staged side by side, then visited in listing order. A
 * commit while the window is visited ends it, and so does a lack of room
 * that made the window give back what it held: those after are prepared
 * once more, so that each sees what a run of one entry after another
 * would have seen.
 */
void Driver::VisitAll() {
  if (settings_.side_by_side) MakeWindow();
  size_t i = 0;
  while (i < entries_.size() && !StopRequested()) {
    const size_t n = std::min(entries_.size() - i, window_.size());
    if (n < kSideBySideFrom) {
      VisitAlone(i);
      ++i;
      continue;
    }
    if (workers_ == nullptr && !StartWorkers()) {
      // Without the memory for helpers, entries are visited one by one.
      window_.clear();
      continue;
    }
    const bool overlapped = PrepareWindow(i, n);
    i += VisitWindow(i, n, overlapped);
  }
}

void Driver::MakeWindow() {
  try {
    window_ = std::vector<PreparedEntry>(group_.max_files());
  } catch (...) {
    // Without the memory for it, entries are visited one by one.
  }
}

// The first helper thread is about to start: the descriptors a group holds
// at most are made room for while this thread is the only one.
bool Driver::StartWorkers() {
  SizeDescriptorTable(group_.max_files() * RewriteGroup::DescriptorsPerMember +
                      RewriteGroup::ReservedDescriptors);
  try {
    workers_ = std::make_unique<WorkerPool>(RunThreads().preparing, settings_.start);
  } catch (...) {
    return false;
  }
  return true;
}

void Driver::VisitAlone(size_t index) {
  prefetcher_.Reached(index);
  VisitOrLeaveOut(index, single_, LaterEntries(*this, 0, 0));
}

// The group before the window commits while the window is prepared; true
// when that commit put files in place, so that an entry whose file it
// rewrote is read once more in its turn.
bool Driver::PrepareWindow(size_t first, size_t count) {
  const size_t before = group_.commits();
  workers_->Post(count, [this, first](size_t k) {
    window_[k].Prepare(entries_[first + k], files_, refused_files_, true);
  });
  group_.Commit();
  workers_->Wait();
  return group_.commits() != before;
}

// Returns how many entries of the window were visited; the rest are given
// back, to be prepared once more in the next window.
size_t Driver::VisitWindow(size_t first, size_t count, bool overlapped) {
  const size_t commits = group_.commits();
  gave_back_ = false;
  size_t k = 0;
  while (k < count && !StopRequested()) {
    prefetcher_.Reached(first + k);
    if (overlapped && window_[k].outcome != PreparedEntry::kNotPrepared &&
        group_.LastCommitHad(window_[k].identity))
      window_[k].Reset();
    VisitOrLeaveOut(first + k, window_[k], LaterEntries(*this, k + 1, count));
    ++k;
    if (group_.commits() != commits || gave_back_) break;
  }
  LaterEntries(*this, k, count).GiveBack();
  return k;
}

void Driver::VisitOrLeaveOut(size_t index, PreparedEntry& prepared, LaterEntries rest) {
  try {
    VisitInTurn(index, prepared, rest);
  } catch (...) {
    // No memory even to show the name: the file is not touched.
    prepared.Reset();
    report_.Unreported();
  }
}

/*
 * An entry in its turn, prepared ahead or not. What the group commits
 * before it begins may have rewritten its file, and an entry read ahead
 * then is read once more; so is one whose read failed ahead, perhaps for
 * want of what others held. Descriptors, memory and space that the window's
 * entries after it hold are given back before this entry is refused for
 * want of them. Once the entry is begun nothing here throws, so that its
 * report always says what became of it.
 */
void Driver::VisitInTurn(size_t index, PreparedEntry& prepared, LaterEntries& rest) {
  const DirectoryEntry& listed = entries_[index];
  const size_t commits = group_.commits();
  const size_t entry = BeginReport(listed.name);
  const bool read_too_early = group_.commits() != commits;
  // A copy beside a linked file, seen ahead, may have been this run's own,
  // there only while the group before committed.
  if (prepared.outcome == PreparedEntry::kNotPrepared || read_too_early ||
      (prepared.ahead && (prepared.may_read_later() || prepared.repaired_copy_at_target)))
    ReadInTurn(listed, prepared);
  CommitBeforeSecondName(listed, prepared);
  RetryWithRoomGivenBack(listed, prepared, rest);
  Conclude(entry, prepared, rest);
}

// Begins the entry's report. Where there is no memory even for that, it is
// begun once more after the group has committed and given back what it held.
size_t Driver::BeginReport(const std::string& name) {
  group_.BeforeEntry();
  try {
    return report_.Entry(name);
  } catch (...) {
    group_.Commit();
    return report_.Entry(name);
  }
}

void Driver::ReadInTurn(const DirectoryEntry& listed, PreparedEntry& prepared) {
  prepared.Prepare(listed, files_, refused_files_, false);
}

// A second name of a file the group holds is read once the group has put
// the file in place, as a run of one entry after another reads it.
void Driver::CommitBeforeSecondName(const DirectoryEntry& listed, PreparedEntry& prepared) {
  if (prepared.outcome != PreparedEntry::kClean && prepared.outcome != PreparedEntry::kFixed)
    return;
  if (!group_.HasFile(prepared.identity)) return;
  prepared.Reset();
  group_.Commit(false);
  ReadInTurn(listed, prepared);
}

// A read that failed while the window's entries after this one held
// descriptors, memory or space is tried once more without them.
void Driver::RetryWithRoomGivenBack(const DirectoryEntry& listed, PreparedEntry& prepared,
                                    LaterEntries& rest) {
  if (!prepared.may_read_later() || !rest.HoldRoom()) return;
  rest.GiveBack();
  ReadInTurn(listed, prepared);
  CommitBeforeSecondName(listed, prepared);
}

void Driver::Conclude(size_t entry, PreparedEntry& prepared, LaterEntries& rest) {
  switch (prepared.outcome) {
    case PreparedEntry::kNotPrepared:
    case PreparedEntry::kUnreadable:
      report_.AddTo(entry, Report::FailedToRead);
      break;
    case PreparedEntry::kClean:
      break;
    case PreparedEntry::kFixed: {
      const FileBuffer& b = prepared.buffer;
      group_.Add(b.origin, b.data, b.length, entry, &prepared.staging, &rest);
      break;
    }
  }
  prepared.Reset();
}

}  // namespace

void RepairAll(const Lister& list, FileSystem& files, std::FILE* out, const RunSettings& settings) {
  // Begun first, as it needs no memory, so that a run that cannot name
  // every entry can always say so.
  Report report(out);
  bool listed = false;
  try {
    RefusedFiles refused_files;
    RewriteGroup group(report, files, settings.start,
                       settings.side_by_side ? RewriteGroup::MaxFiles : 1, &refused_files);
    std::vector<std::string> others;
    int error = 0;
    std::vector<DirectoryEntry> entries = list(&others, &error);
    if (error != 0) report.Unlisted(error);
    listed = true;
    refused_files.NoteListed(&entries, others, files);
    if (settings.report_file.index != 0) refused_files.Note(settings.report_file);
    Driver driver(entries, files, report, group, refused_files, settings);
    driver.VisitAll();
    if (driver.StopRequested()) {
      group.Abandon();
    } else {
      group.Commit();
    }
    report.Release();
  } catch (...) {
    // Only what comes before the first entry can end up here (no memory
    // for the listing), and no file has been touched then.
    if (listed) {
      report.Unreported();
    } else {
      report.Unlisted(ReportOutput::kNoMemory);
    }
  }
}
