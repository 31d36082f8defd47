#pragma once

// Inside the POSIX platform layer only: what its files share, the rest of the
// layer (Platform-posix.cpp: held files, locks, identity, the console) and the
// replacement of an old output (Replace-posix.cpp and its rooms).

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "SystemCalls-posix.h"

#ifdef GORVALE_LINUX_CALLS
// Linux opens a block device exclusively with O_EXCL, and ignores the flag
// without O_CREAT on every other kind of file.
constexpr int ExclusiveDeviceFlag = O_EXCL;
#else
constexpr int ExclusiveDeviceFlag = 0;
#endif

// The error of a lock request that another open file's lock refused.
bool TestHeldElsewhere(int error);

// False only when another open file holds an flock on the file.
bool LockWhole(int descriptor);

// A record lock of this type (F_RDLCK, F_WRLCK) over the whole file; false
// only when another open file's record lock stands in the way.
bool LockRecords(int descriptor, short type);

// Both of the above.
bool LockDescriptor(int descriptor, short recordType);

// True when another open file holds a record lock of either type on the file.
bool TestRecordLocked(int descriptor);

// The kinds of file that are held when they are open: regular files, FIFOs
// and block devices. A character device is shared by all.
bool TestHoldable(const struct stat& status);

// Same device and inode number.
bool TestSameIdentity(const struct stat& one, const struct stat& other);

// True when this process holds the file, or the file is one this process
// holds under another name, another mount or another device over it (a loop
// device, followed down through loop devices over loop devices). A block
// device is looked into only when it is open on the descriptor (-1 when it is
// not open); where what lies under one cannot be known, it counts as held.
bool TestHeld(const struct stat& status, int descriptor = -1);

// Replace-posix.cpp: the new file of ReplaceFileHeld not yet placed. Drops it
// and closes it, keeping the old output; false when the descriptor is no such
// file.
bool DropPendingNewFile(int descriptor);
// A write to the descriptor did not move all it was given: should it be such
// a new file, it is dropped at the end instead of placed.
void NoteFailedWrite(int descriptor);
// Places such a new file, or drops it after a failed write, as the run ends.
void PlacePendingAtExit();
