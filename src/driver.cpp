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
         RewriteGroup& group, const CopiedFiles& copies, const RunSettings& settings)
      : entries_(entries),
        files_(files),
        report_(report),
        group_(group),
        copies_(copies),
        settings_(settings),
        prefetcher_(entries, settings.disk_reads, settings.fetch) {}

  void VisitAll();
  bool StopRequested() const { return settings_.stop_requested && settings_.stop_requested(); }

 private:
  size_t Begin(const std::string& name);
  // The entries of the window after the one taken up.
  struct Rest : RoomKeeper {
    Rest(Driver& d, size_t first, size_t last) : driver(d), from(first), end(last) {}
    void GiveBack() noexcept override;
    bool Holds() const;
    Driver& driver;
    size_t from, end;
  };

  void TakeUp(size_t index, PreparedEntry& prepared, Rest rest);

  const std::vector<DirectoryEntry>& entries_;
  FileSystem& files_;
  Report& report_;
  RewriteGroup& group_;
  const CopiedFiles& copies_;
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

// Begins the entry's report. Where there is no memory even for that, it is
// begun once more after the group has committed and given back what it held.
size_t Driver::Begin(const std::string& name) {
  group_.BeforeEntry();
  try {
    return report_.Entry(name);
  } catch (...) {
    group_.Commit();
    return report_.Entry(name);
  }
}

void Driver::Rest::GiveBack() noexcept {
  for (size_t k = from; k < end; ++k) {
    if (driver.window_[k].outcome == PreparedEntry::kLeft) continue;
    driver.window_[k].Reset();
    driver.gave_back_ = true;
  }
}

bool Driver::Rest::Holds() const {
  for (size_t k = from; k < end; ++k)
    if (driver.window_[k].holds()) return true;
  return false;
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
void Driver::TakeUp(size_t index, PreparedEntry& prepared, Rest rest) {
  const DirectoryEntry& listed = entries_[index];
  const size_t commits = group_.commits();
  const size_t entry = Begin(listed.name);
  const bool read_too_early = group_.commits() != commits;
  // A copy beside a linked file, seen ahead, may have been this run's own,
  // there only while the group before committed.
  if (prepared.outcome == PreparedEntry::kLeft || read_too_early ||
      (prepared.ahead && (prepared.may_read_later() || prepared.copy_elsewhere)))
    prepared.Prepare(listed, files_, copies_, false);
  // A second name of a file the group holds is read once the group has put
  // the file in place, as a run of one entry after another reads it.
  if ((prepared.outcome == PreparedEntry::kClean || prepared.outcome == PreparedEntry::kFixed) &&
      group_.Holds(prepared.identity)) {
    prepared.Reset();
    group_.Commit(false);
    prepared.Prepare(listed, files_, copies_, false);
  }
  if (prepared.may_read_later() && rest.Holds()) {
    rest.GiveBack();
    prepared.Prepare(listed, files_, copies_, false);
  }
  switch (prepared.outcome) {
    case PreparedEntry::kLeft:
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

/*
 * The entries are taken a window at a time: the window's files are read,
 * rebuilt and staged side by side, then taken up in listing order. A
 * commit while the window is taken up ends it, and so does a lack of room
 * that made the window give back what it held: those after are prepared
 * once more, so that each sees what a run of one entry after another
 * would have seen.
 */
void Driver::VisitAll() {
  if (settings_.side_by_side) {
    try {
      window_ = std::vector<PreparedEntry>(group_.max_files());
    } catch (...) {
      // Without the memory for it, entries are visited one by one.
    }
  }
  size_t i = 0;
  while (i < entries_.size() && !StopRequested()) {
    const size_t n = std::min(entries_.size() - i, window_.size());
    if (n < kSideBySideFrom) {
      prefetcher_.Reached(i);
      try {
        TakeUp(i, single_, Rest(*this, 0, 0));
      } catch (...) {
        // No memory even to show the name: the file is not touched.
        single_.Reset();
        report_.Unreported();
      }
      ++i;
      continue;
    }
    if (workers_ == nullptr) {
      // The first helper thread is about to start: the descriptors a group
      // holds at most are made room for while this thread is the only one.
      SizeDescriptorTable(group_.max_files() * RewriteGroup::DescriptorsPerMember +
                          RewriteGroup::ReservedDescriptors);
      try {
        workers_ = std::make_unique<WorkerPool>(RunThreads().preparing, settings_.start);
      } catch (...) {
        // Without the memory for helpers, entries are visited one by one.
        window_.clear();
        continue;
      }
    }
    // The group before the window commits while the window is prepared; an
    // entry whose file that commit rewrote is read once more in its turn.
    const size_t before = group_.commits();
    workers_->Post(
        n, [this, i](size_t k) { window_[k].Prepare(entries_[i + k], files_, copies_, true); });
    group_.Commit();
    workers_->Wait();
    const bool overlapped = group_.commits() != before;
    const size_t commits = group_.commits();
    gave_back_ = false;
    size_t k = 0;
    while (k < n && !StopRequested()) {
      prefetcher_.Reached(i + k);
      if (overlapped && window_[k].outcome != PreparedEntry::kLeft &&
          group_.LastCommitHad(window_[k].identity))
        window_[k].Reset();
      try {
        TakeUp(i + k, window_[k], Rest(*this, k + 1, n));
      } catch (...) {
        // No memory even to show the name: the file is not touched.
        window_[k].Reset();
        report_.Unreported();
      }
      ++k;
      if (group_.commits() != commits || gave_back_) break;
    }
    Rest(*this, k, n).GiveBack();
    i += k;
  }
}

}  // namespace

void RepairAll(const Lister& list, FileSystem& files, std::FILE* out, const RunSettings& settings) {
  // Begun first, as it needs no memory, so that a run that cannot name
  // every entry can always say so.
  Report report(out);
  bool listed = false;
  try {
    CopiedFiles copies;
    RewriteGroup group(report, files, settings.start,
                       settings.side_by_side ? RewriteGroup::MaxFiles : 1, &copies);
    std::vector<std::string> others;
    int error = 0;
    std::vector<DirectoryEntry> entries = list(&others, &error);
    if (error != 0) report.Unlisted(error);
    listed = true;
    copies.NoteListed(&entries, others, files);
    if (settings.report_file.index != 0) copies.Note(settings.report_file);
    Driver driver(entries, files, report, group, copies, settings);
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
