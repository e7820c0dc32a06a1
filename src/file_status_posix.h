#pragma once

#include <sys/stat.h>

#include "input_file.h"

// The status of a file as the file system itself gives it now: a FUSE or
// network file system may otherwise answer from attributes the kernel keeps
// for a while (a second, by default), blind to a write made below it
// meanwhile. Local file systems answer as they always do. The arguments are
// those of fstatat; a kernel without statx gives the status as fstatat has
// it. Fills the type and permission bits, the link count, owner and group,
// the size, the times and the identity's fields.
bool FreshStatus(int dir, const char* name, int flags, struct stat* st);

FileIdentity IdentityOf(const struct stat& st);
