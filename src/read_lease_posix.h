#pragma once

// A read lease on a file open for reading: Linux grants one only while no
// process has the file open for writing, and breaks it as soon as one opens
// the file so. Held from the read to the commit of a rewrite, it both tells
// whether another program holds the file open for writing and shows one
// that opens it meanwhile.

enum class Lease {
  kHeld,
  kRefused,      // another process has the file open for writing
  kUnavailable,  // no lease here: not the owner (and no CAP_LEASE), NFS, FUSE, ...
};

// Keeps the notice of a broken lease from the calling thread and from every
// thread it starts later, so that it reaches the one thread that waits for
// it: called once, before any other thread is started.
void KeepLeaseBreaksForTheirThread();

Lease TakeReadLease(int fd);
// Whether the lease taken on fd is unbroken.
bool LeaseHeld(int fd);
void GiveUpLease(int fd);
