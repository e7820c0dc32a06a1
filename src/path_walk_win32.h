#pragma once

// How a path is walked on Windows to the file it leads to: the part of
// opening a file that decides which links are followed.

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "link_rule.h"

// What one part of a path is, as LookAt tells it without following it.
struct PathStep {
  enum Kind {
    kEntry,  // a file or directory, or a reparse point that is the entry itself
    kLink,   // a reparse point that leads elsewhere: a symbolic link or junction
  };
  Kind kind = kEntry;
  bool directory = false;
  // For a link: its owner, and its target as the link holds it, either a
  // full \\?\ path or one relative to the link's directory.
  Owner owner;
  std::wstring target;
};

// Looks at the entry at a full \\?\ path; false when there is none or it
// cannot be examined.
using LookUp = std::function<bool(const std::wstring& path, PathStep* step)>;

// Where a walk ended.
struct WalkEnd {
  // The full \\?\ path of the directory reached, with no link in it beyond
  // those of the directory the walk started from.
  std::wstring directory;
  // The file's name there, as the path or the last link's target gives it.
  std::wstring name;
  // The owners of the links passed, in order.
  std::vector<Owner> link_owners;
};

/*
 * Follows path from the directory `from` (a full \\?\ path; path may be
 * full as well) part by part, never letting the system follow a reparse
 * point on its own: each symbolic link or junction on the way, the entry
 * itself as well as one in the middle of a link's target, is read and its
 * target walked in its place, and its owner is kept for LinksMayLead. ".."
 * in a target is taken as the system takes it, by the names alone. False
 * when a part is missing or cannot be examined, when a link's target cannot
 * be read, when a file stands where a directory should, and beyond 63 links
 * (the system's own bound).
 */
bool WalkPath(const std::wstring& from, const std::wstring& path, const LookUp& look, WalkEnd* end);

// LookAt for the disk: opens the entry without following it.
bool LookAt(const std::wstring& path, PathStep* step);

// The target that reparse data (as FSCTL_GET_REPARSE_POINT gives it) holds
// for a symbolic link or a junction, in the form PathStep has it; false for
// any other kind of reparse point and for data that does not add up.
bool ReparseTarget(const unsigned char* data, size_t size, std::wstring* target);

// The owner of the open file or link, and the running user.
Owner OwnerOfHandle(HANDLE handle);
Owner RunningUser();
