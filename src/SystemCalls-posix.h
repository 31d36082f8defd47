#pragma once

// Inside the POSIX platform layer only: the system calls of the replace step
// and of the lock and identity helpers it uses, through one table. The
// shipped program's table is constant, filled with the system's own calls;
// the tests' build of the layer (GORVALE_WRITABLE_SYSTEM_CALLS) may put its
// own in, to fail a call or to act as another program at exactly that call.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#if defined(__linux__) && !defined(GORVALE_POSIX_PORTABLE)
#define GORVALE_LINUX_CALLS 1
#endif

struct SystemCalls {
  int (*open)(const char* path, int flags, ...);
  int (*openat)(int directory, const char* path, int flags, ...);
  int (*close)(int descriptor);
  int (*dup)(int descriptor);
  int (*fstat)(int descriptor, struct stat* status);
  int (*fstatat)(int directory, const char* path, struct stat* status, int flags);
  int (*linkat)(int fromDirectory, const char* from, int toDirectory, const char* to, int flags);
  int (*unlinkat)(int directory, const char* path, int flags);
  int (*renameat)(int fromDirectory, const char* from, int toDirectory, const char* to);
  int (*flock)(int descriptor, int operation);
  int (*fcntl)(int descriptor, int command, ...);
  int (*ftruncate)(int descriptor, off_t length);
  // Fills the bytes with random ones; 0 on success, else -1 (getrandom or
  // getentropy, whichever the system has).
  int (*fillRandom)(void* bytes, std::size_t count);
  // Linux's renameat2, and statx for the folder's attributes; in the
  // portable build they answer ENOSYS.
  int (*renameat2)(int fromDirectory, const char* from, int toDirectory, const char* to,
                   unsigned int flags);
  int (*statxAttributes)(int descriptor, unsigned long long* mask, unsigned long long* attributes);
  // The type of the file system the descriptor is on (fstatfs's f_type);
  // ENOSYS in the portable build.
  int (*getFileSystemType)(int descriptor, long long* type);
};

#ifdef GORVALE_WRITABLE_SYSTEM_CALLS
extern SystemCalls systemCalls;
// The system's own calls, for a test's table to fall back on.
extern const SystemCalls systemOwnCalls;
#else
extern const SystemCalls systemCalls;
#endif
