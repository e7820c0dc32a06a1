#pragma once

#include <string>

// Names are UTF-8 inside the program and UTF-16 at the Win32 boundary.
// Conversions that meet bytes or units with no counterpart say so, so that
// a name is never silently turned into the name of another file.

// False when utf8 is not valid UTF-8; *wide is then unusable.
bool WideFromUtf8(const std::string& utf8, std::wstring* wide);
// False when wide holds an unpaired surrogate; *utf8 then shows it as U+FFFD.
bool Utf8FromWide(const std::wstring& wide, std::string* utf8);
// The form in the ANSI code page that the narrow Win32 calls give for a
// name, with '?' for what that code page cannot show.
std::string AnsiFromUtf8(const std::string& utf8);

// The full path of path, in the \\?\ form that no length limit applies to;
// empty when it has none.
std::wstring LongPath(const std::wstring& path);

// The working directory as a \\?\ path; empty when it is unknown.
std::wstring WorkingDirectoryPath();

// The \\?\ path of the entry `name` of the working directory. The name is
// joined to the directory as it is, never parsed as a path: a name that DOS
// reserves for a device (con.tic, nul.tic, com1.tic) is then a file of the
// directory like any other. Empty when the working directory is unknown.
std::wstring EntryPath(const std::wstring& name);

// The listing gave this name, but it is no name of a file of the working
// directory: it holds a separator or a drive colon, or was not valid UTF-16.
void MarkForeignName(const std::string& name);
bool IsForeignName(const std::string& name);
