#pragma once

// How a path is walked on POSIX systems to the directory that really holds
// the file it leads to: the part of opening a file that decides which links
// are followed.

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "input_file.h"
#include "link_rule.h"

// Whether files in the directory open as dir_fd can be renamed and removed
// again, as they cannot in an append-only or immutable one. A directory can
// be made so at any time: this is what it is now.
bool TakesRenames(int dir_fd);

// The directory at path, opened so that its changes can be synced; where it
// cannot be read, opened only by path, and then it is never written in.
std::shared_ptr<const Directory> OpenDirectory(const std::string& path);

/*
 * Follows path component by component, never letting the system follow a
 * symbolic link on its own, and keeps the owner of every link on the way,
 * in a directory part as well as at the end (see LinksMayLead). Gives the
 * directory that holds what path leads to, its name there, and what that
 * name is (not followed). False when the path leads nowhere, in a circle,
 * through more links than the system itself follows (40), or to a file
 * named as a directory ("name/").
 */
bool Resolve(const std::string& path, FileOrigin* origin, std::vector<Owner>* link_owners,
             struct stat* st);

// The owner of a file or link of this system, as LinksMayLead takes it.
Owner OwnerOf(uid_t uid);
