#pragma once

#include <cstddef>
#include <cstdint>

// Moving bytes through the handle of an open file, in pieces that every
// system takes in one call.

// Reads up to count bytes at the file's position: how many, 0 at the end of
// the file, -1 on an error. An interrupted call is made again.
int64_t ReadSome(intptr_t handle, uint8_t* buffer, size_t count);
