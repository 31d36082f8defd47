// The platform layer over POSIX. A held file carries an exclusive flock and,
// where the system has them (Linux), an open-file-description record lock: a
// read lock on the input, a write lock on the output. Both kinds bind to one
// open file, so they also keep this process from opening the same file a
// second time, and between them they stop other runs and every program that
// locks with flock, fcntl or lockf. A program that does not lock cannot be
// stopped. Character devices such as /dev/null are written unlocked, so that
// any number of runs may write to them at once.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "CommandLine.h"
#include "Exception.h"
#include "HeldFiles.h"
#include "Platform.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#define st_mtim st_mtimespec
#endif

namespace {

// The text "I/O error 105" stands for a standard output that was never open.
constexpr unsigned long StandardOutputClosedError = 105;

// How long a run waits for another run to finish replacing a file in the same
// directory, and how often it looks again meanwhile.
constexpr long DirectoryWaitNanoseconds = 2000000000;
constexpr long DirectoryPollNanoseconds = 5000000;

int savedArgc = 0;
char** savedArgv = nullptr;
bool standardOutputOpen = true;

// The replacement of an old output under way, from the first look at it
// until the new file is locked: its name, whether another run kept the
// directory's lock past the wait, and that lock, -1 unless it is held.
std::string replacedPath;
bool replacementBegun = false;
bool directoryBusy = false;
int directoryLock = -1;

// An old regular file of this name that the directory's permissions did not
// let go: it is emptied and written in place.
std::string undeletablePath;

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
#ifdef F_OFD_SETLK
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  int result;
  do {
    result = fcntl(descriptor, F_OFD_SETLK, &range);
  } while (result == -1 && errno == EINTR);
  return result == 0 || !TestHeldElsewhere(errno);
#else
  (void)descriptor;
  (void)type;
  return true;
#endif
}

bool LockDescriptor(int descriptor, short recordType) {
  return LockWhole(descriptor) && LockRecords(descriptor, recordType);
}

// True when another open file holds a record lock of either type on the file.
bool TestRecordLocked(int descriptor) {
#ifdef F_OFD_GETLK
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  return fcntl(descriptor, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
#else
  (void)descriptor;
  return false;
#endif
}

// The kinds of file that are held when they are open: regular files, FIFOs
// and block devices. A character device is shared by all.
bool TestHoldable(const struct stat& status) {
  return S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISBLK(status.st_mode);
}

// True when the two are one file. Device nodes are one when they stand for
// the same device. A regular file seen through an overlay or a mirror of
// another mount shows its inode number, size and modification time on
// another device: such a look-alike counts as the same file, since refusing
// it is safe and writing over the input is not.
bool TestSameFile(const struct stat& held, const struct stat& other) {
  if (held.st_dev == other.st_dev && held.st_ino == other.st_ino) return true;
  const mode_t kind = held.st_mode & S_IFMT;
  if (kind != (other.st_mode & S_IFMT)) return false;
  if (kind == S_IFCHR || kind == S_IFBLK) return held.st_rdev == other.st_rdev;
  return kind == S_IFREG && held.st_ino == other.st_ino && held.st_size == other.st_size &&
         held.st_mtim.tv_sec == other.st_mtim.tv_sec &&
         held.st_mtim.tv_nsec == other.st_mtim.tv_nsec;
}

bool TestHeld(const struct stat& status) {
  for (const HeldFile& held : GetHeldFiles()) {
    if (TestSameFile(held.status, status)) return true;
  }
  return false;
}

// An existing file opened only to hold it for a moment: for reading, or for
// writing where it may not be read. Never through a link, and never waiting,
// should the name now be a FIFO.
int OpenForHolding(const std::string& path) {
  const int flags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  const int descriptor = open(path.c_str(), O_RDONLY | flags);
  if (descriptor != -1 || errno != EACCES) return descriptor;
  return open(path.c_str(), O_WRONLY | flags);
}

// True when the name, not following links, leads to this very file.
bool TestNameLeadsTo(const std::string& path, const struct stat& status) {
  struct stat named;
  return lstat(path.c_str(), &named) == 0 && named.st_dev == status.st_dev &&
         named.st_ino == status.st_ino;
}

// True when the file this name leads to, following links, is one this process
// holds or is locked by another open file.
bool TestNameHeld(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return false;
  if (TestHeld(status)) return true;
  if (!S_ISREG(status.st_mode)) return false;
  const int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (probe == -1) return false;
  const bool locked = !LockWhole(probe) || TestRecordLocked(probe);
  close(probe);
  return locked;
}

// Deletes the name; where the directory's permissions forbid it, an old
// regular file is written in place instead.
void DeleteName(const std::string& path, bool regularFile) {
  if (unlink(path.c_str()) == 0 || !regularFile) return;
  if (errno == EACCES || errno == EPERM) undeletablePath = path;
}

// A regular file is deleted only while this process holds it and the name
// still leads to it, so that a file another program holds stays whole.
void DeleteHeldFile(const std::string& path) {
  const int descriptor = OpenForHolding(path);
  if (descriptor == -1) {
    // A file this process can neither read nor write cannot be held, and no
    // run can be writing it: it is deleted by its name alone, under the
    // directory's lock like every deletion.
    if (errno == EACCES) DeleteName(path, true);
    return;
  }
  struct stat status;
  if (LockWhole(descriptor) && !TestRecordLocked(descriptor) && fstat(descriptor, &status) == 0 &&
      S_ISREG(status.st_mode) && !TestHeld(status) && TestNameLeadsTo(path, status)) {
    DeleteName(path, true);
  }
  close(descriptor);
}

// The directory part of a path, "." for a bare name.
std::string GetDirectoryPart(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void EndReplacement() {
  if (directoryLock != -1) close(directoryLock);
  directoryLock = -1;
  replacementBegun = false;
  directoryBusy = false;
}

// Every run locks the output's directory for the steps from its first look at
// an old output to the lock on its new file: otherwise a run held up between
// looking at an old output and deleting it by name could delete the file that
// another run has just made and locked. A run that waited in vain for another
// gives up: false. Where the directory cannot be opened or locked at all, the
// steps go without the lock.
bool BeginReplacement(const std::string& path) {
  if (replacementBegun && path == replacedPath) return !directoryBusy;
  EndReplacement();
  replacementBegun = true;
  replacedPath = path;
  undeletablePath.clear();
  const int descriptor =
      open(GetDirectoryPart(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (descriptor == -1) return true;
  for (long waited = 0;; waited += DirectoryPollNanoseconds) {
    if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
      directoryLock = descriptor;
      return true;
    }
    if (errno == EINTR) continue;
    if (!TestHeldElsewhere(errno) || waited >= DirectoryWaitNanoseconds) break;
    const timespec pause{0, DirectoryPollNanoseconds};
    nanosleep(&pause, nullptr);
  }
  directoryBusy = TestHeldElsewhere(errno);
  close(descriptor);
  return !directoryBusy;
}

// Creates or opens the output while the directory is locked. After an old
// file was deleted, or where there was none, the new file is made exclusively:
// a name that another program plants meanwhile is refused, never written
// through. A regular file is written in place only when the directory did not
// let it be deleted; an old file left because it is held is refused.
int OpenOutput(const std::string& path) {
  struct stat named;
  const bool exists = lstat(path.c_str(), &named) == 0;
  if (exists && TestHeld(named)) return -1;
  const mode_t kind = exists ? named.st_mode & S_IFMT : S_IFREG;
  int flags = O_RDWR;
  if (!exists || (kind == S_IFREG && path != undeletablePath)) {
    flags = O_RDWR | O_CREAT | O_EXCL;
  } else if (kind == S_IFIFO) {
    // Opened for writing only, and only while a reader is there: opened for
    // reading too, the program would itself be its reader and the map would
    // vanish unread.
    flags = O_WRONLY | O_NONBLOCK;
  }
  // O_NOFOLLOW: a link that is still there is refused, never written through.
  const int descriptor = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
  if (descriptor == -1) return -1;
  struct stat status;
  bool usable =
      fstat(descriptor, &status) == 0 && (status.st_mode & S_IFMT) == kind && !TestHeld(status);
  if (usable && TestHoldable(status)) usable = LockDescriptor(descriptor, F_WRLCK);
  if (usable && S_ISREG(status.st_mode)) {
    // Found to be what the name still leads to once locked, before it is
    // emptied: a file that another run deleted before this one held it is not
    // written to unseen.
    usable = TestNameLeadsTo(path, status) && ftruncate(descriptor, 0) == 0;
  } else if (usable && S_ISFIFO(status.st_mode)) {
    // The writes wait for the reader from here on.
    usable = fcntl(descriptor, F_SETFL, 0) == 0;
  }
  if (!usable) {
    close(descriptor);
    return -1;
  }
  RecordHeld(descriptor, status);
  return descriptor;
}

void DeleteFileNamed(const std::string& path) {
  if (!BeginReplacement(path)) return;
  // Only files and the links that lead to a file or nowhere go, never a
  // device, a FIFO or a socket or a link to one, and never a file that is
  // held.
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return;
  if (S_ISREG(status.st_mode)) {
    DeleteHeldFile(path);
  } else if (S_ISLNK(status.st_mode)) {
    struct stat target;
    bool deletable;
    if (stat(path.c_str(), &target) == 0) {
      deletable = S_ISREG(target.st_mode) && !TestNameHeld(path);
    } else {
      // A link that leads nowhere.
      deletable = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    }
    if (deletable) DeleteName(path, false);
  }
}

FileHandle CreateFileHeld(const std::string& path) {
  const int descriptor = BeginReplacement(path) ? OpenOutput(path) : -1;
  EndReplacement();
  return descriptor == -1 ? InvalidFileHandle : descriptor;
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
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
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
  if (TestFileExists(path)) DeleteFileNamed(path);
  return CreateFileHeld(path);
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
#if defined(__APPLE__)
  char buffer[4096];
  std::uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) == 0) path = buffer;
#elif defined(__linux__)
  char buffer[4096];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof buffer)
    path.assign(buffer, static_cast<std::size_t>(length));
#endif
  if (path.empty() && savedArgc > 0) path = savedArgv[0];
  return ExtractFileName(path, "/");
}

void ExitProgram(int exitCode) {
  std::exit(exitCode);
}
