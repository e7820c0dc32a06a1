#include "report.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// The most an entry's name is followed by: "fixed" and a failure.
const size_t kMostLines = std::strlen(Report::Fixed) + std::strlen(Report::FailedToWrite) + 2;

// Whether the line at `line` (ended by LF, or CR LF once encoded) says what
// became of an entry: a name always ends in ".tic", so it never does.
bool IsOutcome(const char* line, const char* end) {
  const char* stop =
      static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
  if (stop == nullptr) return false;
  if (stop > line && stop[-1] == '\r') --stop;
  const size_t length = static_cast<size_t>(stop - line);
  for (const char* said : {Report::Fixed, Report::FailedToRead, Report::FailedToWrite})
    if (std::strlen(said) == length && std::memcmp(line, said, length) == 0) return true;
  return false;
}

// How much of bytes[0, done) is whole entries; bytes[0, size) begins with
// an entry and holds whole ones only. An entry's name without all of the
// lines that follow it would say less than what became of its file.
size_t WholeEntries(const char* bytes, size_t size, size_t done) {
  size_t whole = done;
  while (whole > 0 && bytes[whole - 1] != '\n') --whole;
  while (whole > 0 && whole < size && IsOutcome(bytes + whole, bytes + size)) {
    --whole;
    while (whole > 0 && bytes[whole - 1] != '\n') --whole;
  }
  return whole;
}

// The most of bytes, up to WriteSize, that ends at an entry's end, where
// there is more: text made longer by its encoding (CR LF line ends) is
// written in pieces that a pipe takes whole or not at all. An entry longer
// than that on its own is written whole.
size_t Piece(const char* bytes, size_t size) {
  if (size <= Report::WriteSize) return size;
  size_t cut = 0;
  size_t at = 0;
  while (at <= Report::WriteSize && at < size) {
    if (at > 0 && !IsOutcome(bytes + at, bytes + size)) cut = at;
    const void* end = std::memchr(bytes + at, '\n', size - at);
    if (end == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(end) - bytes) + 1;
  }
  return cut > 0 ? cut : size;
}

}  // namespace

Report::Report(std::FILE* out) : own_(MakeOutput(out, room_)), out_(own_) {}

Report::Report(ReportOutput& out) : out_(&out) {}

Report::~Report() {
  if (!holding_) Finish();
  WriteOut();
  if (own_ != nullptr) own_->~ReportOutput();
}

size_t Report::Entry(const std::string& name) {
  if (holding_ && has_current_) held_.reserve(held_.size() + 1);
  Finish();
  std::string shown = Shown(name);
  shown.reserve(shown.size() + 1 + kMostLines);
  shown += '\n';
  current_ = std::move(shown);
  has_current_ = true;
  return entries_++;
}

void Report::Add(const char* line) {
  current_ += line;
  current_ += '\n';
}

void Report::AddTo(size_t entry, const char* line) {
  if (has_current_ && entry + 1 == entries_) {
    Add(line);
  } else if (holding_ && entry >= held_first_ && entry - held_first_ < held_.size()) {
    held_[entry - held_first_] += line;
    held_[entry - held_first_] += '\n';
  }
}

void Report::Hold() {
  if (holding_) return;
  holding_ = true;
  held_first_ = has_current_ ? entries_ - 1 : entries_;
}

void Report::Finish() {
  if (!has_current_) return;
  has_current_ = false;
  if (holding_) {
    held_.push_back(std::move(current_));
  } else {
    Append(current_);
    if (entries_ % FlushInterval == 0) WriteOut();
  }
  current_.clear();
}

void Report::Append(const std::string& lines) {
  if (out_ == nullptr || ended_) return;
  if (pending_size_ + lines.size() > WriteSize) WriteOut();
  if (lines.size() > WriteSize) {
    Write(lines.data(), lines.size());
  } else {
    std::memcpy(pending_ + pending_size_, lines.data(), lines.size());
    pending_size_ += lines.size();
  }
}

void Report::WriteOut() {
  if (pending_size_ == 0) return;
  Write(pending_, pending_size_);
  pending_size_ = 0;
}

// Short writes and interrupted ones are continued; the first that fails
// ends the report.
void Report::Write(const char* lines, size_t size) {
  if (out_ == nullptr || ended_) return;
  std::string encoded;
  const char* bytes = lines;
  try {
    if (out_->Encode(lines, size, &encoded)) {
      bytes = encoded.data();
      size = encoded.size();
    }
  } catch (...) {
    // Without memory for the conversion, the bytes as they are: a name
    // shown in another code page beats a report line lost.
  }
  size_t done = 0;
  while (done < size) {
    const size_t piece_end = done + Piece(bytes + done, size - done);
    while (done < piece_end) {
      size_t written = 0;
      const ReportOutput::Outcome outcome = out_->Write(bytes + done, piece_end - done, &written);
      if (outcome == ReportOutput::kWritten) {
        done += written;
      } else if (outcome != ReportOutput::kInterrupted) {
        End(bytes, size, done);
        return;
      }
    }
  }
}

// Waiting for the disk or the reader to come back would hold the run for as
// long as they take, perhaps for ever; a report that ends at a whole line,
// with its end said on standard error, is true as far as it goes. Where the
// output cannot be shortened (a pipe, a terminal) nothing is taken back: a
// pipe takes each write whole or not at all, and every write begins with an
// entry.
void Report::End(const char* bytes, size_t size, size_t done) {
  ended_ = true;
  out_->TakeBack(done - WholeEntries(bytes, size, done));
  Tell("write the report", out_->ErrorText());
}

// Into a buffer of its own: the line needs no memory.
void Report::Tell(const char* what, const char* reason) {
  char line[320];
  std::snprintf(line, sizeof line, "ticfix: cannot %s: %s", what, reason);
  out_->Tell(line);
}

void Report::Unlisted(int error) {
  if (out_ == nullptr || told_unlisted_) return;
  told_unlisted_ = true;
  Tell("read the directory", out_->SystemText(error));
}

// Once the report has ended, its end is said already, and it names no
// entry after it anyway.
void Report::Unreported() {
  if (out_ == nullptr || told_unreported_ || ended_) return;
  told_unreported_ = true;
  Tell("report every entry", out_->SystemText(ReportOutput::kNoMemory));
}

void Report::Flush() {
  if (!holding_) Finish();
  WriteOut();
}

// The current entry comes last and is written as it is, not held: nothing
// here needs memory.
void Report::Release(bool current_too) {
  for (const std::string& entry : held_) Append(entry);
  held_.clear();
  holding_ = false;
  if (current_too) Finish();
  WriteOut();
}

std::string Report::Shown(const std::string& name) {
  std::string shown = name;
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  return shown;
}
