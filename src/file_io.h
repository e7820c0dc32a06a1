#pragma once

#include <cstddef>
#include <cstdint>

#include "content_hashes.h"

// Moving bytes through the handle of an open file, in pieces that every
// system takes in one call, and comparing them with hashes of what was read.

// Reads up to count bytes at the file's position: how many, 0 at the end of
// the file, -1 on an error. An interrupted call is made again.
int64_t ReadSome(intptr_t handle, uint8_t* buffer, size_t count);
// Reads up to count bytes at offset: how many, 0 past the end, -1 on an
// error. On Windows this moves the file's position as well.
int64_t ReadAt(intptr_t handle, uint64_t offset, uint8_t* buffer, size_t count);
// Reads up to count bytes at offset, as many as there are: a read may stop
// short before the end. Returns how many, or -1 on an error.
int64_t ReadFull(intptr_t handle, uint64_t offset, uint8_t* buffer, size_t count);
// Writes all length bytes at the file's position; false on an error.
bool WriteAll(intptr_t handle, const uint8_t* data, size_t length);
// Writes all length bytes at offset; false on an error. On Windows this
// moves the file's position as well.
bool WriteAt(intptr_t handle, uint64_t offset, const uint8_t* data, size_t length);
// Cuts the file to length bytes.
bool Shorten(intptr_t handle, uint64_t length);

// Copies the first length bytes of `from` to the position of `to`, in
// pieces on the stack, so that no allocation can fail half way. Sets
// *touched once the first byte may have reached `to`.
bool CopyContent(intptr_t from, intptr_t to, uint64_t length, bool* touched);
// Whether the first length bytes of a and b are the same.
bool SameContent(intptr_t a, intptr_t b, uint64_t length);

// Whether the handle's file holds, at piece i of the content that `read`
// describes, the bytes that were read there (and, for the last piece,
// perhaps more after them). Reads the piece on the stack.
bool HoldsPiece(intptr_t handle, const ContentHashes& read, size_t i);
// Whether the handle's file holds exactly the content that `read`
// describes, and nothing after it.
bool HoldsContent(intptr_t handle, const ContentHashes& read);
