#include "report.h"

#include <cstring>

#include "console.h"

namespace {

// The most an entry's name is followed by: "fixed" and a failure.
const size_t kMostLines = std::strlen(Report::Fixed) + std::strlen(Report::FailedToWrite) + 2;

}  // namespace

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
    Write(current_);
    if (entries_ % FlushInterval == 0 && out_ != nullptr) std::fflush(out_);
  }
  current_.clear();
}

void Report::Write(const std::string& text) {
  if (out_ != nullptr) WriteReportText(out_, text);
}

void Report::Flush() {
  if (!holding_) Finish();
  if (out_ != nullptr) std::fflush(out_);
}

// The current entry comes last and is written as it is, not held: nothing
// here needs memory.
void Report::Release(bool current_too) {
  for (const std::string& entry : held_) Write(entry);
  held_.clear();
  holding_ = false;
  if (current_too) Finish();
  if (out_ != nullptr) std::fflush(out_);
}

std::string Report::Shown(const std::string& name) {
  std::string shown = name;
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  return shown;
}
