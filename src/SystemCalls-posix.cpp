// The table of system calls of SystemCalls-posix.h, and the leaves where the
// portable build has no such call.

#include "SystemCalls-posix.h"

#include <errno.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#ifdef GORVALE_LINUX_CALLS
#include <sys/random.h>
#include <sys/vfs.h>
#elif defined(__APPLE__)
#include <sys/random.h>
#endif

namespace {

int FillRandom(void* bytes, std::size_t count) {
#ifdef GORVALE_LINUX_CALLS
  ssize_t got;
  do {
    got = getrandom(bytes, count, 0);
  } while (got == -1 && errno == EINTR);
  return got == static_cast<ssize_t>(count) ? 0 : -1;
#else
  return getentropy(bytes, count);
#endif
}

int RenameWithFlags(int fromDirectory, const char* from, int toDirectory, const char* to,
                    unsigned int flags) {
#ifdef GORVALE_LINUX_CALLS
  return renameat2(fromDirectory, from, toDirectory, to, flags);
#else
  (void)fromDirectory, (void)from, (void)toDirectory, (void)to, (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

int GetAttributes(int descriptor, unsigned long long* mask, unsigned long long* attributes) {
#ifdef GORVALE_LINUX_CALLS
  struct statx status;
  if (statx(descriptor, "", AT_EMPTY_PATH, 0, &status) != 0) return -1;
  *mask = status.stx_attributes_mask;
  *attributes = status.stx_attributes;
  return 0;
#else
  (void)descriptor, (void)mask, (void)attributes;
  errno = ENOSYS;
  return -1;
#endif
}

int GetFileSystemType(int descriptor, long long* type) {
#ifdef GORVALE_LINUX_CALLS
  struct statfs status;
  if (fstatfs(descriptor, &status) != 0) return -1;
  *type = static_cast<long long>(status.f_type);
  return 0;
#else
  (void)descriptor, (void)type;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

// The system's own calls, in the order of the table.
#define GORVALE_SYSTEM_OWN_CALLS                                                            \
  {                                                                                         \
    ::open, ::openat, ::close, ::dup, ::fstat, ::fstatat, ::linkat, ::unlinkat, ::renameat, \
        ::flock, ::fcntl, ::ftruncate, FillRandom, RenameWithFlags, GetAttributes,          \
        GetFileSystemType                                                                   \
  }

#ifdef GORVALE_WRITABLE_SYSTEM_CALLS
const SystemCalls systemOwnCalls = GORVALE_SYSTEM_OWN_CALLS;
SystemCalls systemCalls = GORVALE_SYSTEM_OWN_CALLS;
#else
const SystemCalls systemCalls = GORVALE_SYSTEM_OWN_CALLS;
#endif
