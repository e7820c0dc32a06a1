#pragma once

#include <cstddef>
#include <cstdint>

// Moving bytes through the handle of an open file, in pieces that every
// system takes in one call.

// Reads up to count bytes at the file's position: how many, 0 at the end of
// the file, -1 on an error. An interrupted call is made again.
int64_t ReadSome(intptr_t handle, uint8_t* buffer, size_t count);
// Reads up to count bytes at offset: how many, 0 past the end, -1 on an
// error. On Windows this moves the file's position as well.
int64_t ReadAt(intptr_t handle, uint64_t offset, uint8_t* buffer, size_t count);
// Writes all length bytes at the file's position; false on an error.
bool WriteAll(intptr_t handle, const uint8_t* data, size_t length);

// Copies the first length bytes of `from` to the position of `to`, in
// pieces on the stack, so that no allocation can fail half way. Sets
// *touched once the first byte may have reached `to`.
bool CopyContent(intptr_t from, intptr_t to, uint64_t length, bool* touched);
// Whether the first length bytes of a and b are the same.
bool SameContent(intptr_t a, intptr_t b, uint64_t length);

// A hash of bytes, continued from `hash` (0 to begin with), the same
// whatever pieces they come in.
uint64_t ContentHash(const uint8_t* data, size_t length, uint64_t hash = 0);
// Whether the handle's file holds, from its start, `length` bytes of the
// given hash and nothing after them.
bool HoldsContent(intptr_t handle, uint64_t length, uint64_t hash);
