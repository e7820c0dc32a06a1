#pragma once

#include <cstdint>
#include <string>

#include "input_file.h"

/*
 * A repaired copy that holds exactly the bytes of the file beside
 * it is left from an overwrite in place that did get to its end: killed or
 * cut off by a power cut after its last piece, or in a directory that
 * would no longer let the copy go. The file is then whole, and the copy
 * protects nothing; it goes, and the file is taken as it is. A copy gets
 * its name only once it holds the whole repaired content on disk, so a
 * copy that differs may be the only whole content of a half-written file:
 * it stays, and so does its file's protection.
 */

// Removes every repaired copy beside the file that origin read, where each
// is the file's alone (see OwnRepairedCopies) and holds exactly its bytes,
// and no other program holds the file locked meanwhile (an overwrite in
// place under way does); then makes the removal durable. True when no copy
// is left. Nothing is removed where one of them differs or cannot be read;
// where a removal fails, the copies left keep protecting the file.
bool TakeEqualCopies(const FileOrigin& origin);

// The platform's steps of TakeEqualCopies.
namespace copy_platform {
// The copy `name` in directory, open for reading (on Windows for its
// removal too, and letting no other program write it meanwhile); -1 where
// it is no regular file or cannot be opened.
intptr_t OpenCopy(const Directory& directory, const std::string& name);
// Removes the copy open as handle, where name still leads to it.
bool RemoveCopy(const Directory& directory, const std::string& name, intptr_t handle);
void CloseCopy(intptr_t handle);
// A shared lock on the file open as handle; false where another program
// holds one that keeps it out, or it cannot be had.
bool LockShared(intptr_t handle);
void Unlock(intptr_t handle);
}  // namespace copy_platform
