#pragma once

#include <string>

// The name of the temporary file that is written beside `name` before it
// takes the file's place. It starts with the file's name, so that a leftover
// shows whose it is, and ends in ".tmp", so that no run ever takes it for a
// data file. `name` is cut to at most 200 bytes, never inside a UTF-8
// character, so that the result fits in the 255 bytes (or UTF-16 units) a
// name may have. A `complete` name marks a file that holds the whole repaired
// content while its original is being overwritten in place: should the run
// be killed then, it is the copy to put back, not to delete.
std::string TemporaryName(const std::string& name, unsigned long process, unsigned attempt,
                          bool complete);

// The part of `name` that starts its temporary names.
std::string TemporaryStem(const std::string& name);

// The stem of the file that `entry` is the complete repaired copy of
// (what TemporaryName gives with `complete`, of any process and attempt),
// or false when entry is no such copy.
bool RepairedCopyStem(const std::string& entry, std::string* stem);
