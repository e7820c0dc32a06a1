#include "replace.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "equal_copies.h"
#include "file_guard.h"
#include "file_io.h"

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    if (owner != nullptr) owner->Discard(*this);
    owner = other.owner;
    origin = std::move(other.origin);
    handle = other.handle;
    original = other.original;
    temp_name = std::move(other.temp_name);
    length = other.length;
    in_place = other.in_place;
    repaired_copy_kept = other.repaired_copy_kept;
    guarded = other.guarded;
    failure = other.failure;
    other.handle = -1;
    other.original = -1;
    other.temp_name.clear();
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (owner != nullptr) owner->Discard(*this);
}

namespace {

bool NothingAt(intptr_t handle, uint64_t offset) {
  uint8_t byte;
  return ReadAt(handle, offset, &byte, 1) == 0;
}

}  // namespace

/*
 * Piece by piece from the start, in the pieces the content was hashed in:
 * right before a piece is written, the bytes it replaces must be those that
 * were read there (and where it reaches beyond the old end, nothing may lie
 * there yet). Once the last piece is written, the part written must hold
 * what this run wrote, and the part to be cut off what was read: only then
 * is the size taken, the file shortened, and the size taken again. Another
 * program's write ahead of the overwrite stops it at that piece; one into
 * the part already written, into the part to be cut off, or at the end
 * shows at the last comparisons. Either way the file is not shortened and
 * its bytes stay. The guard comes before each piece and after the last, so
 * that a lock taken, a lease broken or the name moved shows at once. The piece that was compared
 * last is kept on the stack, so that the part of it beyond the new end can be compared once more.
 */
bool platform::OverwriteComparing(intptr_t file, const StagedFile& staged, bool* touched,
                                  const std::function<bool()>& guard) {
  constexpr size_t kPiece = ContentHashes::PieceSize;
  const ContentHashes& read = staged.origin.content;
  const uint64_t length = staged.length;
  const uint64_t old = read.length();
  uint8_t was[kPiece];
  uint8_t piece[kPiece];
  size_t was_length = 0;
  uint64_t offset = 0;
  for (size_t i = 0; offset < length; ++i) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kPiece, length - offset));
    if (!guard()) return false;
    was_length = i < read.pieces() ? read.PieceLength(i) : 0;
    if (was_length > 0 &&
        (ReadFull(file, offset, was, was_length) != static_cast<int64_t>(was_length) ||
         !read.PieceIs(i, was, was_length)))
      return false;
    if (offset + count > old && !NothingAt(file, std::max(offset, old))) return false;
    if (ReadFull(staged.handle, offset, piece, count) != static_cast<int64_t>(count)) return false;
    *touched = true;
    if (!WriteAt(file, offset, piece, count)) return false;
    offset += count;
  }
  if (!guard() || !SameContent(file, staged.handle, length)) return false;
  size_t whole = 0;
  if (length > 0 && length < old) {
    // The rest of the last piece written, then every piece after it.
    const uint64_t start = (length - 1) / kPiece * kPiece;
    const size_t rest = static_cast<size_t>(start + was_length - length);
    if (ReadFull(file, length, piece, rest) != static_cast<int64_t>(rest) ||
        std::memcmp(piece, was + (length - start), rest) != 0)
      return false;
    whole = static_cast<size_t>(start / kPiece) + 1;
  }
  for (size_t j = whole; length < old && j < read.pieces(); ++j)
    if (!HoldsPiece(file, read, j)) return false;
  FileIdentity now;
  return HandleIdentity(file, &now) && now.size == std::max(length, old) && Shorten(file, length) &&
         HandleIdentity(file, &now) && now.size == length;
}

namespace {

class SystemFacts : public GuardFacts {
 public:
  bool NameIdentity(const FileOrigin& origin, FileIdentity* identity) override {
    return CurrentIdentity(origin, identity);
  }
  bool OpenIdentity(intptr_t file, FileIdentity* identity) override {
    return HandleIdentity(file, identity);
  }
  bool LockedElsewhere(intptr_t file, bool locked_by_run) override {
    return platform::LockedElsewhere(file, locked_by_run);
  }
  bool OpenedForWriting(const StagedFile& staged) override {
    return !platform::StillGuarded(staged);
  }
  bool ContentAsRead(intptr_t file, const FileOrigin& origin) override {
    return platform::ContentAsRead(file, origin);
  }
};

bool OverwriteInPlace(StagedFile& staged, bool* touched, bool* name_lost) {
  platform::Overwrite overwrite(staged);
  const intptr_t file = overwrite.file();
  if (file == -1 || !overwrite.NameCopy()) return false;
  GuardFacts& facts = SystemGuardFacts();
  // The whole guard comes as late as it can, right before the file is
  // prepared: putting back what the write clears changes its change time.
  if (Guard(facts, staged, file, false, true) != GuardVerdict::kAsRead || !overwrite.Prepare())
    return false;
  const auto guard = [&] {
    const GuardVerdict verdict = Guard(facts, staged, file, true, true);
    if (verdict == GuardVerdict::kChanged) return false;
    // A name lost before the first byte leaves the file untouched.
    if (verdict == GuardVerdict::kNameLost && !*touched) return false;
    if (verdict == GuardVerdict::kNameLost) *name_lost = true;
    return true;
  };
  return platform::OverwriteComparing(file, staged, touched, guard) && overwrite.Finish();
}

// Keeps the reason of a failed step with the file it failed for.
bool Noted(bool ok, const char* step, StagedFile& staged) {
  if (!ok) {
    staged.failure.call = step;
    staged.failure.error = platform::LastError();
    staged.failure.lacking = platform::Lacking(staged.failure.error);
  }
  return ok;
}

class SystemFileSystem : public FileSystem {
 public:
  std::unique_ptr<ByteSource> Open(const std::string& name, EntryType listed,
                                   FileOrigin* origin) override {
    auto file = std::make_unique<InputFile>();
    if (!file->Open(name.c_str(), origin, listed)) {
      *origin = FileOrigin();
      return nullptr;
    }
    origin->confirm_content = TimesMayHideAChange(origin->identity);
    return file;
  }
  bool Stage(const FileOrigin& origin, const uint8_t* data, size_t length,
             StagedFile* staged) override {
    const bool ok = platform::Stage(origin, data, length, staged);
    staged->owner = this;
    return Noted(ok, "stage", *staged);
  }
  bool Flush(StagedFile& staged) override {
    return Noted(platform::Flush(staged), "flush", staged);
  }
  bool Commit(StagedFile& staged) override {
    return Noted(staged.in_place ? CommitInPlace(staged) : platform::Commit(staged), "commit",
                 staged);
  }
  bool Discard(StagedFile& staged) override { return platform::Discard(staged); }
  bool SyncDirectory(const Directory& directory) override {
    return platform::SyncDirectory(directory);
  }
  bool RepairedCopyBeside(const FileOrigin& origin) override {
    return origin.directory != nullptr && ::RepairedCopyBeside(*origin.directory, origin.name);
  }
  bool TakeEqualCopies(const FileOrigin& origin) override { return ::TakeEqualCopies(origin); }
  size_t DescriptorLimit() override { return platform::DescriptorLimit(); }
};

}  // namespace

GuardFacts& SystemGuardFacts() {
  static SystemFacts facts;
  return facts;
}

bool CommitInPlace(StagedFile& staged) {
  if (staged.handle == -1) return false;
  bool touched = false;
  bool name_lost = false;
  bool ok = false;
  try {
    ok = OverwriteInPlace(staged, &touched, &name_lost);
  } catch (...) {
    // Without memory to finish the overwrite: what is done stays as it
    // is, with the copy beside the file once it was touched.
    platform::NoteNoMemory();
  }
  if (!ok && touched) {
    staged.repaired_copy_kept = true;
    staged.temp_name.clear();
    platform::Discard(staged);
    return false;
  }
  platform::Discard(staged);
  if (ok && name_lost) platform::NoteNameGone();
  return ok && !name_lost;
}

FileSystem& SystemFiles() {
  static SystemFileSystem files;
  return files;
}
