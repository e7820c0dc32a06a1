#pragma once

#include <string>
#include <vector>

// Who owns a link or a file, as the platform names users: a user id on
// POSIX, a SID in its text form on Windows. An owner that could not be read
// is empty, and is nobody: not even another unread owner.
using Owner = std::string;

/*
 * A link (a symbolic link; on Windows also a junction, or any reparse point
 * that leads elsewhere) is followed only when it belongs to `user`, the
 * running one, or to the owner of the file it finally leads to. Every link
 * on the way counts, the entry itself and each one its target path passes,
 * so that no link planted by someone else anywhere along the way can make
 * this run rewrite a file of a third party: the rule the Linux kernel
 * applies in shared sticky directories, applied everywhere.
 */
bool LinksMayLead(const std::vector<Owner>& link_owners, const Owner& file_owner,
                  const Owner& user);
