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
}  // namespace platform
