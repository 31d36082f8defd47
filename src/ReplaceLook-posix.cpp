// Looking at what is under the output's name and opening it through one
// path descriptor (O_PATH, then /proc/self/fd), never by its name again, so
// that a FIFO or device put under the name meanwhile is never opened. Without
// /proc it is opened by name; the portable build, which has no path
// descriptors, always opens by name and refuses every link.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Platform-posix.h"
#include "Replace-posix.h"
#include "SystemCalls-posix.h"

std::string GetSelfPath(int descriptor) {
  return "/proc/self/fd/" + std::to_string(descriptor);
}

namespace {

// Opens, without waiting, with the widest access permitted (returned in
// access): read-write, else read, else write.
int OpenWidest(int directory, const char* name, int flags, int& access) {
  access = O_RDWR;
  int old = systemCalls.openat(directory, name, access | flags);
  for (const int fallback : {O_RDONLY, O_WRONLY}) {
    if (old != -1 || (errno != EACCES && errno != EPERM && errno != EROFS && errno != ETXTBSY))
      break;
    access = fallback;
    old = systemCalls.openat(directory, name, access | flags);
  }
  return old;
}

// Opens with these flags: access included, or with the widest access
// permitted where access is given (and returned there).
int OpenAs(int directory, const char* name, int flags, int* access) {
  return access != nullptr ? OpenWidest(directory, name, flags, *access)
                           : systemCalls.openat(directory, name, flags);
}

}  // namespace

// The file under the output's name, looked at through a path descriptor,
// opened through that descriptor when it is the file seen there, so that
// nothing put under the name meanwhile is opened: -1 otherwise. Without /proc
// it is opened by name. The portable build, which has no path descriptors,
// opens it by name.
int OpenThroughPath(const OutputName& output, const struct stat& seen, int flags, int* access) {
#ifdef GORVALE_LINUX_CALLS
  const int path =
      systemCalls.openat(output.directory, output.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (path == -1) return -1;
  struct stat looked;
  int opened = -1;
  int error = 0;
  if (systemCalls.fstat(path, &looked) == 0 && TestSameIdentity(looked, seen) &&
      (looked.st_mode & S_IFMT) == (seen.st_mode & S_IFMT)) {
    opened = OpenAs(AT_FDCWD, GetSelfPath(path).c_str(), flags, access);
    error = opened == -1 ? errno : 0;
  }
  systemCalls.close(path);
  if (opened != -1 || error != ENOENT) return opened;
#else
  (void)seen;
#endif
  return OpenAs(output.directory, output.name.c_str(), flags | O_NOFOLLOW, access);
}

// True when the link may be replaced: it leads nowhere, or to a regular file
// that neither this process nor another holds. The target is looked at
// through a path descriptor, which opens nothing, and only a regular file is
// then opened, through that descriptor. The portable build, without path
// descriptors, refuses every link.
bool TestLinkReplaceable(const OutputName& output) {
#ifdef GORVALE_LINUX_CALLS
  const int path = systemCalls.openat(output.directory, output.name.c_str(), O_PATH | O_CLOEXEC);
  if (path == -1) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
  struct stat target;
  bool free = systemCalls.fstat(path, &target) == 0 && S_ISREG(target.st_mode) && !TestHeld(target);
  if (free) {
    const int probe = systemCalls.open(GetSelfPath(path).c_str(), O_RDONLY | OldOpenFlags);
    // A target this run may not open is not held by a run of this user; one
    // under a lease is; without /proc (ENOENT) it cannot be looked into.
    if (probe == -1) {
      free = errno != EWOULDBLOCK && errno != EAGAIN && errno != ENOENT;
    } else {
      struct stat opened;
      free = systemCalls.fstat(probe, &opened) == 0 && TestSameIdentity(opened, target) &&
             LockWhole(probe) && !TestRecordLocked(probe);
      systemCalls.close(probe);
    }
  }
  systemCalls.close(path);
  return free;
#else
  (void)output;
  return false;
#endif
}
