#pragma once

// Whether the working directory the program got is the one it was started
// in. Wine starts a program elsewhere when that directory's name ends in a
// dot or a space (in the one without them, if there is one) or its Windows
// path has 260 characters or more (in C:\windows): such a run must touch
// nothing. When false, it has said so, naming both directories, in one line
// on standard error. Everywhere else the two are the same.
bool WorkingDirectoryIsWhereStarted();
