#pragma once

#include <functional>
#include <memory>
#include <thread>

// Sets the process up so that what it inherited cannot stop a run half way
// or misdirect its output: a closed standard output, a pipe whose reader has
// gone, a limit on file size. Each of these then shows as a failed call that
// is reported, not as the end of the process.
void PrepareProcess();

// Whether the working directory the program got is the one it was started
// in. Wine starts a program elsewhere when that directory's name ends in a
// dot or a space (in the one without them, if there is one) or its Windows
// path has 260 characters or more (in C:\windows): such a run must touch
// nothing. When false, it has said so, naming both directories, in one line
// on standard error. Everywhere else the two are the same.
bool WorkingDirectoryIsWhereStarted();

// Holds back, in the calling thread, every signal that would end the
// process, but for SIGKILL, SIGSTOP and those of a fault in the program
// itself, until the returned token is dropped; they take effect then.
std::shared_ptr<void> HoldStopSignals();

// Starts a thread that never takes the signals asking a run to stop. They
// are left to the thread that rewrites files, which holds them back while
// it overwrites a file in place; a helper thread taking one would end the
// process in the middle of that overwrite. Throws as std::thread does.
std::thread StartHelperThread(std::function<void()> body);
