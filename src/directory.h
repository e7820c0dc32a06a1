#pragma once

#include <functional>
#include <string>
#include <vector>

// What the listing says an entry is, where it says anything: a link, or an
// entry of a file system that does not tell, is examined when it is opened.
enum class EntryType {
  kUnknown,
  kRegular,
  // A symbolic link (on Windows, any reparse point): its target is looked
  // at for a repaired copy before the first entry is taken.
  kLink,
  // A directory, FIFO, device or socket: never opened.
  kOther,
};

struct DirectoryEntry {
  std::string name;
  EntryType type = EntryType::kUnknown;
  // A repaired copy of the file lies beside it: an overwrite in
  // place was cut short, and the file may be half written. It is neither
  // read nor written until the copy has been put back.
  bool has_repaired_copy = false;
};

// The entries of the current working directory whose names end in ".tic" in
// any letter case, of any type, in the order the directory gives them. The
// listing is read whole before any file is touched, so a file that is
// rewritten can never turn up in it a second time. An unreadable directory
// gives what was read before the error, or nothing, and then sets *error,
// where given, to the system's error (errno on POSIX, the last error on
// Windows; that of want of memory where the listing could not be held).
// Where others is given, it gets the names of any other kind that a
// repaired copy lies beside (a hard link of a .tic file, or the target of
// a link, overwritten in place under that name).
std::vector<DirectoryEntry> ListTicEntries(std::vector<std::string>* others = nullptr,
                                           int* error = nullptr);

// Whether name ends in ".tic", in any letter case of the ASCII letters.
bool HasTicExtension(const std::string& name);

class Directory;

// Whether a repaired copy of the file `name` lies in directory:
// for a file reached through a link, whose directory was not listed.
bool RepairedCopyBeside(const Directory& directory, const std::string& name);

// Calls each with every name in directory but "." and ".."; false where the
// directory could not be read to the end, or a name not given exactly.
bool VisitNames(const Directory& directory, const std::function<void(const std::string&)>& each);

// The repaired copies beside `name` in directory that can be its
// alone: named with its own stem, while no other name there is one that a
// copy named by an earlier version (by the first 200 bytes) could stand
// for. False where a copy there may be another name's as well, or the
// directory could not be read to the end.
bool OwnRepairedCopies(const Directory& directory, const std::string& name,
                       std::vector<std::string>* copies);

// Marks the entries that one of the stems of repaired copies (as
// RepairedCopyStem gives them) may belong to.
void MarkRepairedCopies(std::vector<std::string> stems, std::vector<DirectoryEntry>* entries);
// Whether one of them belongs to name.
bool HasCopyAmong(std::vector<std::string> stems, const std::string& name);
// The stems, sorted, that belong to none of the entries.
std::vector<std::string> UnclaimedStems(std::vector<std::string> stems,
                                        const std::vector<DirectoryEntry>& entries);
// Whether one of the sorted stems belongs to name.
bool ClaimsStem(const std::vector<std::string>& sorted_stems, const std::string& name);
