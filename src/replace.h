#pragma once

#include <cstddef>
#include <cstdint>

#include "file_system.h"

// The platform's own steps of SystemFiles() (see FileSystem).
namespace platform {
bool Stage(const FileOrigin& origin, const uint8_t* data, size_t length, StagedFile* staged);
bool Flush(StagedFile& staged);
bool Commit(StagedFile& staged);
bool Discard(StagedFile& staged);
bool SyncDirectory(const Directory& directory);
// Whether the name in origin's directory leads to the very file that was
// read, unchanged.
bool StillAsRead(const FileOrigin& origin);
// Whether the original is still held against writers as it was at the
// stage (see StagedFile::guarded); true where it was not held.
bool StillGuarded(const StagedFile& staged);
// Whether the open file `handle` still holds what was read, where its times
// could not tell (FileOrigin::confirm_content); true elsewhere.
bool ContentAsRead(intptr_t handle, const FileOrigin& origin);
// Right before a file overwritten in place is shortened: it has the size of
// what this run wrote or of what it was, whichever is larger, and holds the
// bytes this run wrote. A write of another program meanwhile shows in one
// of the two (an append in the size, a write over what this run had written
// in the bytes), and its bytes then stay, with the complete copy beside. A
// lock keeps out only writers that ask for one (and under Wine binds this
// process alone); this is what the system lets a run see of the others.
bool OnlyThisRunWrote(intptr_t file, const StagedFile& staged);
// The error code the last failing call of this thread left.
long LastError();
// Whether error means a lack of descriptors, memory or disk space.
bool Lacking(long error);
size_t DescriptorLimit();
}  // namespace platform
