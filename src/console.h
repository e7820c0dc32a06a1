#pragma once

// Makes standard output safe to write whatever the caller left it as: closed,
// or a pipe whose reader has gone. A failed report must never stop the run.
void PrepareStandardStreams();
