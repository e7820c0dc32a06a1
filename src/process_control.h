#pragma once

// Sets the process up so that what it inherited cannot stop a run half way
// or misdirect its output: a closed standard output, a pipe whose reader has
// gone, a limit on file size. Each of these then shows as a failed call that
// is reported, not as the end of the process.
void PrepareProcess();
