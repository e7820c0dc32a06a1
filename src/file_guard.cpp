#include "file_guard.h"

GuardVerdict Guard(GuardFacts& facts, const StagedFile& staged, intptr_t file, bool touched,
                   bool locked_by_run) {
  const FileOrigin& origin = staged.origin;
  if (facts.OpenedForWriting(staged) || facts.LockedElsewhere(file, locked_by_run))
    return GuardVerdict::kChanged;
  FileIdentity named;
  const bool leads_to_it = facts.NameIdentity(origin, &named) && named.SameFile(origin.identity);
  // The open file was found to be the file read before its first byte, and
  // a handle cannot come to lead to another file. (Wine, for one, gives a
  // file removed under every name another volume.)
  if (touched) return leads_to_it ? GuardVerdict::kAsRead : GuardVerdict::kNameLost;
  // Each fact names the file as it is now; one that differs from the read
  // in any field is another program's doing.
  FileIdentity open;
  if (!leads_to_it || named != origin.identity || !facts.OpenIdentity(file, &open) ||
      open != origin.identity || !facts.ContentAsRead(file, origin))
    return GuardVerdict::kChanged;
  return GuardVerdict::kAsRead;
}
