#pragma once

// What a file carries besides its content: owner and group, permission bits,
// extended attributes and access control lists, the flags a user may set.
// A rename puts a new file in the old one's place, so the new file must be
// given all of it before.

enum class MetadataCopy {
  kCopied,
  // Something could not be given to the new file (another owner, an
  // attribute the file system or the user cannot set): the original must
  // keep its identity and be overwritten in place.
  kNotKept,
  kFailed,
};
