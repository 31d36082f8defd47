// The platform layer over POSIX. A held file carries an exclusive flock and a
// record lock: a read lock on the input, a write lock on the output. On Linux
// the record lock is an open-file-description lock, which binds to the one
// open file and so also keeps this process from opening the same file a
// second time; elsewhere it is a classic fcntl lock, bound to the process.
// Between them they stop other runs and every program that locks with flock,
// fcntl or lockf. A program that does not lock cannot be stopped. Character
// devices such as /dev/null are written unlocked, so that any number of runs
// may write to them at once. Block devices are also opened exclusively
// (Linux's O_EXCL), which no second exclusive opener and no mount gets past.
//
// GORVALE_POSIX_PORTABLE builds what other POSIX systems get: classic record
// locks, a directory opened for reading, no exclusive opens of block devices,
// no loop devices, and symbolic-link outputs refused, since taking a link out
// of a name safely needs renameat2.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "CommandLine.h"
#include "Exception.h"
#include "HeldFiles.h"
#include "Platform.h"

#if defined(__linux__) && !defined(GORVALE_POSIX_PORTABLE)
#define GORVALE_LINUX_CALLS 1
#include <linux/loop.h>
#include <sys/ioctl.h>
#endif

namespace {

// The text "I/O error 105" stands for a standard output that was never open.
constexpr unsigned long StandardOutputClosedError = 105;

#ifdef GORVALE_LINUX_CALLS
// Needs no read permission on the directory.
constexpr int DirectoryOpenFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// Linux opens a block device exclusively with O_EXCL, and ignores the flag
// without O_CREAT on every other kind of file.
constexpr int ExclusiveDeviceFlag = O_EXCL;
constexpr int SetRecordLock = F_OFD_SETLK;
constexpr int GetRecordLock = F_OFD_GETLK;
#else
constexpr int DirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int ExclusiveDeviceFlag = 0;
constexpr int SetRecordLock = F_SETLK;
constexpr int GetRecordLock = F_GETLK;
#endif

int savedArgc = 0;
char** savedArgv = nullptr;
bool standardOutputOpen = true;

// The error of a lock request that another open file's lock refused. Any
// other failure, such as a file system without locks (ENOLCK), does not stop
// the program.
bool TestHeldElsewhere(int error) {
  return error == EWOULDBLOCK || error == EAGAIN || error == EACCES;
}

// False only when another open file holds an flock on the file.
bool LockWhole(int descriptor) {
  int result;
  do {
    result = flock(descriptor, LOCK_EX | LOCK_NB);
  } while (result == -1 && errno == EINTR);
  return result == 0 || !TestHeldElsewhere(errno);
}

// A record lock of this type (F_RDLCK, F_WRLCK) over the whole file; false
// only when another open file's record lock stands in the way.
bool LockRecords(int descriptor, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  int result;
  do {
    result = fcntl(descriptor, SetRecordLock, &range);
  } while (result == -1 && errno == EINTR);
  return result == 0 || !TestHeldElsewhere(errno);
}

bool LockDescriptor(int descriptor, short recordType) {
  return LockWhole(descriptor) && LockRecords(descriptor, recordType);
}

// True when another open file holds a record lock of either type on the file.
bool TestRecordLocked(int descriptor) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  return fcntl(descriptor, GetRecordLock, &range) == 0 && range.l_type != F_UNLCK;
}

// The kinds of file that are held when they are open: regular files, FIFOs
// and block devices. A character device is shared by all.
bool TestHoldable(const struct stat& status) {
  return S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISBLK(status.st_mode);
}

bool TestSameTime(const struct timespec& one, const struct timespec& other) {
  return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

// True when the two are one file. Device nodes are one when they stand for
// the same device. A regular file seen through an overlay or a mirror of
// another mount shows its inode number, size, modification and change time
// on another device: such a look-alike counts as the same file, since
// refusing it is safe and writing over the input is not. A copy on another
// file system that happens to get the same inode number has a change time of
// its own.
bool TestSameFile(const struct stat& held, const struct stat& other) {
  if (held.st_dev == other.st_dev && held.st_ino == other.st_ino) return true;
  const mode_t kind = held.st_mode & S_IFMT;
  if (kind != (other.st_mode & S_IFMT)) return false;
  if (kind == S_IFCHR || kind == S_IFBLK) return held.st_rdev == other.st_rdev;
  return kind == S_IFREG && held.st_ino == other.st_ino && held.st_size == other.st_size &&
         TestSameTime(held.st_mtim, other.st_mtim) && TestSameTime(held.st_ctim, other.st_ctim);
}

// True when the block device open on the descriptor is a loop device whose
// backing file is this one.
bool TestLoopBackedBy(int device, const struct stat& file) {
#ifdef GORVALE_LINUX_CALLS
  struct loop_info64 loop {};
  return ioctl(device, LOOP_GET_STATUS64, &loop) == 0 && loop.lo_device == file.st_dev &&
         loop.lo_inode == file.st_ino;
#else
  (void)device;
  (void)file;
  return false;
#endif
}

// True when this process holds the file, or a loop device over it, or the
// file is a loop device (open on the descriptor, -1 when it is not open)
// over a file this process holds.
bool TestHeld(const struct stat& status, int descriptor = -1) {
  for (const HeldFile& held : GetHeldFiles()) {
    if (TestSameFile(held.status, status)) return true;
    if (S_ISBLK(held.status.st_mode) && S_ISREG(status.st_mode) &&
        TestLoopBackedBy(held.descriptor, status))
      return true;
    if (descriptor != -1 && S_ISBLK(status.st_mode) && TestLoopBackedBy(descriptor, held.status))
      return true;
  }
  return false;
}

bool TestSameIdentity(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// True when the name in the directory, not following links, leads to this
// very file.
bool TestNameLeadsTo(int directory, const char* name, const struct stat& status) {
  struct stat named;
  return fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         TestSameIdentity(named, status);
}

// The replacement's steps all go through one descriptor of the output's
// directory, opened once: a link to the directory that is turned elsewhere
// meanwhile changes nothing.
struct OutputName {
  int directory;
  std::string name;  // the last component of the path
};

// Closes the descriptor, keeping errno.
void CloseQuietly(int descriptor) {
  const int error = errno;
  close(descriptor);
  errno = error;
}

// Opens the new output, which must not exist yet, under this name: created
// exclusively, so that a name another program plants meanwhile is refused and
// never written through, then locked and found to be what the name leads to,
// so that a file another run deleted before this one held it is not written
// to unseen. -1 on failure.
int CreateOutput(const OutputName& output, const char* name, struct stat& status) {
  const int descriptor = openat(
      output.directory, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (descriptor == -1) return -1;
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || TestHeld(status) ||
      !LockDescriptor(descriptor, F_WRLCK) || !TestNameLeadsTo(output.directory, name, status) ||
      ftruncate(descriptor, 0) != 0) {
    CloseQuietly(descriptor);
    return -1;
  }
  return descriptor;
}

// An old regular file is deleted only while this run holds it and its name
// still leads to it, so that a file that another run or program holds stays
// whole. It is opened without waiting, so that a lease on it makes it count
// as held at once, and for writing where permitted. One that this run can
// open neither for reading nor for writing is refused: whether another run
// writes it cannot be known. Where the directory keeps it from deletion, it
// is emptied and written in place through the same descriptor; otherwise the
// new file is made, and the old one closed only once the new one is held.
int ReplaceRegularFile(const OutputName& output, struct stat& status) {
  const char* name = output.name.c_str();
  const int flags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int access = O_RDWR;
  int old = openat(output.directory, name, access | flags);
  for (const int fallback : {O_RDONLY, O_WRONLY}) {
    if (old != -1 || (errno != EACCES && errno != EPERM && errno != EROFS && errno != ETXTBSY))
      break;
    access = fallback;
    old = openat(output.directory, name, access | flags);
  }
  if (old == -1) return -1;
  if (fstat(old, &status) != 0 || !S_ISREG(status.st_mode) || TestHeld(status) || !LockWhole(old) ||
      TestRecordLocked(old) || !TestNameLeadsTo(output.directory, name, status)) {
    close(old);
    return -1;
  }
  if (unlinkat(output.directory, name, 0) == 0) {
    const int descriptor = CreateOutput(output, name, status);
    close(old);
    return descriptor;
  }
  // Written in place only while the name still leads to it: nothing that
  // another program put there meanwhile is taken for it.
  if ((errno == EACCES || errno == EPERM) && access == O_RDWR && LockRecords(old, F_WRLCK) &&
      TestNameLeadsTo(output.directory, name, status) && ftruncate(old, 0) == 0 &&
      fcntl(old, F_SETFL, 0) == 0)
    return old;
  close(old);
  return -1;
}

// True when the name is a link that may be replaced: one that leads nowhere,
// or to a regular file that neither this process nor another holds. Never a
// link to a FIFO, which is not even opened.
bool TestLinkReplaceable(const OutputName& output) {
  struct stat target;
  if (fstatat(output.directory, output.name.c_str(), &target, 0) != 0)
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
  if (!S_ISREG(target.st_mode) || TestHeld(target)) return false;
  const int probe =
      openat(output.directory, output.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  // A target this run may not open is not held by a run of this user; one
  // under a lease is.
  if (probe == -1) return errno != EWOULDBLOCK && errno != EAGAIN;
  struct stat opened;
  const bool free = fstat(probe, &opened) == 0 && S_ISREG(opened.st_mode) && !TestHeld(opened) &&
                    LockWhole(probe) && !TestRecordLocked(probe);
  close(probe);
  return free;
}

#ifdef GORVALE_LINUX_CALLS
// The name of the run's new file while it waits to be swapped with a link:
// the output's name, ".gorvale-", the process number and a count.
std::string MakeAsideName(const std::string& name, int attempt) {
  return name + ".gorvale-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
}

// A link cannot be locked. Taken out of the name atomically instead: the new
// file is made under a name of its own, held, and swapped with the link in
// one step. What then sits under the new file's former name is looked at:
// the link that was seen is deleted; anything else (another run's new file,
// which took the name meanwhile) is swapped back and this run fails. Should
// that fail too, the other file is left under the former name of this run's
// file (MakeAsideName), and this run fails all the same. Where the file
// system cannot swap (EINVAL: NFS, many FUSE file systems), the link is
// refused.
int ReplaceLink(const OutputName& output, const struct stat& link, struct stat& created) {
  std::string aside;
  int descriptor = -1;
  for (int attempt = 0; descriptor == -1 && attempt < 10; ++attempt) {
    aside = MakeAsideName(output.name, attempt);
    descriptor = CreateOutput(output, aside.c_str(), created);
    if (descriptor == -1 && errno != EEXIST) return -1;
  }
  if (descriptor == -1) return -1;
  const char* name = output.name.c_str();
  if (renameat2(output.directory, aside.c_str(), output.directory, name, RENAME_EXCHANGE) != 0) {
    if (TestNameLeadsTo(output.directory, aside.c_str(), created))
      unlinkat(output.directory, aside.c_str(), 0);
    close(descriptor);
    return -1;
  }
  struct stat taken;
  if (fstatat(output.directory, aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(taken.st_mode) && TestSameIdentity(taken, link)) {
    unlinkat(output.directory, aside.c_str(), 0);
    return descriptor;
  }
  if (renameat2(output.directory, aside.c_str(), output.directory, name, RENAME_EXCHANGE) == 0) {
    if (TestNameLeadsTo(output.directory, aside.c_str(), created))
      unlinkat(output.directory, aside.c_str(), 0);
  } else if (TestNameLeadsTo(output.directory, name, created) &&
             unlinkat(output.directory, name, 0) == 0) {
    renameat2(output.directory, aside.c_str(), output.directory, name, RENAME_NOREPLACE);
  }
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
    return errno == ENOENT ? CreateOutput(output, name, status) : -1;
  if (S_ISDIR(named.st_mode) || TestHeld(named)) return -1;
  if (S_ISREG(named.st_mode)) return ReplaceRegularFile(output, status);
  if (S_ISLNK(named.st_mode)) {
    if (!TestLinkReplaceable(output)) return -1;
#ifdef GORVALE_LINUX_CALLS
    return ReplaceLink(output, named, status);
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

// The directory part of a path, "." for a bare name.
std::string GetDirectoryPart(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void StartPlatform(int argc, char** argv) {
  savedArgc = argc;
  savedArgv = argv;
  // A closed pipe or a file-size limit then fails the write instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // The files that the standard descriptors are open on count as held, so
  // that no map replaces the console's own file. Closed ones are kept taken,
  // so that no map file is ever opened as one of them.
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    struct stat status;
    if (fstat(descriptor, &status) == 0) {
      if (TestHoldable(status)) RecordHeld(descriptor, status);
      continue;
    }
    if (errno != EBADF) continue;
    if (descriptor == STDOUT_FILENO) standardOutputOpen = false;
    const int placeholder = open("/dev/null", O_RDONLY);
    if (placeholder != -1 && placeholder != descriptor) {
      dup2(placeholder, descriptor);
      close(placeholder);
    }
  }
}

FileHandle OpenFileHeld(const std::string& path) {
  // A FIFO without a writer waits here until one comes, as any reader does.
  const int descriptor = open(path.c_str(), O_RDONLY | ExclusiveDeviceFlag | O_CLOEXEC | O_NOCTTY);
  if (descriptor == -1) return InvalidFileHandle;
  struct stat status;
  if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode) ||
      !LockDescriptor(descriptor, F_RDLCK)) {
    close(descriptor);
    return InvalidFileHandle;
  }
  RecordHeld(descriptor, status);
  return descriptor;
}

FileHandle ReplaceFileHeld(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const OutputName output{open(GetDirectoryPart(path).c_str(), DirectoryOpenFlags),
                          slash == std::string::npos ? path : path.substr(slash + 1)};
  if (output.directory == -1) return InvalidFileHandle;
  struct stat status;
  const int descriptor = ReplaceOutput(output, status);
  close(output.directory);
  if (descriptor == -1) return InvalidFileHandle;
  RecordHeld(descriptor, status);
  return descriptor;
}

std::uint32_t ReadFileBytes(FileHandle file, void* buffer, std::uint32_t count) {
  ssize_t moved;
  do {
    moved = read(ToDescriptor(file), buffer, count);
  } while (moved == -1 && errno == EINTR);
  return moved > 0 ? static_cast<std::uint32_t>(moved) : 0;
}

std::uint32_t WriteFileBytes(FileHandle file, const void* buffer, std::uint32_t count) {
  ssize_t moved;
  do {
    moved = write(ToDescriptor(file), buffer, count);
  } while (moved == -1 && errno == EINTR);
  return moved > 0 ? static_cast<std::uint32_t>(moved) : 0;
}

bool CloseFile(FileHandle file) {
  const int descriptor = ToDescriptor(file);
  ForgetHeld(descriptor);
  return close(descriptor) == 0;
}

void WriteConsoleLine(const std::string& text) {
  if (!standardOutputOpen) throw IoError(StandardOutputClosedError);
  const std::string line = text + "\r\n";
  // One request for the whole line. Should it move only part, the rest is
  // handed over once more, which brings out the system's reason (a full
  // disk, a size limit) as the error number.
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t moved = write(STDOUT_FILENO, line.data() + written, line.size() - written);
    if (moved == -1 && errno == EINTR) continue;
    if (moved == -1) throw IoError(static_cast<unsigned long>(errno));
    if (moved == 0) throw IoError(EIO);
    written += static_cast<std::size_t>(moved);
  }
}

void WriteErrorOutput(const std::string& text) {
  const ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

std::vector<std::string> GetArguments() {
  // An empty argument stands for a lone pair of double quotes: no argument.
  std::vector<std::string> arguments;
  for (int i = 1; i < savedArgc; ++i) {
    if (savedArgv[i][0] != '\0') arguments.emplace_back(savedArgv[i]);
  }
  return arguments;
}

std::string GetProgramName() {
  std::string path;
#ifdef __linux__
  char buffer[4096];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof buffer)
    path.assign(buffer, static_cast<std::size_t>(length));
#endif
  if (path.empty() && savedArgc > 0) path = savedArgv[0];
  return ExtractFileName(path, PosixPathDelimiters);
}

void ExitProgram(int exitCode) {
  std::exit(exitCode);
}
