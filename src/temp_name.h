#pragma once

#include <string>
#include <vector>

// The name of the temporary file that is written beside `name` before it
// takes the file's place. It starts with the file's stem (TemporaryStem), so
// that a leftover shows whose it is, and ends in ".tmp", so that no run ever
// takes it for a data file. A `repaired_copy` name marks a file that holds the
// whole repaired content while its original is being overwritten in place:
// should the run be killed then, it is the copy to put back, not to delete.
std::string TemporaryName(const std::string& name, unsigned long process, unsigned attempt,
                          bool repaired_copy);

// The part of `name` that starts its temporary names: the name itself up to
// 200 bytes. A longer name is cut to fit in the 255 bytes (or UTF-16 units)
// a name may have, never inside a UTF-8 character, and ends with "~" and 16
// hexadecimal digits of a hash of the whole name, so that two names that
// share their first bytes never share a stem. Such a stem has 201 to 204
// bytes, so it is never the whole of a shorter name either.
std::string TemporaryStem(const std::string& name);

// The stems that a repaired copy of `name` may have been given: its own, and
// for a long name the plain first 200 bytes that versions before the hash
// used. Such an old copy may belong to any long name it starts, and it
// keeps all of them from being touched, since a stored copy is never to be
// ignored.
std::vector<std::string> RepairedCopyStems(const std::string& name);

// The stem of the file that `entry` is the repaired copy of
// (what TemporaryName gives with `repaired_copy`, of any process and attempt),
// or false when entry is no such copy.
bool RepairedCopyStem(const std::string& entry, std::string* stem);
