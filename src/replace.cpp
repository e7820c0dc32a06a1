#include "replace.h"

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    Discard(*this);
    origin = std::move(other.origin);
    handle = other.handle;
    original = other.original;
    other.original = -1;
    temp_name = std::move(other.temp_name);
    length = other.length;
    in_place = other.in_place;
    other.handle = -1;
    other.temp_name.clear();
  }
  return *this;
}

StagedFile::~StagedFile() { Discard(*this); }
