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
// The error code the last failing call of this thread left.
long LastError();
// Whether error means a lack of descriptors, memory or disk space.
bool Lacking(long error);
size_t DescriptorLimit();
}  // namespace platform
