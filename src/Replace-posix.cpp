// ReplaceFileHeld over POSIX: what an existing old output is decides what
// becomes of it, and nothing leaves the output's name unless the new file
// exists already and what leaves is the very file this run holds.
//
// - No old file: the output is created exclusively under its name, locked,
//   and found to be what the name leads to.
// - A regular file is held first: looked at through a path descriptor
//   (O_PATH) and opened through that descriptor, never the name again, so
//   that a FIFO put under the name meanwhile is never opened; opened without
//   waiting (a lease makes it count as held at once), flocked, free of other
//   record locks and still under its name. The new file is then made beside
//   it under a short random name of its own (AsidePrefix and random
//   letters, which fit beside any name and cannot be foreseen), on Linux an
//   unnamed O_TMPFILE file given that name only once it is held, so that a
//   run killed before the swap leaves nothing. It is swapped with the old
//   file's name in one step (RENAME_EXCHANGE); what then sits under the aside
//   name must be the file held, and under the output's name the new file,
//   and only then is the old one deleted. Anything else is swapped back and
//   the run fails.
// - Where the new file cannot be made beside the old one (EACCES), the swap
//   is not permitted (EPERM, EACCES: a sticky folder), or nothing can leave
//   the folder (an append-only one, where no aside name could be removed),
//   the old file is emptied and written in place, but only while it has no
//   other name: emptying it would empty its other names too. A link there is
//   refused.
// - Where the file system cannot swap names (EINVAL: NFS, many FUSE file
//   systems), and in the portable build, the held old file is deleted once
//   the new file exists under its aside name, which then takes the output's
//   name without replacing anything (RENAME_NOREPLACE, else link and unlink).
//   Where neither can be done, the new file is let go and made afresh,
//   exclusively, under the freed name.
// - A symbolic link cannot be locked: its target is looked at through a
//   path descriptor, and only a regular file is opened to see whether it is
//   held, through that descriptor (/proc/self/fd); without /proc the link is
//   refused. The new file is then swapped with the link as above, and the
//   link that was seen is deleted. Where names cannot be swapped, and in the
//   portable build, which never looks behind the link, it is refused.
// - A device or a FIFO is written and kept.
// - Every step goes through one descriptor of the output's folder, opened
//   once, so that a link to the folder turned elsewhere meanwhile changes
//   nothing. A portable build without O_SEARCH opens the folder for reading;
//   in a folder it may search and write but not read, it takes its steps by
//   path instead.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "HeldFiles.h"
#include "Platform-posix.h"
#include "Platform.h"

#ifdef GORVALE_LINUX_CALLS
#include <sys/random.h>
#elif defined(__APPLE__)
#include <sys/random.h>
#endif

namespace {

#ifdef GORVALE_LINUX_CALLS
// Needs no read permission on the folder.
constexpr int FolderOpenFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int FolderOpenFlags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int FolderOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The aside name: this, then AsideRandomLetters letters.
constexpr char AsidePrefix[] = ".gorvale-";
constexpr int AsideRandomLetters = 12;
// Names taken already are passed over; so many collisions mean something is
// wrong.
constexpr int AsideAttempts = 4;

// The output's name and its folder. Where the steps go by path, the
// directory is AT_FDCWD, the name the whole path, and the folder part the
// path up to its last slash.
struct OutputName {
  int directory;
  std::string folder;  // put before a name made beside the output's
  std::string name;
};

// True when the name in the folder, not following links, leads to this very
// file.
bool TestNameLeadsTo(const OutputName& output, const std::string& name, const struct stat& status) {
  struct stat named;
  return fstatat(output.directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         TestSameIdentity(named, status);
}

bool FillRandom(unsigned char* bytes, std::size_t count) {
#ifdef GORVALE_LINUX_CALLS
  ssize_t got;
  do {
    got = getrandom(bytes, count, 0);
  } while (got == -1 && errno == EINTR);
  return got == static_cast<ssize_t>(count);
#else
  return getentropy(bytes, count) == 0;
#endif
}

// A fresh aside name beside the output's; false when no random bytes came.
bool MakeAsideName(const OutputName& output, std::string& aside) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz234567";
  unsigned char bytes[AsideRandomLetters];
  if (!FillRandom(bytes, sizeof bytes)) return false;
  aside = output.folder + AsidePrefix;
  // 32 letters: each takes five bits of its byte, evenly.
  for (const unsigned char byte : bytes) aside += letters[byte % (sizeof letters - 1)];
  return true;
}

// The new file, made afresh, locked, emptied of anything another program
// wrote in before it was locked, and under the name. This run has just made
// it exclusively, so it is its own, whatever it looks like: no look-alike of
// a held file. -1 on failure, the descriptor closed.
int HoldNewFile(const OutputName& output, int descriptor, const std::string& name,
                struct stat& status) {
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
      !LockDescriptor(descriptor, F_WRLCK) || !TestNameLeadsTo(output, name, status) ||
      ftruncate(descriptor, 0) != 0) {
    CloseQuietly(descriptor);
    return -1;
  }
  return descriptor;
}

// Opens the new output, which must not exist yet, under this name: created
// exclusively, so that a name another program plants meanwhile is refused and
// never written through, then held. -1 on failure.
int CreateOutput(const OutputName& output, const std::string& name, struct stat& status) {
  const int descriptor =
      openat(output.directory, name.c_str(),
             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (descriptor == -1) return -1;
  return HoldNewFile(output, descriptor, name, status);
}

#ifdef GORVALE_LINUX_CALLS
// The new file as an unnamed file of the folder, held, then given an aside
// name through /proc. -2 where the file system or the system has no such
// files (or no /proc), -1 on any other failure, with errno.
int CreateUnnamedAside(const OutputName& output, std::string& aside, struct stat& status) {
  const int unnamed = openat(output.directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (unnamed == -1) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? -2 : -1;
  if (fstat(unnamed, &status) != 0 || !LockDescriptor(unnamed, F_WRLCK)) {
    CloseQuietly(unnamed);
    return -1;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
  for (int attempt = 0; attempt < AsideAttempts; ++attempt) {
    if (!MakeAsideName(output, aside)) break;
    if (linkat(AT_FDCWD, self.c_str(), output.directory, aside.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return TestNameLeadsTo(output, aside, status) ? unnamed : (close(unnamed), -1);
    if (errno != EEXIST) {
      const int error = errno;
      close(unnamed);
      return error == ENOENT ? -2 : (errno = error, -1);
    }
  }
  CloseQuietly(unnamed);
  return -1;
}
#endif

// Deletes the aside name while it still leads to the run's new file, keeping
// errno.
void RemoveAside(const OutputName& output, const std::string& aside, const struct stat& created) {
  const int error = errno;
  if (TestNameLeadsTo(output, aside, created)) unlinkat(output.directory, aside.c_str(), 0);
  errno = error;
}

// The new file, made beside the output under a fresh aside name and held.
// -1 on failure, with errno (EACCES where the folder may not be written).
int CreateAside(const OutputName& output, std::string& aside, struct stat& status) {
#ifdef GORVALE_LINUX_CALLS
  const int unnamed = CreateUnnamedAside(output, aside, status);
  if (unnamed != -2) return unnamed;
#endif
  for (int attempt = 0; attempt < AsideAttempts; ++attempt) {
    if (!MakeAsideName(output, aside)) return -1;
    struct stat made {};
    const int descriptor = CreateOutput(output, aside, made);
    if (descriptor != -1) {
      status = made;
      return descriptor;
    }
    if (errno == EEXIST) continue;
    // Made but not held (another program locked it first): its name goes
    // again, so that a refused run leaves none.
    if (made.st_nlink != 0) RemoveAside(output, aside, made);
    return -1;
  }
  return -1;
}

// Deletes the aside name and closes the new file; -1.
int DropAside(const OutputName& output, const std::string& aside, const struct stat& created,
              int descriptor) {
  RemoveAside(output, aside, created);
  CloseQuietly(descriptor);
  return -1;
}

#ifdef GORVALE_LINUX_CALLS
// True when the folder is append-only (chattr +a): nothing leaves it, so an
// aside name made there could never be removed again.
bool TestFolderAppendOnly(const OutputName& output) {
  struct statx folder;
  return statx(output.directory, "", AT_EMPTY_PATH, 0, &folder) == 0 &&
         (folder.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
         (folder.stx_attributes & STATX_ATTR_APPEND) != 0;
}
#endif

// The held old file, emptied to be written in place: only when it was opened
// for writing, has no other name, and the output's name still leads to it,
// so that nothing another program put there meanwhile is taken for it. The
// descriptor is closed on failure.
int TakeInPlace(const OutputName& output, int old, int access, struct stat& status) {
  if (access == O_RDWR && fstat(old, &status) == 0 && status.st_nlink == 1 &&
      LockRecords(old, F_WRLCK) && TestNameLeadsTo(output, output.name, status) &&
      ftruncate(old, 0) == 0 && fcntl(old, F_SETFL, 0) == 0)
    return old;
  close(old);
  return -1;
}

#ifdef GORVALE_LINUX_CALLS
// After a swap that brought something other than what was seen out of the
// name: it is swapped back and the aside name deleted. Should that fail, the
// run's file leaves the name so that the other goes back under it with a
// rename that replaces nothing; failing that, the other file stays under the
// aside name.
void SwapBack(const OutputName& output, const std::string& aside, const struct stat& created) {
  const char* name = output.name.c_str();
  if (renameat2(output.directory, aside.c_str(), output.directory, name, RENAME_EXCHANGE) == 0) {
    RemoveAside(output, aside, created);
  } else if (TestNameLeadsTo(output, output.name, created) &&
             unlinkat(output.directory, name, 0) == 0) {
    renameat2(output.directory, aside.c_str(), output.directory, name, RENAME_NOREPLACE);
  }
}
#endif

// How the aside file can take the output's name once it is free, replacing
// nothing.
enum class Move { NoReplace, Link, None };

// Finds the move that this file system allows by making it with the aside
// file, to a second aside name, before anything is deleted.
Move FindMove(const OutputName& output, std::string& aside) {
  std::string next;
  if (!MakeAsideName(output, next)) return Move::None;
  const int directory = output.directory;
#ifdef GORVALE_LINUX_CALLS
  if (renameat2(directory, aside.c_str(), directory, next.c_str(), RENAME_NOREPLACE) == 0) {
    aside = next;
    return Move::NoReplace;
  }
#endif
  if (linkat(directory, aside.c_str(), directory, next.c_str(), 0) != 0) return Move::None;
  unlinkat(directory, aside.c_str(), 0);
  aside = next;
  return Move::Link;
}

bool MoveAsideIntoName(const OutputName& output, const std::string& aside, Move move) {
  const int directory = output.directory;
  const char* name = output.name.c_str();
#ifdef GORVALE_LINUX_CALLS
  if (move == Move::NoReplace)
    return renameat2(directory, aside.c_str(), directory, name, RENAME_NOREPLACE) == 0;
#endif
  if (move == Move::None) {
    errno = ENOSYS;
    return false;
  }
  if (linkat(directory, aside.c_str(), directory, name, 0) != 0) return false;
  unlinkat(directory, aside.c_str(), 0);
  return true;
}

// Where names cannot be swapped: the held old file is deleted while its name
// still leads to it, and the new file then takes the name without replacing
// anything. Where this file system has no such move, or the move fails but
// for a name planted meanwhile, the new file is let go and made afresh,
// exclusively, under the freed name. Where the folder keeps the old file from
// deletion, it is written in place.
int ReplaceByDeleting(const OutputName& output, int old, int access, const struct stat& held,
                      int fresh, std::string& aside, const struct stat& created,
                      struct stat& status) {
  const Move move = FindMove(output, aside);
  if (!TestNameLeadsTo(output, output.name, held) ||
      unlinkat(output.directory, output.name.c_str(), 0) != 0) {
    const bool keptByFolder = errno == EACCES || errno == EPERM;
    DropAside(output, aside, created, fresh);
    if (keptByFolder) return TakeInPlace(output, old, access, status);
    close(old);
    return -1;
  }
  status = created;
  int descriptor = fresh;
  if (MoveAsideIntoName(output, aside, move)) {
    if (!TestNameLeadsTo(output, output.name, created))
      descriptor = DropAside(output, aside, created, fresh);
  } else {
    const bool planted = errno == EEXIST;
    DropAside(output, aside, created, fresh);
    descriptor = planted ? -1 : CreateOutput(output, output.name, status);
  }
  // Only now, with the new file held under the name: closing a large deleted
  // file may take seconds.
  CloseQuietly(old);
  return descriptor;
}

// Opens, without waiting, with the widest access permitted (returned in
// access): read-write, else read, else write.
int OpenWidest(int directory, const char* name, int flags, int& access) {
  access = O_RDWR;
  int old = openat(directory, name, access | flags);
  for (const int fallback : {O_RDONLY, O_WRONLY}) {
    if (old != -1 || (errno != EACCES && errno != EPERM && errno != EROFS && errno != ETXTBSY))
      break;
    access = fallback;
    old = openat(directory, name, access | flags);
  }
  return old;
}

// Opens the old regular file under the output's name. On Linux it is looked
// at through a path descriptor and opened through that descriptor, so that a
// FIFO or device put under the name meanwhile is never opened; without /proc
// it is opened by name.
int OpenOldFile(const OutputName& output, int& access) {
  const int flags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
#ifdef GORVALE_LINUX_CALLS
  const int path = openat(output.directory, output.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (path == -1) return -1;
  struct stat seen;
  int old = -1;
  if (fstat(path, &seen) == 0 && S_ISREG(seen.st_mode)) {
    const std::string self = "/proc/self/fd/" + std::to_string(path);
    old = OpenWidest(AT_FDCWD, self.c_str(), flags, access);
    if (old == -1 && errno == ENOENT)
      old = OpenWidest(output.directory, output.name.c_str(), flags | O_NOFOLLOW, access);
  }
  CloseQuietly(path);
  return old;
#else
  return OpenWidest(output.directory, output.name.c_str(), flags | O_NOFOLLOW, access);
#endif
}

// An old regular file: held, then replaced by the new file as the head of
// this file says.
int ReplaceRegularFile(const OutputName& output, struct stat& status) {
  int access = O_RDWR;
  const int old = OpenOldFile(output, access);
  if (old == -1) return -1;
  struct stat held;
  if (fstat(old, &held) != 0 || !S_ISREG(held.st_mode) || TestHeld(held) || !LockWhole(old) ||
      TestRecordLocked(old) || !TestNameLeadsTo(output, output.name, held)) {
    close(old);
    return -1;
  }
#ifdef GORVALE_LINUX_CALLS
  if (TestFolderAppendOnly(output)) return TakeInPlace(output, old, access, status);
#endif
  std::string aside;
  struct stat created;
  const int fresh = CreateAside(output, aside, created);
  if (fresh == -1) {
    if (errno == EACCES) return TakeInPlace(output, old, access, status);
    CloseQuietly(old);
    return -1;
  }
#ifdef GORVALE_LINUX_CALLS
  const int directory = output.directory;
  if (renameat2(directory, aside.c_str(), directory, output.name.c_str(), RENAME_EXCHANGE) == 0) {
    // The new file must have come under the output's name too: not a file
    // another program renamed over the aside name before the swap.
    if (TestNameLeadsTo(output, aside, held) && TestNameLeadsTo(output, output.name, created)) {
      unlinkat(directory, aside.c_str(), 0);
      close(old);
      status = created;
      return fresh;
    }
    SwapBack(output, aside, created);
    close(fresh);
    close(old);
    return -1;
  }
  if (errno == EPERM || errno == EACCES) {
    DropAside(output, aside, created, fresh);
    return TakeInPlace(output, old, access, status);
  }
  if (errno != EINVAL) {
    DropAside(output, aside, created, fresh);
    CloseQuietly(old);
    return -1;
  }
#endif
  return ReplaceByDeleting(output, old, access, held, fresh, aside, created, status);
}

#ifdef GORVALE_LINUX_CALLS
// True when the name is a link that may be replaced: one that leads nowhere,
// or to a regular file that neither this process nor another holds. The
// target is looked at through a path descriptor, which opens nothing, and
// only a regular file is then opened, through that descriptor.
bool TestLinkReplaceable(const OutputName& output) {
  const int path = openat(output.directory, output.name.c_str(), O_PATH | O_CLOEXEC);
  if (path == -1) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
  struct stat target;
  bool free = fstat(path, &target) == 0 && S_ISREG(target.st_mode) && !TestHeld(target);
  if (free) {
    const std::string self = "/proc/self/fd/" + std::to_string(path);
    const int probe = open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // A target this run may not open is not held by a run of this user; one
    // under a lease is; without /proc (ENOENT) it cannot be looked into.
    if (probe == -1) {
      free = errno != EWOULDBLOCK && errno != EAGAIN && errno != ENOENT;
    } else {
      struct stat opened;
      free = fstat(probe, &opened) == 0 && TestSameIdentity(opened, target) && LockWhole(probe) &&
             !TestRecordLocked(probe);
      close(probe);
    }
  }
  close(path);
  return free;
}

// A link cannot be locked: it is swapped with the held new file in one step,
// and what then sits under the aside name must be the link that was seen.
// Where the file system cannot swap names, the link is refused.
int ReplaceLink(const OutputName& output, const struct stat& link, struct stat& status) {
  if (TestFolderAppendOnly(output)) return -1;
  std::string aside;
  struct stat created;
  const int descriptor = CreateAside(output, aside, created);
  if (descriptor == -1) return -1;
  const int directory = output.directory;
  if (renameat2(directory, aside.c_str(), directory, output.name.c_str(), RENAME_EXCHANGE) != 0)
    return DropAside(output, aside, created, descriptor);
  struct stat taken;
  if (fstatat(directory, aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(taken.st_mode) && TestSameIdentity(taken, link) &&
      TestNameLeadsTo(output, output.name, created)) {
    unlinkat(directory, aside.c_str(), 0);
    status = created;
    return descriptor;
  }
  SwapBack(output, aside, created);
  close(descriptor);
  return -1;
}
#endif

// What an existing old output is decides what becomes of it. A file this
// process holds, such as the input or the file of the standard output, is
// refused before it is opened, whatever its kind.
int ReplaceOutput(const OutputName& output, struct stat& status) {
  const char* name = output.name.c_str();
  struct stat named;
  if (fstatat(output.directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? CreateOutput(output, output.name, status) : -1;
  if (S_ISDIR(named.st_mode) || TestHeld(named)) return -1;
  if (S_ISREG(named.st_mode)) return ReplaceRegularFile(output, status);
  if (S_ISLNK(named.st_mode)) {
#ifdef GORVALE_LINUX_CALLS
    return TestLinkReplaceable(output) ? ReplaceLink(output, named, status) : -1;
#else
    return -1;
#endif
  }
  // A device or a FIFO is written and kept. A FIFO is opened for writing only,
  // and only while a reader is there: opened for reading too, the program
  // would itself be its reader and the map would vanish unread.
  const int flags = S_ISFIFO(named.st_mode)  ? O_WRONLY | O_NONBLOCK
                    : S_ISBLK(named.st_mode) ? O_RDWR | ExclusiveDeviceFlag
                                             : O_RDWR;
  const int descriptor = openat(output.directory, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (descriptor == -1) return -1;
  // What was opened must be what was looked at: not a file put in its place
  // meanwhile.
  bool usable = fstat(descriptor, &status) == 0 && TestSameIdentity(status, named) &&
                (status.st_mode & S_IFMT) == (named.st_mode & S_IFMT) &&
                !TestHeld(status, descriptor);
  if (usable && TestHoldable(status)) usable = LockDescriptor(descriptor, F_WRLCK);
  // The writes to a FIFO wait for the reader from here on.
  if (usable && S_ISFIFO(status.st_mode)) usable = fcntl(descriptor, F_SETFL, 0) == 0;
  if (!usable) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

// The output's folder, opened once, and its name there.
bool OpenOutputName(const std::string& path, OutputName& output) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  output.directory = open(folder.c_str(), FolderOpenFlags);
  output.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (output.directory != -1) return true;
#if !defined(GORVALE_LINUX_CALLS) && !defined(O_SEARCH)
  // A folder this run may search and write but not read.
  if (errno == EACCES) {
    output.directory = AT_FDCWD;
    output.folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    output.name = path;
    return true;
  }
#endif
  return false;
}

}  // namespace

FileHandle ReplaceFileHeld(const std::string& path) {
  OutputName output;
  if (!OpenOutputName(path, output)) return InvalidFileHandle;
  struct stat status;
  const int descriptor = ReplaceOutput(output, status);
  if (output.directory != AT_FDCWD) close(output.directory);
  if (descriptor == -1) return InvalidFileHandle;
  RecordHeld(descriptor, status);
  return descriptor;
}
