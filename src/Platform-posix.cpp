// The platform layer over POSIX. A held file carries an exclusive flock and,
// where the system has them (Linux), an open-file-description record lock: a
// read lock on the input, a write lock on the output. Both kinds bind to one
// open file, so they also keep this process from opening the same file a
// second time, and between them they stop other runs and every program that
// locks with flock, fcntl or lockf. A program that does not lock cannot be
// stopped.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "CommandLine.h"
#include "Exception.h"
#include "Platform.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace {

// The text "I/O error 105" stands for a standard output that was never open.
constexpr unsigned long StandardOutputClosedError = 105;

int savedArgc = 0;
char** savedArgv = nullptr;
bool standardOutputOpen = true;

// The files this process holds, by identity, so that a second name for one of
// them is refused even where locks do not tell two opens of a process apart.
struct HeldFile {
  int descriptor;
  dev_t device;
  ino_t inode;
};
std::vector<HeldFile> heldFiles;

int ToDescriptor(FileHandle file) {
  return static_cast<int>(file);
}

bool TestDescriptorOpen(int descriptor) {
  return fcntl(descriptor, F_GETFD) != -1 || errno != EBADF;
}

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

// An existing file opened only to hold it for a moment: for reading, or for
// writing where it may not be read. Never through a link, and never waiting,
// should the name now be a FIFO.
int OpenForHolding(const std::string& path) {
  const int flags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  const int descriptor = open(path.c_str(), O_RDONLY | flags);
  if (descriptor != -1 || errno != EACCES) return descriptor;
  return open(path.c_str(), O_WRONLY | flags);
}

bool TestIdentityHeld(const struct stat& status) {
  for (const HeldFile& held : heldFiles) {
    if (held.device == status.st_dev && held.inode == status.st_ino) return true;
  }
  return false;
}

void RecordHeld(int descriptor, const struct stat& status) {
  heldFiles.push_back(HeldFile{descriptor, status.st_dev, status.st_ino});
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
  if (TestIdentityHeld(status)) return true;
  if (!S_ISREG(status.st_mode)) return false;
  const int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (probe == -1) return false;
  const bool locked = !LockWhole(probe) || TestRecordLocked(probe);
  close(probe);
  return locked;
}

// A regular file is deleted only while this process holds it and the name
// still leads to it: a file that another run has made and holds, or has just
// made and is about to lock, is never the one that goes.
void DeleteHeldFile(const std::string& path) {
  const int descriptor = OpenForHolding(path);
  if (descriptor == -1) {
    // A file this process can neither read nor write is no output of its own
    // runs, and nothing can be held; it goes as it always did.
    if (errno == EACCES) unlink(path.c_str());
    return;
  }
  struct stat status;
  if (LockWhole(descriptor) && !TestRecordLocked(descriptor) && fstat(descriptor, &status) == 0 &&
      S_ISREG(status.st_mode) && !TestIdentityHeld(status) && TestNameLeadsTo(path, status)) {
    unlink(path.c_str());
  }
  close(descriptor);
}

}  // namespace

void StartPlatform(int argc, char** argv) {
  savedArgc = argc;
  savedArgv = argv;
  // A closed pipe or a file-size limit then fails the write instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // Keep the standard descriptors taken, so that no map file is ever opened
  // as one of them.
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (TestDescriptorOpen(descriptor)) continue;
    if (descriptor == STDOUT_FILENO) standardOutputOpen = false;
    const int placeholder = open("/dev/null", O_RDONLY);
    if (placeholder != -1 && placeholder != descriptor) {
      dup2(placeholder, descriptor);
      close(placeholder);
    }
  }
}

FileHandle OpenFileHeld(const std::string& path) {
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

bool TestFileExists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

void DeleteFileNamed(const std::string& path) {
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
    if (deletable) unlink(path.c_str());
  }
}

FileHandle CreateFileHeld(const std::string& path) {
  struct stat named;
  const bool exists = lstat(path.c_str(), &named) == 0;
  // The input by another name.
  if (exists && TestIdentityHeld(named)) return InvalidFileHandle;
  // An existing FIFO is opened for writing only, and only while a reader is
  // there: opened for reading too, the program would itself be its reader and
  // the map would vanish unread.
  const bool fifo = exists && S_ISFIFO(named.st_mode);
  // O_NOFOLLOW: a link that is still there is refused, never written through.
  const int descriptor = open(
      path.c_str(),
      (fifo ? O_WRONLY | O_NONBLOCK : O_RDWR | O_CREAT) | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
  if (descriptor == -1) return InvalidFileHandle;
  struct stat status;
  bool usable = fstat(descriptor, &status) == 0;
  if (usable && S_ISREG(status.st_mode)) {
    // Locked, and found to be what the name still leads to, before it is
    // emptied: a file held elsewhere stays whole, and a new file that another
    // run deleted before this one held it is not written to unseen.
    usable = LockDescriptor(descriptor, F_WRLCK) && !TestIdentityHeld(status) &&
             TestNameLeadsTo(path, status) && ftruncate(descriptor, 0) == 0;
  } else if (usable && S_ISFIFO(status.st_mode)) {
    // The writes wait for the reader from here on.
    usable = fifo && fcntl(descriptor, F_SETFL, 0) == 0;
  }
  if (!usable) {
    close(descriptor);
    return InvalidFileHandle;
  }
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

void CloseFile(FileHandle file) {
  const int descriptor = ToDescriptor(file);
  for (auto it = heldFiles.begin(); it != heldFiles.end(); ++it) {
    if (it->descriptor == descriptor) {
      heldFiles.erase(it);
      break;
    }
  }
  close(descriptor);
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
