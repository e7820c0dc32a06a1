#include "report.h"

#include "console.h"

size_t Report::Entry(const std::string& name) {
  Finish();
  current_ = Shown(name);
  current_ += '\n';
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
    WriteReportText(out_, current_);
    if (entries_ % FlushInterval == 0) std::fflush(out_);
  }
  current_.clear();
}

void Report::Flush() {
  if (!holding_) Finish();
  std::fflush(out_);
}

void Report::Release() {
  Finish();
  for (const std::string& entry : held_) WriteReportText(out_, entry);
  held_.clear();
  holding_ = false;
  std::fflush(out_);
}

std::string Report::Shown(const std::string& name) {
  std::string shown = name;
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  return shown;
}
