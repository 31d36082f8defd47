#pragma once

// The part of the platform layer that POSIX and the web page share, both over
// file descriptors: the record of the files this process holds, by identity,
// so that a second name for one of them is refused even where locks do not
// tell two opens of one process apart.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "Platform.h"

struct HeldFile {
  int descriptor;
  struct stat status;  // as it was when the file was taken
};

int ToDescriptor(FileHandle file);

void RecordHeld(int descriptor, const struct stat& status);

// Forgets the file of this descriptor, if it is one held.
void ForgetHeld(int descriptor);

const std::vector<HeldFile>& GetHeldFiles();

// True when a held file has this status's device and inode number.
bool TestIdentityHeld(const struct stat& status);

// Closes every held file and forgets them all.
void CloseAllHeld();
